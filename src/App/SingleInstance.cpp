#include "App/SingleInstance.hpp"

#include "Support/Error.hpp"
#include "Support/SystemLog.hpp"

namespace velnor::SingleInstance {

namespace {

// A failed claim with nobody to activate means the other instance ended while we looked; a few more
// rounds settle it. A machinery that keeps answering so is broken, and we run rather than spin.
constexpr int kMaxClaimAttempts = 16;

} // namespace

LaunchOutcome enforce(RunningInstances& instances, const LaunchContext& context, LogSink* sink) {
    LaunchOutcome outcome;
    if (context.runningTests || context.allowMultipleInstances || !context.bundleIdentifier)
        return outcome;
    const std::string& id = *context.bundleIdentifier;
    SystemLog log("com.velnor.app", "SingleInstance", sink);

    try {
        for (int attempt = 0; attempt < kMaxClaimAttempts; ++attempt) {
            if (instances.claimPrimary(id)) {
                outcome.isPrimary = true;
                return outcome;
            }
            if (auto running = other(instances.runningApplications(id), context.ownPID)) {
                outcome.exitNow = true;
                outcome.otherPID = running->processIdentifier();
                systemLogLine("Velnor main: already running (pid " + std::to_string(outcome.otherPID) +
                                  ") — activating it and exiting",
                              sink);
                running->bringToFront();
                return outcome;
            }
        }
        log.error("single-instance check gave no answer for %{public}s; running without it", id);
    } catch (const std::exception& error) {
        log.error("single-instance check failed for %{public}s: %{public}s", id, error.what());
    }
    return outcome;
}

} // namespace velnor::SingleInstance
