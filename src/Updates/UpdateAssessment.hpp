#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velnor {

// A version of the application: the version text and, when known, the build number.
struct AppVersionInfo {
    std::string version;
    std::optional<std::int64_t> build;
    friend bool operator==(const AppVersionInfo&, const AppVersionInfo&) = default;
};

// A newer version the feed offers.
struct UpdateOffer {
    AppVersionInfo version;
    std::string url;
    std::string sha256;
    std::string notes;
    bool mandatory = false;
    friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// What the last look at the feed found.
struct UpdateStatus {
    enum class Kind { available, notInRollout, paused, manualOnly, unknown, upToDate };
    Kind kind = Kind::unknown;
    std::optional<UpdateOffer> offer; // with available only

    static UpdateStatus available(UpdateOffer offer) { return {Kind::available, std::move(offer)}; }
    static UpdateStatus of(Kind kind) { return {kind, std::nullopt}; }
    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

struct UpdateAssessment {
    UpdateStatus status;
    friend bool operator==(const UpdateAssessment&, const UpdateAssessment&) = default;
};

// Where a roll-back would go: the kept previous copy, a version from the server, or nowhere.
struct RollbackOption {
    enum class Kind { none, local, remote };
    Kind kind = Kind::none;
    std::string version; // local and remote
    std::string url;     // remote
    std::string sha256;  // remote

    static RollbackOption local(std::string version) { return {Kind::local, std::move(version), {}, {}}; }
    static RollbackOption remote(std::string version, std::string url, std::string sha256) {
        return {Kind::remote, std::move(version), std::move(url), std::move(sha256)};
    }
    // The version it names; none for none.
    std::optional<std::string> namedVersion() const {
        return kind == Kind::none ? std::nullopt : std::optional<std::string>(version);
    }
    friend bool operator==(const RollbackOption&, const RollbackOption&) = default;
};

} // namespace velnor
