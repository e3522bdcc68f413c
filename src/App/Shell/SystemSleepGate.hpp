#pragma once

#include "Platform/SystemPower.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <functional>

namespace velnor {

class Executor;

// Holds the system's sleep back while a recording is closed: each will-sleep message is answered
// exactly once, when the hook calls its completion or after 8 s, whichever comes first. Idle sleep is
// never vetoed. Main thread only; the messages arrive there.
class SystemSleepGate {
public:
    // Lets sleep proceed; calls after the first do nothing.
    using Completion = std::function<void()>;
    using WillSleepHook = std::function<void(Completion)>;

    static constexpr Duration grace = std::chrono::seconds(8);

    // `power` and `main` outlive the gate.
    SystemSleepGate(SystemPower& power, Executor& main);
    ~SystemSleepGate();
    SystemSleepGate(const SystemSleepGate&) = delete;
    SystemSleepGate& operator=(const SystemSleepGate&) = delete;

    // The process's gate, as the composition root installed it.
    static SystemSleepGate& shared();

    // What to do before sleep; it must call the completion once sleep may proceed. Without one, sleep
    // is allowed at once. Set before start().
    WillSleepHook onWillSleep;

    // Registers for the system's power messages; does nothing once registered. When the power
    // management cannot be reached it says so in the logs, and sleep then proceeds without the gate.
    void start();
    bool isRegistered() const { return rootPort_ != 0; }

private:
    void handleWillSleep(std::intptr_t argument);
    void allowIdleSleep(std::intptr_t argument);

    SystemPower& power_;
    Executor& main_;
    SystemLog log_;
    std::uint32_t rootPort_ = 0;
    LifetimeToken<SystemSleepGate> lifetime_{this};
};

} // namespace velnor
