#pragma once

// What the update policy answers for one feed: the status of the offer, whether the running version is
// blocked, and the roll-back that is possible now.

#include "Services/Server/AppVersionInfo.hpp"
#include "Support/Url.hpp"

#include <optional>
#include <string>
#include <variant>

namespace velnor {

// A newer version that may be downloaded and installed automatically.
struct UpdateOffer {
    // The feed's latest version with the feed's build.
    AppVersionInfo version;
    // Accepted by UpdateURLPolicy::allowedURL.
    Url url;
    // 64 lower-case hexadecimal digits.
    std::string sha256;
    // As received; empty when the feed has none.
    std::string notes;
    // The running version is below the feed's minimum.
    bool mandatory = false;
    friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// What the feed means for this installation; equal when case and payload are.
struct UpdateStatus {
    enum class ManualReason {
        noDownload, // no acceptable download address
        noHash,     // no acceptable digest, an unmanaged feed, or no rollout
    };

    struct Available {
        UpdateOffer offer;
        friend bool operator==(const Available&, const Available&) = default;
    };
    // A newer version exists but this installation is outside the rollout.
    struct NotInRollout {
        AppVersionInfo version;
        friend bool operator==(const NotInRollout&, const NotInRollout&) = default;
    };
    // A newer version exists but its rollout stands at 0 per cent.
    struct Paused {
        AppVersionInfo version;
        friend bool operator==(const Paused&, const Paused&) = default;
    };
    // A newer version exists but cannot be installed automatically.
    struct ManualOnly {
        AppVersionInfo version;
        ManualReason reason = ManualReason::noHash;
        friend bool operator==(const ManualOnly&, const ManualOnly&) = default;
    };
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    struct UpToDate {
        friend bool operator==(const UpToDate&, const UpToDate&) = default;
    };

    std::variant<Unknown, UpToDate, Available, NotInRollout, Paused, ManualOnly> value;

    static UpdateStatus available(UpdateOffer offer) { return {Available{std::move(offer)}}; }
    static UpdateStatus notInRollout(AppVersionInfo version) { return {NotInRollout{std::move(version)}}; }
    static UpdateStatus paused(AppVersionInfo version) { return {Paused{std::move(version)}}; }
    static UpdateStatus manualOnly(AppVersionInfo version, ManualReason reason) {
        return {ManualOnly{std::move(version), reason}};
    }
    static UpdateStatus unknown() { return {Unknown{}}; }
    static UpdateStatus upToDate() { return {UpToDate{}}; }

    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }
    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    // The offer of `available`; none for every other case.
    std::optional<UpdateOffer> offer() const {
        if (const auto* available = as<Available>())
            return available->offer;
        return std::nullopt;
    }
    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// The roll-back possible now; equal when case and payload are.
struct RollbackOption {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    // Back to the kept previous copy on disk.
    struct Local {
        AppVersionInfo version;
        friend bool operator==(const Local&, const Local&) = default;
    };
    // Download and install the feed's roll-back target.
    struct Remote {
        AppVersionInfo version;
        Url url;
        std::string sha256;
        friend bool operator==(const Remote&, const Remote&) = default;
    };

    std::variant<None, Local, Remote> value;

    static RollbackOption none() { return {None{}}; }
    static RollbackOption local(AppVersionInfo version) { return {Local{std::move(version)}}; }
    static RollbackOption remote(AppVersionInfo version, Url url, std::string sha256) {
        return {Remote{std::move(version), std::move(url), std::move(sha256)}};
    }

    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }
    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    // The version of local or remote; none for none.
    std::optional<AppVersionInfo> version() const {
        if (const auto* local = as<Local>())
            return local->version;
        if (const auto* remote = as<Remote>())
            return remote->version;
        return std::nullopt;
    }
    friend bool operator==(const RollbackOption&, const RollbackOption&) = default;
};

struct UpdateAssessment {
    UpdateStatus status;
    // The running version is on the blocked list of a managed feed.
    bool currentBlocked = false;
    RollbackOption rollback;
    friend bool operator==(const UpdateAssessment&, const UpdateAssessment&) = default;
};

} // namespace velnor
