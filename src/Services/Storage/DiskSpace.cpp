#include "Services/Storage/DiskSpace.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Storage/StorageLocations.hpp"

#include <algorithm>
#include <exception>
#include <limits>

namespace velnor {

namespace {

std::int64_t clamped(std::uint64_t bytes) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

// Without dot components or a trailing "/", so that walking up removes one real component a step.
std::filesystem::path standardized(const std::filesystem::path& folder) {
    auto path = folder.lexically_normal();
    if (path.has_relative_path() && !path.has_filename())
        path = path.parent_path();
    return path;
}

} // namespace

std::optional<std::int64_t>
DiskSpace::availableDiskSpaceBytes(FileSystem& fileSystem,
                                   const std::optional<std::filesystem::path>& folder) {
    const std::filesystem::path start = folder ? *folder : StorageLocations::shared().recordingsDirectory();
    try {
        auto path = standardized(start);
        // A folder not made yet is measured on the volume that will hold it.
        while (path.has_relative_path() && !fileSystem.exists(path))
            path = path.parent_path();
        const VolumeSpace space = fileSystem.space(path);
        return smallestAvailableBytes(clamped(space.available), clamped(space.free));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> DiskSpace::smallestAvailableBytes(std::optional<std::int64_t> free,
                                                              std::optional<std::int64_t> important) {
    if (free && important)
        return std::min(*free, *important);
    return free ? free : important;
}

} // namespace velnor
