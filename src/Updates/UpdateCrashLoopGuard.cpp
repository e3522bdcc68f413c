#include "Updates/UpdateCrashLoopGuard.hpp"

namespace velnor {

std::optional<AppVersionInfo> UpdateCrashLoopGuardStore::trackedVersion() const {
    const auto stored = defaults_.dictionaryForKey(std::string(trackedVersionKey));
    if (!stored)
        return std::nullopt;
    const auto version = stored->find("version");
    if (version == stored->end() || !version->second.stringValue())
        return std::nullopt;
    AppVersionInfo info{*version->second.stringValue(), std::nullopt};
    if (const auto build = stored->find("build"); build != stored->end()) {
        if (build->second.kind() != DefaultsValue::Kind::integer)
            return std::nullopt;
        info.build = build->second.integerValue();
    }
    return info;
}

void UpdateCrashLoopGuardStore::track(const AppVersionInfo& version) {
    DefaultsDictionary stored{{"version", DefaultsValue(version.version)}};
    if (version.build)
        stored.emplace("build", DefaultsValue(*version.build));
    defaults_.set(std::string(trackedVersionKey), DefaultsValue(std::move(stored)));
}

void UpdateCrashLoopGuardStore::markHealthy() {
    defaults_.remove(std::string(trackedVersionKey));
    defaults_.remove(std::string(unhealthyCountKey));
}

bool handleUpdateCrashLoopGuard(UpdateCrashLoopGuardStore& store, const AppVersionInfo& currentVersion,
                                const std::optional<CrashReporter::SessionRecord>& /*previousSession*/,
                                Executor& mainQueue) {
    scheduleUpdateHealthyMark(store, currentVersion, mainQueue);
    return false;
}

void scheduleUpdateHealthyMark(UpdateCrashLoopGuardStore store, AppVersionInfo currentVersion,
                               Executor& mainQueue) {
    if (store.trackedVersion() != currentVersion)
        return;
    // The timer lives as long as the process; nothing cancels it.
    (void)mainQueue.postAfter(updateHealthyDelay,
                              [store = std::move(store), version = std::move(currentVersion)]() mutable {
                                  if (store.trackedVersion() == version)
                                      store.markHealthy();
                              });
}

} // namespace velnor
