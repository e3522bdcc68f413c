/*
 * Carries out the updater's file operations on the local disk. The questions about existence,
 * writability and folder contents answer false or empty on failure, while moving and removing
 * throw. A move tries a rename first and turns to copying only when source and destination lie on
 * different file systems.
 */
#include "Updates/UpdateFileSystem.hpp"

#include "Services/Log/VelLog.hpp"
#include "Support/Files.hpp"

#include <cerrno>
#include <unistd.h>

namespace velnor {

namespace fs = std::filesystem;

bool LocalUpdateFileSystem::fileExists(const fs::path& path) const {
    std::error_code error;
    return fs::exists(path, error);
}

void LocalUpdateFileSystem::createDirectory(const fs::path& path) {
    // The data folder above is private; what is made inside it inherits that.
    createDirectories(path, 0700);
}

void LocalUpdateFileSystem::moveItem(const fs::path& from, const fs::path& to) {
    try {
        if (rename_)
            rename_(from, to);
        else
            moveNoReplace(from, to);
        return;
    } catch (const Error& error) {
        // EXDEV means a rename cannot cross file systems, which a copy can solve; any other
        // failure goes to the caller.
        if (error.domain() != ErrorDomain::posix || error.code() != EXDEV)
            throw;
    }
    // The source is removed only after the copy has finished, so a copy that throws leaves it
    // intact. A failed removal is just logged, since the destination is already complete.
    copyItem(from, to);
    std::error_code removal;
    fs::remove_all(from, removal);
    if (removal)
        VelLog::warn(VelLog::Category::system, "updateMoveSourceNotRemoved",
                     {{"path", from.string()}, {"error", removal.message()}});
}

void LocalUpdateFileSystem::removeItem(const fs::path& path) {
    std::error_code error;
    // Looks at the link itself, so a dangling symlink can still be removed. The test is needed
    // because remove_all treats a missing path as success.
    if (!fs::exists(fs::symlink_status(path, error)))
        throw fileError(ENOENT, FileAction::other, path);
    fs::remove_all(path, error);
    if (error)
        throw fileError(error.value(), FileAction::other, path);
}

void LocalUpdateFileSystem::write(std::string_view bytes, const fs::path& to) {
    atomicReplace(to, bytes, 0644);
}

std::string LocalUpdateFileSystem::read(const fs::path& path) const {
    return readFile(path);
}

bool LocalUpdateFileSystem::isWritableDirectory(const fs::path& path) const {
    std::error_code error;
    return fs::is_directory(path, error) && ::access(path.c_str(), W_OK) == 0;
}

bool LocalUpdateFileSystem::isWritableItem(const fs::path& path) const {
    return ::access(path.c_str(), W_OK) == 0;
}

std::vector<fs::path> LocalUpdateFileSystem::contentsOfDirectory(const fs::path& path) const {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    // An error midway discards the entries already read, so an empty result can mean an unreadable
    // folder as well as an empty one.
    if (error)
        return {};
    return entries;
}

} // namespace velnor
