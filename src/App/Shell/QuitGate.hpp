#pragma once

#include "Platform/CurrentAppleEvent.hpp"
#include "Support/Clock.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace velnor {

class Executor;

// Lets the application terminate once a stop is done, but never later than a time limit.
class QuitGate {
public:
    QuitGate() = delete;

    using Stop = std::function<Task<void>()>;
    using Reply = std::function<void()>;

    // Runs `stop` and a timer of `timeout` (a negative one counts as 0) side by side on `main`; the first
    // to finish calls `reply`, which runs exactly once. The stop is not cancelled when the timer wins:
    // it goes on until the process ends. A stop that fails counts as done. Returns at once.
    static void stopThenReply(Executor& main, Duration timeout, Stop stop, Reply reply);
};

// Whether a quit request comes from the system shutting down, restarting or logging out.
class QuitReason {
public:
    QuitReason() = delete;

    static constexpr std::uint32_t shutDown = 0x73687574;     // 'shut'
    static constexpr std::uint32_t restart = 0x72657374;      // 'rest'
    static constexpr std::uint32_t reallyLogOut = 0x726C676F; // 'rlgo'

    // False without an event, without a quit reason, or for any other reason.
    static bool isSystemInitiated(const std::optional<CurrentAppleEvent::Descriptor>& event);
    static bool isSystemInitiated(std::optional<std::uint32_t> code);
};

} // namespace velnor
