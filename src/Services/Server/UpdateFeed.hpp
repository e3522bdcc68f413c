#pragma once

// The version feed the organisation's server publishes per platform: the newest version, its download
// address, digest and notes, the minimum supported version, the staged rollout, the versions known to be
// faulty and the version to roll back to.

#include "Support/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

struct UpdateFeed {
    struct Rollout {
        std::string version;      // "version", required
        std::int64_t percent = 0; // "percent", required

        static Rollout fromJson(const Json& value);
        friend bool operator==(const Rollout&, const Rollout&) = default;
    };

    struct RollbackTarget {
        std::string version;               // "version", required
        std::optional<std::int64_t> build; // "build"
        std::optional<std::string> url;    // "url"
        std::optional<std::string> sha256; // "sha256"

        static RollbackTarget fromJson(const Json& value);
        friend bool operator==(const RollbackTarget&, const RollbackTarget&) = default;
    };

    std::string platform = "mac";           // "platform"
    std::string latest;                     // "latest", required
    std::string min = "0.0.0";              // "min"
    std::string url;                        // "url"
    std::string notes;                      // "notes"
    std::optional<std::int64_t> build;      // "build"
    std::optional<std::string> published;   // "published", carried as text
    std::optional<Rollout> rollout;         // "rollout"
    std::optional<std::string> sha256;      // "sha256"
    std::vector<std::string> blocked;       // "blocked"
    std::optional<RollbackTarget> rollback; // "rollback"
    std::optional<std::string> source;      // "source"

    // A feed whose entry comes from the server's database ("source" is "db"): only such a feed can lead
    // to an automatic download, block the running version or offer a remote roll-back.
    bool isManaged() const { return source && *source == "db"; }

    // Keys as written; unknown keys ignored, null counts as absent. Throws DecodingError.
    static UpdateFeed fromJson(const Json& value);
    friend bool operator==(const UpdateFeed&, const UpdateFeed&) = default;
};

} // namespace velnor
