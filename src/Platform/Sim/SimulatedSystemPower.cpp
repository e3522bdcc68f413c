/*
 * Sleep messages go to the single registered handler through a shared delivery record, while wake
 * and power-off go through a notification centre and need no registration. Each sleep message
 * carries a fresh argument, which the client passes back in its answer so that a test can match
 * the two. Answers are only recorded; they do not change what is delivered.
 */
#include "Platform/Sim/SimulatedSystemPower.hpp"

#include "Support/Executor.hpp"

#include <algorithm>

namespace velnor::sim {

namespace {
constexpr const char* kWake = "wake";
constexpr const char* kPowerOff = "powerOff";
constexpr std::uint32_t kConnection = 0x2303;
} // namespace

SimulatedSystemPower::SimulatedSystemPower(Executor& main)
    : main_(main) {}

SimulatedSystemPower::~SimulatedSystemPower() = default;

std::uint32_t SimulatedSystemPower::registerForSystemPower(MessageHandler handler) {
    std::lock_guard lock(mutex_);
    // A repeated registration gets the existing connection and its handler is dropped. This comes
    // before the failure check, so failRegistration affects only a client that has not registered
    // yet.
    if (connection_ != 0)
        return connection_;
    if (failRegistration_)
        return 0;
    {
        std::lock_guard delivery(delivery_->mutex);
        delivery_->handler = std::move(handler);
    }
    connection_ = kConnection;
    return connection_;
}

void SimulatedSystemPower::allowPowerChange(std::uint32_t connection, std::intptr_t argument) {
    std::lock_guard lock(mutex_);
    // Nothing is filtered or merged: answering one argument twice makes answerCount return 2 for
    // it.
    answers_.push_back(Answer{connection, argument, main_.clock().monotonicNow()});
}

Subscription SimulatedSystemPower::observeWake(std::function<void()> handler) {
    return center_.addObserver(kWake, &main_,
                               [handler = std::move(handler)](const Notification&) { handler(); });
}

Subscription SimulatedSystemPower::observePowerOff(std::function<void()> handler) {
    return center_.addObserver(kPowerOff, &main_,
                               [handler = std::move(handler)](const Notification&) { handler(); });
}

void SimulatedSystemPower::failRegistration() {
    std::lock_guard lock(mutex_);
    failRegistration_ = true;
}

std::intptr_t SimulatedSystemPower::injectWillSleep() {
    return inject(Message::willSleep);
}

std::intptr_t SimulatedSystemPower::injectCanSleep() {
    return inject(Message::canSleep);
}

std::intptr_t SimulatedSystemPower::inject(Message message) {
    std::intptr_t argument;
    bool registered;
    {
        std::lock_guard lock(mutex_);
        // The argument advances even when nobody is registered: the first call returns 0x100 and
        // the next 0x101, delivered or not.
        argument = nextArgument_++;
        registered = connection_ != 0;
    }
    // The task captures the shared delivery record instead of this object, so it stays valid if
    // the object is destroyed before the task runs.
    if (registered)
        main_.post([delivery = delivery_, message, argument] {
            MessageHandler handler;
            {
                std::lock_guard lock(delivery->mutex);
                // Copied out so that the handler runs without the delivery mutex held.
                handler = delivery->handler;
            }
            if (handler)
                handler(message, argument);
        });
    return argument;
}

void SimulatedSystemPower::injectWake() {
    center_.post(kWake);
}

void SimulatedSystemPower::injectPowerOff() {
    center_.post(kPowerOff);
}

std::vector<SimulatedSystemPower::Answer> SimulatedSystemPower::answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}

std::size_t SimulatedSystemPower::answerCount(std::intptr_t argument) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(answers_, [&](const Answer& answer) { return answer.argument == argument; }));
}

std::uint32_t SimulatedSystemPower::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

} // namespace velnor::sim
