#pragma once

#include <filesystem>

namespace velnor {

class FileSystem;

// Follows a recording file that a relocation may have moved, so that paths kept elsewhere (the
// delivery queues) can point at its new place.
class RecordingPathRebase {
public:
    RecordingPathRebase() = delete;

    // The same relative place under `newFolder` when `file` lies below `oldFolder`, is gone from there
    // and exists at that place; otherwise `file` unchanged. Paths are compared lexically.
    static std::filesystem::path rebased(const std::filesystem::path& file,
                                         const std::filesystem::path& oldFolder,
                                         const std::filesystem::path& newFolder, FileSystem& fileSystem);
};

} // namespace velnor
