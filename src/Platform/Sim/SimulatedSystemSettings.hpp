#pragma once

#include "Platform/SettingsApplications.hpp"
#include "Support/Clock.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velnor {
class Executor;
}

namespace velnor::sim {

// One simulated copy of System Settings: it quits a while after it is asked to, or never (a sheet
// with unsaved input open). Force-quitting it ends it at once. Thread-safe.
class SimulatedSettingsProcess final : public SettingsProcess {
public:
    bool isTerminated() const override;
    bool terminate() override;
    // Kills it.
    bool forceTerminate();

    // The user quits it.
    void quit();
    int terminateRequests() const;
    int forceTerminations() const;

private:
    friend class SimulatedSystemSettings;
    SimulatedSettingsProcess(Executor& executor, std::optional<Duration> quitDelay)
        : executor_(executor)
        , quitDelay_(quitDelay) {}

    Executor& executor_;
    const std::optional<Duration> quitDelay_;
    std::weak_ptr<SimulatedSettingsProcess> self_;
    mutable std::mutex mutex_;
    bool terminated_ = false;
    int terminateRequests_ = 0;
    int forceTerminations_ = 0;
};

// The simulated Mac's System Settings: the copies a test launched, delayed quits on `executor`.
class SimulatedSystemSettings final : public SettingsApplications {
public:
    // `executor` outlives this.
    explicit SimulatedSystemSettings(Executor& executor)
        : executor_(executor) {}

    // A new running copy that quits `quitDelay` after a request to quit; none: never.
    std::shared_ptr<SimulatedSettingsProcess> launch(std::optional<Duration> quitDelay = Duration::zero());
    std::vector<std::shared_ptr<SettingsProcess>> running() override;

private:
    Executor& executor_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SimulatedSettingsProcess>> processes_;
};

} // namespace velnor::sim
