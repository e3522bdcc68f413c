#pragma once

#include <filesystem>
#include <string>

namespace velnor {

class SystemFolders;

// The updates folder in the data folder and everything the updater keeps in it.
struct UpdatePaths {
    std::filesystem::path root;

    // The data folder's "updates": the user's Application Support (the private temporary folder when
    // it cannot be told), then folderName(), then "updates".
    static UpdatePaths standard(const SystemFolders& folders, bool isCustomServerBuild);
    // "Velnor Острин" in custom-server builds, "Velnor" otherwise.
    static std::string folderName(bool isCustomServerBuild);

    // One subfolder per staging run.
    std::filesystem::path stagingDir() const { return root / "staged"; }
    // The staged-update record.
    std::filesystem::path stagedInfo() const { return root / "staged.json"; }
    // The kept previous bundle and its version.
    std::filesystem::path previousDir() const { return root / "previous"; }
    std::filesystem::path previousBundle() const { return previousDir() / "Velnor.app"; }
    std::filesystem::path previousInfo() const { return previousDir() / "previous.json"; }
    // The running bundle moved aside while an install runs (or after one that could not put it back).
    std::filesystem::path incomingPreviousDir() const { return root / "previous.incoming"; }
    // Bundles moved aside during a roll-back.
    std::filesystem::path trashDir() const { return root / "replaced"; }

    friend bool operator==(const UpdatePaths&, const UpdatePaths&) = default;
};

} // namespace velnor
