#pragma once

#include "Platform/SessionState.hpp"
#include "Support/NotificationCenter.hpp"

#include <mutex>
#include <optional>

namespace velnor {
class Executor;
}

namespace velnor::sim {

// A login session whose screen lock and idle time a test sets. A change of the lock is announced to
// the observers as work posted on the main executor.
class SimulatedSessionState final : public SessionState {
public:
    explicit SimulatedSessionState(Executor& main);
    ~SimulatedSessionState() override;

    bool isScreenLocked() const override;
    std::optional<double> idleSeconds() const override;
    Subscription observeScreenLock(std::function<void(bool locked)> handler) override;

    // Announced only when it changes, as the system does.
    void setScreenLocked(bool locked);
    void setIdleSeconds(std::optional<double> seconds);

private:
    Executor& main_;
    NotificationCenter center_;
    mutable std::mutex mutex_;
    bool locked_ = false;
    std::optional<double> idleSeconds_ = 0.0;
};

} // namespace velnor::sim
