/*
 * Composes the updates root so that custom-server and ordinary builds keep their files apart.
 */
#include "Updates/UpdatePaths.hpp"

#include "Platform/SystemFolders.hpp"

namespace velnor {

std::string UpdatePaths::folderName(bool isCustomServerBuild) {
    return isCustomServerBuild ? "Velnor Острин" : "Velnor";
}

UpdatePaths UpdatePaths::standard(const SystemFolders& folders, bool isCustomServerBuild) {
    std::filesystem::path base = folders.applicationSupport();
    // An empty base would make the result relative to the working directory.
    if (base.empty())
        base = folders.temporary();
    return UpdatePaths{base / folderName(isCustomServerBuild) / "updates"};
}

} // namespace velnor
