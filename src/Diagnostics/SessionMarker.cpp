#include "Diagnostics/SessionMarker.hpp"

#include "Platform/SystemFolders.hpp"

namespace velnor {

namespace {

// The private temporary folder, or the caches folder when none can be made: never a shared folder.
std::filesystem::path privateTemporary(const SystemFolders& folders) {
    try {
        return folders.temporary();
    } catch (...) {
        return folders.caches();
    }
}

} // namespace

std::filesystem::path SessionMarker::standardDirectory(const SystemFolders& folders, bool runningTests,
                                                       std::string_view dataFolderName,
                                                       std::string_view runComponent) {
    if (runningTests)
        return privateTemporary(folders) / runComponent / testSessionFolderName;
    std::filesystem::path support = folders.applicationSupport();
    if (support.empty())
        support = privateTemporary(folders);
    return support / dataFolderName;
}

} // namespace velnor
