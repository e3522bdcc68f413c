/*
 * Holds the lock flag and idle time under a mutex and passes lock changes through a private
 * notification centre. The new value travels inside the notification, so an observer gets the
 * state of that change, even if the flag has changed again by then.
 */
#include "Platform/Sim/SimulatedSessionState.hpp"

#include <any>

namespace velnor::sim {

namespace {
constexpr const char* kScreenLock = "screenLock";
constexpr const char* kLockedKey = "locked";
} // namespace

SimulatedSessionState::SimulatedSessionState(Executor& main)
    : main_(main) {}

SimulatedSessionState::~SimulatedSessionState() = default;

bool SimulatedSessionState::isScreenLocked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

std::optional<double> SimulatedSessionState::idleSeconds() const {
    std::lock_guard lock(mutex_);
    return idleSeconds_;
}

Subscription SimulatedSessionState::observeScreenLock(std::function<void(bool locked)> handler) {
    return center_.addObserver(kScreenLock, &main_, [handler = std::move(handler)](const Notification& note) {
        // The cast throws unless the stored value is exactly a bool, which is what setScreenLocked
        // puts under this key.
        handler(std::any_cast<bool>(note.userInfo.at(kLockedKey)));
    });
}

void SimulatedSessionState::setScreenLocked(bool locked) {
    {
        std::lock_guard lock(mutex_);
        if (locked_ == locked)
            return;
        locked_ = locked;
    }
    // Sent outside the lock, with the flag already updated.
    center_.post(Notification{kScreenLock, {{kLockedKey, locked}}});
}

void SimulatedSessionState::setIdleSeconds(std::optional<double> seconds) {
    std::lock_guard lock(mutex_);
    idleSeconds_ = seconds;
}

} // namespace velnor::sim
