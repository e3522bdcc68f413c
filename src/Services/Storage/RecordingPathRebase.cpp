/*
 * Maps a path from an old folder to a new one by swapping the leading components, and trusts the
 * result only if a file exists there.
 */
#include "Services/Storage/RecordingPathRebase.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Storage/StorageLocations.hpp"

#include <algorithm>

namespace velnor {

std::filesystem::path RecordingPathRebase::rebased(const std::filesystem::path& file,
                                                   const std::filesystem::path& oldFolder,
                                                   const std::filesystem::path& newFolder,
                                                   FileSystem& fileSystem) {
    const auto fileComponents = StorageLocations::lexicalComponents(file.native());
    const auto oldComponents = StorageLocations::lexicalComponents(oldFolder.native());
    // Whole components are compared, so "/a/records/x" is not below "/a/rec". Equal length is
    // refused too: the folder itself has no remainder to carry over.
    if (oldComponents.size() >= fileComponents.size() ||
        !std::equal(oldComponents.begin(), oldComponents.end(), fileComponents.begin()))
        return file;
    if (fileSystem.exists(file))
        return file; // not moved
    std::filesystem::path candidate = newFolder;
    // With old "/a/rec" and new "/b", "/a/rec/c/x" gives "/b/c/x".
    for (auto it = fileComponents.begin() + static_cast<std::ptrdiff_t>(oldComponents.size());
         it != fileComponents.end(); ++it)
        candidate /= *it;
    return fileSystem.exists(candidate) ? candidate : file;
}

} // namespace velnor
