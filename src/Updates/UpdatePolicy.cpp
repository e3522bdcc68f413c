/*
 * Turns a feed into an assessment in two separate passes: status() judges the offered version, and
 * rollbackOption() looks for a version to go back to. assess() first wraps its arguments in
 * Inputs, which gives both passes the same block-list test and address check. Each pass is a chain
 * of early returns, so the order of the checks decides which answer wins when several apply.
 */
#include "Updates/UpdatePolicy.hpp"

#include "Services/Server/VersionCompare.hpp"
#include "Updates/RolloutBucket.hpp"
#include "Updates/UpdateURLPolicy.hpp"

#include <algorithm>

namespace velnor::UpdatePolicy {

namespace {

// Holds references to the arguments of assess(), so it must not outlive that call.
struct Inputs {
    const UpdateFeed& feed;
    const std::optional<Url>& serverURL;
    bool isCustomServerBuild;

    // Listed versions are matched numerically and without their builds, whether or not the feed is
    // managed.
    bool isBlocked(std::string_view version) const {
        return std::any_of(feed.blocked.begin(), feed.blocked.end(), [version](const std::string& entry) {
            return VersionCompare::compare(entry, version) == 0;
        });
    }
    std::optional<Url> allowed(const std::optional<std::string>& raw) const {
        return UpdateURLPolicy::allowedURL(raw, serverURL, isCustomServerBuild);
    }
};

UpdateStatus status(const Inputs& in, const AppVersionInfo& current, std::string_view deviceID) {
    const UpdateFeed& feed = in.feed;
    const AppVersionInfo latest{feed.latest, feed.build};
    if (!latest.isNewer(current) || in.isBlocked(feed.latest))
        return UpdateStatus::upToDate();
    // A feed that is not managed or has no rollout part is reported as noHash, even if it does
    // list a hash.
    if (!feed.isManaged() || !feed.rollout)
        return UpdateStatus::manualOnly(latest, UpdateStatus::ManualReason::noHash);
    // Comes before the mandatory test, so a rollout of 0 percent holds back mandatory updates too.
    if (feed.rollout->percent <= 0)
        return UpdateStatus::paused(latest);
    // A running version below the feed's minimum skips the rollout draw: with a minimum of 1.4, a
    // running 1.3 gets the update even at 5 percent.
    const bool mandatory = VersionCompare::compare(current.version, feed.min) < 0;
    if (!mandatory && !RolloutBucket::isIn(deviceID, feed.rollout->percent))
        return UpdateStatus::notInRollout(latest);
    std::optional<Url> url = in.allowed(feed.url);
    if (!url)
        return UpdateStatus::manualOnly(latest, UpdateStatus::ManualReason::noDownload);
    // An offer always carries a normalized hash; without one the update can only be installed by
    // hand.
    std::optional<std::string> sha256 = UpdateURLPolicy::normalizedSHA256(feed.sha256);
    if (!sha256)
        return UpdateStatus::manualOnly(latest, UpdateStatus::ManualReason::noHash);
    return UpdateStatus::available(
        UpdateOffer{latest, std::move(*url), std::move(*sha256), feed.notes, mandatory});
}

// The kept copy comes first and is offered even when the running version is not blocked: running
// 1.5 with 1.4 kept gives local 1.4. The feed's own target is considered only for a blocked
// version.
RollbackOption rollbackOption(const Inputs& in, const AppVersionInfo& current, bool currentBlocked,
                              const std::optional<AppVersionInfo>& keptPrevious) {
    const UpdateFeed& feed = in.feed;
    // Exact equality here: a kept copy of "1.2" is another version than a running "1.2.0".
    if (keptPrevious && *keptPrevious != current &&
        (!feed.isManaged() || !in.isBlocked(keptPrevious->version)))
        return RollbackOption::local(*keptPrevious);
    if (!currentBlocked || !feed.rollback)
        return RollbackOption::none();
    const UpdateFeed::RollbackTarget& target = *feed.rollback;
    // A target equal in both version and build would lead back to the blocked copy; the same
    // version with another build passes this test.
    if (VersionCompare::compare(target.version, current.version) == 0 && target.build == current.build)
        return RollbackOption::none();
    if (in.isBlocked(target.version))
        return RollbackOption::none();
    std::optional<Url> url = in.allowed(target.url);
    if (!url)
        return RollbackOption::none();
    std::optional<std::string> sha256 = UpdateURLPolicy::normalizedSHA256(target.sha256);
    if (!sha256)
        return RollbackOption::none();
    return RollbackOption::remote(AppVersionInfo{target.version, target.build}, std::move(*url),
                                  std::move(*sha256));
}

} // namespace

UpdateAssessment assess(const UpdateFeed& feed, const AppVersionInfo& current, std::string_view deviceID,
                        const std::optional<Url>& serverURL,
                        const std::optional<AppVersionInfo>& keptPrevious, bool isCustomServerBuild) {
    const Inputs in{feed, serverURL, isCustomServerBuild};
    // The running version counts as blocked only under a managed feed, whereas status() applies
    // the list to the latest version in either case.
    const bool currentBlocked = feed.isManaged() && in.isBlocked(current.version);
    UpdateStatus offered = status(in, current, deviceID);
    RollbackOption rollback = rollbackOption(in, current, currentBlocked, keptPrevious);
    return {std::move(offered), currentBlocked, std::move(rollback)};
}

} // namespace velnor::UpdatePolicy
