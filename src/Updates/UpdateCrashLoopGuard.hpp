#pragma once

#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Services/Server/AppVersionInfo.hpp"
#include "Support/Clock.hpp"
#include "Support/UserDefaults.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class BundleSwapper;
class Executor;
class UpdateSigningChecking;

// The rule that turns repeated unclean ends of a freshly installed version into a roll-back.
struct UpdateCrashLoopGuard {
    enum class Decision { proceed, rollBack };
    // The second counted unclean end is enough: a version that cannot stay up twice in a row will not.
    static Decision decide(std::int64_t consecutiveUnhealthyLaunches) {
        return consecutiveUnhealthyLaunches >= 2 ? Decision::rollBack : Decision::proceed;
    }
};

// Remembers a freshly installed version until it has run long enough to count as healthy, and counts
// the launches of it that followed an unclean end of the same version.
class UpdateCrashLoopGuardStore {
public:
    static constexpr std::string_view trackedVersionKey = "updateCrashGuard.trackedVersion";
    static constexpr std::string_view unhealthyCountKey = "updateCrashGuard.unhealthyCount";

    explicit UpdateCrashLoopGuardStore(UserDefaults defaults)
        : defaults_(std::move(defaults)) {}

    // The version's JSON as data; none when missing or when it does not decode.
    std::optional<AppVersionInfo> trackedVersion() const;
    // The count as an integer; anything else reads as 0.
    std::int64_t unhealthyCount() const;
    // After every bundle swap, with the version now in place: tracked from a count of 0.
    void beginTracking(const AppVersionInfo& version);
    // Counts this launch when the previous run was the tracked version and ended uncleanly, and decides.
    // Writes nothing unless the running version is the tracked one.
    UpdateCrashLoopGuard::Decision recordLaunch(const AppVersionInfo& currentVersion,
                                                bool previousSessionCrashed,
                                                const std::optional<AppVersionInfo>& previousSessionVersion);
    void markHealthy();

    const UserDefaults& defaults() const { return defaults_; }

private:
    UserDefaults defaults_;
};

// Puts the kept previous copy back in place of a version caught in a crash loop.
struct UpdateCrashLoopRollback {
    struct Outcome {
        enum class Kind {
            // The kept copy is in place.
            rolledBack,
            // The kept copy failed its signature check; `refusal` says why.
            refused,
            // No kept copy, or the swap failed.
            unavailable,
        };
        Kind kind = Kind::unavailable;
        std::optional<AppVersionInfo> restored;
        bool permissionsReset = false;
        std::string refusal;

        static Outcome rolledBack(AppVersionInfo restored, bool permissionsReset) {
            return {Kind::rolledBack, std::move(restored), permissionsReset, {}};
        }
        static Outcome refused(std::string text) {
            return {Kind::refused, std::nullopt, false, std::move(text)};
        }
        static Outcome unavailable() { return {}; }
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    BundleSwapper& swapper;
    UpdateSigningChecking& signature;
    std::string bundleID;
    UserDefaults defaults;
    UpdateHealthSignalStore health;

    // Checks the kept copy's signature, swaps it in, records the roll-back for the server and the user,
    // declines `current` and ends tracking.
    Outcome perform(const AppVersionInfo& current, const std::filesystem::path& currentBundle) const;
};

// How long a launch of a tracked version must last before it counts as healthy.
inline constexpr Duration updateHealthyDelay = std::chrono::seconds(60);

// When the store tracks exactly `currentVersion`, checks 60 s later on `mainQueue` that it still does
// and then marks it healthy.
void scheduleUpdateHealthyMark(UpdateCrashLoopGuardStore store, AppVersionInfo currentVersion,
                               Executor& mainQueue);

} // namespace velnor
