#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velnor {

class FileSystem;

// The free space recordings can still use. Two figures stand for the platform's two capacities: the
// space this user may fill (statvfs f_bavail, the volume's available capacity) and all free blocks
// (f_bfree, including those kept for privileged writers) for the capacity "for important usage", which
// on the platform also counts purgeable space; Linux has nothing purgeable, so the first figure decides.
struct DiskSpace {
    // A start warns below this.
    static constexpr std::int64_t warningBytes = 2'147'483'648;
    // A running recording stops at or below this (below 500 MiB).
    static constexpr std::int64_t criticalBytes = 524'287'999;

    // The space available for new files on the volume that holds, or would hold, `folder` (none: the
    // current recordings folder of StorageLocations::shared()): the nearest existing folder on its
    // path is measured. None when the volume cannot be read. Touches only the file system and the
    // stored recordings folder; may block as long as they do, on any thread.
    static std::optional<std::int64_t>
    availableDiskSpaceBytes(FileSystem& fileSystem, const std::optional<std::filesystem::path>& folder);
    // The smaller of two measurements, either of which may be missing.
    static std::optional<std::int64_t> smallestAvailableBytes(std::optional<std::int64_t> free,
                                                              std::optional<std::int64_t> important);
};

} // namespace velnor
