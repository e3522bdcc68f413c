/*
 * Decides at launch whether a freshly swapped-in version keeps ending uncleanly, and puts the kept
 * copy back when asked. Tracking starts with the version and a zero count in two defaults keys; a
 * launch after a crash of that same version raises the count, and the guard turns the count into a
 * decision. The roll-back and the timed healthy mark both end tracking by removing the two keys.
 * With no readable tracked version, launches proceed uncounted.
 */
#include "Updates/UpdateCrashLoopGuard.hpp"

#include "Support/Error.hpp"
#include "Support/Executor.hpp"
#include "Support/Json.hpp"
#include "Updates/BundleSwapper.hpp"
#include "Updates/UpdateController.hpp"
#include "Updates/UpdateSigningChecking.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace velnor {

std::optional<AppVersionInfo> UpdateCrashLoopGuardStore::trackedVersion() const {
    const auto data = defaults_.dataForKey(std::string(trackedVersionKey));
    if (!data)
        return std::nullopt;
    // Data that does not decode reads as nothing tracked, so a damaged entry can neither block a
    // launch nor cause a roll-back.
    try {
        return AppVersionInfo::fromJson(
            json::parseJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())));
    } catch (...) {
        return std::nullopt;
    }
}

std::int64_t UpdateCrashLoopGuardStore::unhealthyCount() const {
    const auto stored = defaults_.object(std::string(unhealthyCountKey));
    return stored ? stored->integerValue().value_or(0) : 0;
}

void UpdateCrashLoopGuardStore::beginTracking(const AppVersionInfo& version) {
    try {
        const std::string text = json::encodeJson(version.toJson());
        defaults_.set(std::string(trackedVersionKey), DefaultsValue::Data(text.begin(), text.end()));
    } catch (...) {
        // The key keeps what it held; the count still starts again.
    }
    defaults_.set(std::string(unhealthyCountKey), DefaultsValue(std::int64_t{0}));
}

UpdateCrashLoopGuard::Decision
UpdateCrashLoopGuardStore::recordLaunch(const AppVersionInfo& currentVersion, bool previousSessionCrashed,
                                        const std::optional<AppVersionInfo>& previousSessionVersion) {
    // An empty optional is unequal to any version, so this also covers the case where nothing is
    // tracked.
    if (trackedVersion() != currentVersion)
        return UpdateCrashLoopGuard::Decision::proceed;
    std::int64_t count = unhealthyCount();
    // A crash of the version that ran before the update is not this version's fault.
    if (previousSessionCrashed && previousSessionVersion == currentVersion) {
        ++count;
        defaults_.set(std::string(unhealthyCountKey), DefaultsValue(count));
        // Stored before the launch goes on: a version that crashes at once would otherwise end before
        // the delayed save, and its loop would never be counted.
        defaults_.flush();
    }
    // A clean previous run does not lower the count. A first crash stores 1 and proceeds; after a
    // clean run it is still 1, and a second crash before the healthy mark makes it 2 and asks for
    // a roll-back.
    return UpdateCrashLoopGuard::decide(count);
}

void UpdateCrashLoopGuardStore::markHealthy() {
    defaults_.remove(std::string(trackedVersionKey));
    defaults_.remove(std::string(unhealthyCountKey));
}

UpdateCrashLoopRollback::Outcome
UpdateCrashLoopRollback::perform(const AppVersionInfo& current,
                                 const std::filesystem::path& currentBundle) const {
    if (!swapper.keptPrevious())
        return Outcome::unavailable();
    UpdateSigningVerdict verdict{};
    try {
        // Checked before the swap, so a refused copy leaves the running bundle where it is.
        verdict = signature.check(swapper.paths().previousBundle(), bundleID);
    } catch (...) {
        return Outcome::refused(userDescription(std::current_exception(), "неизвестная ошибка"));
    }
    std::optional<AppVersionInfo> restored;
    try {
        restored = swapper.rollback(currentBundle);
    } catch (...) {
        return Outcome::unavailable();
    }
    // A loss of permissions is passed on but does not stop this roll-back, unlike the controller's
    // automatic one, which skips such a copy.
    const bool permissionsReset = verdict == UpdateSigningVerdict::resetsPermissions;
    // Reached only once the swap has succeeded; a failed one leaves the tracked version and its
    // count in place.
    health.recordRollback(current, restored, permissionsReset);
    UpdateDeclinedStore(defaults).decline(current);
    UpdateCrashLoopGuardStore(defaults).markHealthy();
    return Outcome::rolledBack(std::move(*restored), permissionsReset);
}

void scheduleUpdateHealthyMark(UpdateCrashLoopGuardStore store, AppVersionInfo currentVersion,
                               Executor& mainQueue) {
    if (store.trackedVersion() != currentVersion)
        return;
    // The timer lives as long as the process; nothing cancels it. It holds the defaults, not the caller.
    (void)mainQueue.postAfter(updateHealthyDelay,
                              [store = std::move(store), version = std::move(currentVersion)]() mutable {
                                  // Another swap within the delay may have begun tracking a
                                  // different version; without this second test its entry would be
                                  // erased.
                                  if (store.trackedVersion() == version)
                                      store.markHealthy();
                              });
}

} // namespace velnor
