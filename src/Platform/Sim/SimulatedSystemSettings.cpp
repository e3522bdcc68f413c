/*
 * Launching creates a process object that the list keeps for good; running() filters out those
 * that have ended. A polite request ends the process at once, after its delay, or not at all,
 * whereas a forced one always ends it.
 */
#include "Platform/Sim/SimulatedSystemSettings.hpp"

#include "Support/Executor.hpp"

namespace velnor::sim {

bool SimulatedSettingsProcess::isTerminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

bool SimulatedSettingsProcess::terminate() {
    {
        std::lock_guard lock(mutex_);
        ++terminateRequests_;
        // The request is counted even when the process has already ended.
        if (terminated_)
            return false;
    }
    if (!quitDelay_)
        return true;
    // The lock is released by now because quit() takes the same mutex.
    if (*quitDelay_ <= Duration::zero()) {
        quit();
        return true;
    }
    // A weak pointer keeps the pending quit from extending the life of the process.
    executor_.postAfter(*quitDelay_, [weak = self_] {
        if (auto self = weak.lock())
            self->quit();
    });
    return true;
}

bool SimulatedSettingsProcess::forceTerminate() {
    std::lock_guard lock(mutex_);
    ++forceTerminations_;
    terminated_ = true;
    return true;
}

void SimulatedSettingsProcess::quit() {
    std::lock_guard lock(mutex_);
    terminated_ = true;
}

int SimulatedSettingsProcess::terminateRequests() const {
    std::lock_guard lock(mutex_);
    return terminateRequests_;
}

int SimulatedSettingsProcess::forceTerminations() const {
    std::lock_guard lock(mutex_);
    return forceTerminations_;
}

std::shared_ptr<SimulatedSettingsProcess> SimulatedSystemSettings::launch(std::optional<Duration> quitDelay) {
    std::shared_ptr<SimulatedSettingsProcess> process(new SimulatedSettingsProcess(executor_, quitDelay));
    // Set before the process is shared, since a delayed terminate() can only reach the process
    // through this pointer.
    process->self_ = process;
    std::lock_guard lock(mutex_);
    processes_.push_back(process);
    return process;
}

std::vector<std::shared_ptr<SettingsProcess>> SimulatedSystemSettings::running() {
    std::vector<std::shared_ptr<SettingsProcess>> live;
    std::lock_guard lock(mutex_);
    for (const auto& process : processes_)
        if (!process->isTerminated())
            live.push_back(process);
    return live;
}

} // namespace velnor::sim
