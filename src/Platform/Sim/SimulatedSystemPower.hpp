#pragma once

#include "Platform/SystemPower.hpp"
#include "Support/Clock.hpp"
#include "Support/NotificationCenter.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velnor {
class Executor;
}

namespace velnor::sim {

// The system's power management, scripted by a test: it announces sleep, idle sleep, wake and power-off,
// each delivered as work posted on the main executor, and records every answer with the time it came.
class SimulatedSystemPower final : public SystemPower {
public:
    struct Answer {
        std::uint32_t connection = 0;
        std::intptr_t argument = 0;
        MonotonicTime at;
        bool operator==(const Answer&) const = default;
    };

    explicit SimulatedSystemPower(Executor& main);
    ~SimulatedSystemPower() override;

    std::uint32_t registerForSystemPower(MessageHandler handler) override;
    void allowPowerChange(std::uint32_t connection, std::intptr_t argument) override;
    Subscription observeWake(std::function<void()> handler) override;
    Subscription observePowerOff(std::function<void()> handler) override;

    // Registration answers 0 (the power management cannot be reached) from now on.
    void failRegistration();

    // The system announces the message; answers the argument it carries (a new one each time).
    // Nothing is delivered while nobody is registered.
    std::intptr_t injectWillSleep();
    std::intptr_t injectCanSleep();
    void injectWake();
    void injectPowerOff();

    std::vector<Answer> answers() const;
    // How often the message with `argument` was answered.
    std::size_t answerCount(std::intptr_t argument) const;
    std::uint32_t connection() const;

private:
    struct Delivery {
        std::mutex mutex;
        MessageHandler handler;
    };

    std::intptr_t inject(Message message);

    Executor& main_;
    NotificationCenter center_;
    std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
    std::uint32_t connection_ = 0;
    bool failRegistration_ = false;
    std::intptr_t nextArgument_ = 0x100;
};

} // namespace velnor::sim
