#pragma once

#include "Updates/UpdateArchiveExtracting.hpp"

#include <filesystem>
#include <optional>

namespace velnor {

class ChildProcesses;

// Unpacks an update archive with helper tools, each run with a time-out (UpdateProcess). An archive
// whose extension is "zip" (any case) is a zip archive, anything else a disk image. Here a disk image is
// a zip of the image's top level: the archive tool's "attach" unpacks it read-only into a mount folder
// "velnor-dmg-<UUID>" in the private temporary folder and "detach" undoes that; the bundle is then copied
// out with `cp -a`. The mount folder is removed on every way out once it was made.
class SystemArchiveExtractor final : public UpdateArchiveExtracting {
public:
    struct Tools {
        // velnor-archive-tool: "unzip", "attach", "detach".
        std::filesystem::path archiveTool;
        std::filesystem::path copyTool = "/bin/cp";
    };

    // `processes` must outlive the extractor.
    SystemArchiveExtractor(ChildProcesses& processes, Tools tools, std::filesystem::path temporaryFolder,
                           bool acceptsZip);

    // The bundle now directly in `destination`. Throws extractFailed (a zip where only images are taken,
    // before `destination` exists; no bundle; a tool that failed or did not answer in time), or the
    // error of making a folder or starting a tool as it is. What was unpacked before a failure stays in
    // `destination`.
    std::filesystem::path extractApp(const std::filesystem::path& archive,
                                     const std::filesystem::path& destination) override;

    // The application bundle at the top of `folder`: the entries whose extension is exactly "app" and
    // that are real folders (never a link), taken in name order; "Velnor.app" when it is one of them,
    // else the first. No descent into subfolders.
    static std::optional<std::filesystem::path> findApp(const std::filesystem::path& folder);

    bool acceptsZip;
    double mountTimeout = 120;
    double copyTimeout = 600;
    double detachTimeout = 30;

private:
    ChildProcesses& processes_;
    Tools tools_;
    std::filesystem::path temporaryFolder_;
};

} // namespace velnor
