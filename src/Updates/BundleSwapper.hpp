#pragma once

#include "Services/Server/AppVersionInfo.hpp"
#include "Updates/UpdatePaths.hpp"

#include <filesystem>
#include <optional>

namespace velnor {

class UpdateFileSystem;

// Puts a staged bundle in place of the running one and keeps the replaced bundle, with its version,
// for a roll-back; and rolls back. Holds no state of its own: all it knows lies in the updates folder,
// so a kept bundle survives restarts. Assumes it is the only writer of that folder and of the bundle
// while an operation runs. The old bundle is never deleted before the new one is in place: a failed
// swap puts it back, or, when even that fails, says where it lies.
class BundleSwapper {
public:
    BundleSwapper(UpdateFileSystem& fs, UpdatePaths paths)
        : fs_(fs)
        , paths_(std::move(paths)) {}

    // The kept bundle's version; none without a kept bundle or with an unreadable "previous.json".
    std::optional<AppVersionInfo> keptPrevious() const;

    // Throws notInApplications unless the bundle lies in /Applications or in the home's Applications
    // (dot segments resolved, links not), then notWritable unless it and its folder are writable.
    void checkInstallable(const std::filesystem::path& currentBundle,
                          const std::filesystem::path& homeDirectory) const;

    // Replaces `current` by `staged`, keeping `current` with `currentVersion` as the previous bundle.
    // Throws swapFailed (or the error of making the folders); once the new bundle is in place the
    // install succeeds, and trouble keeping the old one is only logged.
    void install(const std::filesystem::path& staged, const std::filesystem::path& current,
                 const AppVersionInfo& currentVersion);

    // Puts the kept bundle in place of `currentBundle` and answers its version. Throws noKeptBundle,
    // swapFailed, or the error of making the folder.
    AppVersionInfo rollback(const std::filesystem::path& currentBundle);

    const UpdatePaths& paths() const { return paths_; }

private:
    UpdateFileSystem& fs_;
    UpdatePaths paths_;
};

} // namespace velnor
