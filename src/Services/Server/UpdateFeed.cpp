/*
 * Builds an UpdateFeed from the server's JSON, with separate readers for the two nested objects.
 * The newest version is the one key the feed itself must have; other keys fall back to a default
 * or stay none, so a caller can tell an absent digest from a present one. The feed is returned
 * only when all fields have been read.
 */
#include "Services/Server/UpdateFeed.hpp"

namespace velnor {

UpdateFeed::Rollout UpdateFeed::Rollout::fromJson(const Json& value) {
    Rollout rollout;
    rollout.version = json::required<std::string>(value, "version");
    rollout.percent = json::required<std::int64_t>(value, "percent");
    return rollout;
}

UpdateFeed::RollbackTarget UpdateFeed::RollbackTarget::fromJson(const Json& value) {
    RollbackTarget target;
    target.version = json::required<std::string>(value, "version");
    target.build = json::optional<std::int64_t>(value, "build");
    target.url = json::optional<std::string>(value, "url");
    target.sha256 = json::optional<std::string>(value, "sha256");
    return target;
}

UpdateFeed UpdateFeed::fromJson(const Json& value) {
    UpdateFeed feed;
    // The defaults match the member initialisers in the header and must change with them.
    feed.platform = json::defaulted<std::string>(value, "platform", "mac");
    feed.latest = json::required<std::string>(value, "latest");
    feed.min = json::defaulted<std::string>(value, "min", "0.0.0");
    feed.url = json::defaulted<std::string>(value, "url", "");
    feed.notes = json::defaulted<std::string>(value, "notes", "");
    feed.build = json::optional<std::int64_t>(value, "build");
    feed.published = json::optional<std::string>(value, "published");
    // The whole object may be absent, but one that is present must carry both its version and its
    // percentage.
    feed.rollout = json::optional<Rollout>(value, "rollout");
    feed.sha256 = json::optional<std::string>(value, "sha256");
    feed.blocked = json::defaulted<std::vector<std::string>>(value, "blocked", {});
    feed.rollback = json::optional<RollbackTarget>(value, "rollback");
    feed.source = json::optional<std::string>(value, "source");
    return feed;
}

} // namespace velnor
