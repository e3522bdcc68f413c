#pragma once

#include "Diagnostics/CrashReporter.hpp"
#include "Support/Executor.hpp"
#include "Support/UserDefaults.hpp"
#include "Updates/UpdateAssessment.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace velnor {

// Remembers a freshly installed version until it has run long enough to count as healthy, so that
// repeated crashes of it lead back to the previous version.
class UpdateCrashLoopGuardStore {
public:
    static constexpr std::string_view trackedVersionKey = "updateCrashGuard.trackedVersion";
    static constexpr std::string_view unhealthyCountKey = "updateCrashGuard.unhealthyCount";

    explicit UpdateCrashLoopGuardStore(UserDefaults defaults)
        : defaults_(std::move(defaults)) {}

    // Stored as a dictionary of "version" (text) and "build" (integer, absent when unknown); none when
    // absent or malformed.
    std::optional<AppVersionInfo> trackedVersion() const;
    void track(const AppVersionInfo& version);
    void markHealthy();

private:
    UserDefaults defaults_;
};

// How long a launch of a tracked version must last before it counts as healthy.
inline constexpr Duration updateHealthyDelay = std::chrono::seconds(60);

// At launch: records the launch of the running version and decides on a roll-back after a crash loop.
// This build keeps no previous copy to go back to, so it never rolls back; it schedules the healthy mark
// when the store tracks the running version and answers false.
bool handleUpdateCrashLoopGuard(UpdateCrashLoopGuardStore& store, const AppVersionInfo& currentVersion,
                                const std::optional<CrashReporter::SessionRecord>& previousSession,
                                Executor& mainQueue);

// When the store tracks exactly `currentVersion`, checks 60 s later on `mainQueue` that it still does
// and then marks it healthy.
void scheduleUpdateHealthyMark(UpdateCrashLoopGuardStore store, AppVersionInfo currentVersion,
                               Executor& mainQueue);

} // namespace velnor
