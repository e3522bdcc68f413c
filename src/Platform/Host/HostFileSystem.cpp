/*
 * Implements the file system interface on the local disk, partly with direct POSIX calls and
 * partly by handing work to helpers from Support/Files. The direct calls turn errno into an
 * exception through fileError, tagged with the attempted action and the path at fault, while
 * exists and isWritable just answer false. Metadata from stat and lstat passes through statusOf,
 * and list classifies its entries with the two typeOf overloads. No state is kept between calls,
 * so each answer describes the disk at that moment and may be outdated by the time it is used.
 */
#include "Platform/Host/HostFileSystem.hpp"

#include "Support/Files.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace velnor {

namespace {

FileType typeOf(mode_t mode) {
    if (S_ISREG(mode))
        return FileType::regular;
    if (S_ISDIR(mode))
        return FileType::directory;
    if (S_ISLNK(mode))
        return FileType::symlink;
    return FileType::other;
}

// This overload reads the type byte of a directory entry, which spares a stat call per file.
// DT_UNKNOWN also ends up as other here, so list has to look closer in that case.
FileType typeOf(unsigned char direntType) {
    switch (direntType) {
    case DT_REG:
        return FileType::regular;
    case DT_DIR:
        return FileType::directory;
    case DT_LNK:
        return FileType::symlink;
    default:
        return FileType::other;
    }
}

FileStatus statusOf(const struct stat& st) {
    FileStatus status;
    status.type = typeOf(st.st_mode);
    status.size = static_cast<std::uint64_t>(st.st_size);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky:
    // 0100644 becomes 0644.
    status.mode = st.st_mode & 07777;
    status.owner = st.st_uid;
    status.group = st.st_gid;
    const auto sinceEpoch =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    status.modified = Date(std::chrono::duration_cast<Date::duration>(sinceEpoch));
    status.device = st.st_dev;
    status.inode = st.st_ino;
    return status;
}

} // namespace

bool HostFileSystem::exists(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a dangling symlink counts as missing, and so does a path whose parent
    // folders may not be searched.
    return ::stat(path.c_str(), &st) == 0;
}

FileStatus HostFileSystem::stat(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw fileError(errno, FileAction::read, path);
    return statusOf(st);
}

FileStatus HostFileSystem::lstat(const std::filesystem::path& path) {
    struct stat st {};
    // lstat describes a link itself, so the type can be symlink here, which it cannot be in stat
    // above.
    if (::lstat(path.c_str(), &st) != 0)
        throw fileError(errno, FileAction::read, path);
    return statusOf(st);
}

std::vector<DirectoryEntry> HostFileSystem::list(const std::filesystem::path& folder) {
    // The unique_ptr closes the directory on each way out, including the throws below.
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(folder.c_str()), ::closedir);
    if (!handle)
        throw fileError(errno, FileAction::read, folder);
    std::vector<DirectoryEntry> entries;
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // zero before the call. It is cleared again after each entry because the work in the loop may
    // have set it.
    errno = 0;
    while (const dirent* entry = ::readdir(handle.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        FileType type = typeOf(entry->d_type);
        // Some file systems leave the type unknown. The lookup is relative to the open directory
        // and does not follow links; if it fails, for instance because the file has just gone, the
        // entry stays listed as other.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = typeOf(st.st_mode);
        }
        entries.push_back({std::string(name), type});
        errno = 0;
    }
    if (errno != 0)
        throw fileError(errno, FileAction::read, folder);
    // The order readdir gives is arbitrary, so sorting by name makes the result repeatable.
    std::ranges::sort(entries, {}, &DirectoryEntry::name);
    return entries;
}

void HostFileSystem::createDirectory(const std::filesystem::path& path, mode_t mode) {
    createDirectories(path, mode);
}

std::string HostFileSystem::read(const std::filesystem::path& path, std::size_t maxBytes) {
    return readFile(path, maxBytes);
}

std::array<std::uint8_t, 32> HostFileSystem::sha256(const std::filesystem::path& path) {
    return sha256OfFile(path);
}

void HostFileSystem::writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    atomicReplace(path, bytes, mode);
}

void HostFileSystem::remove(const std::filesystem::path& path) {
    struct stat st {};
    // lstat makes a symlink to a folder count as a link: the link is unlinked and the folder's
    // contents survive. A missing path is an error, not a silent success.
    if (::lstat(path.c_str(), &st) != 0)
        throw fileError(errno, FileAction::other, path);
    if (S_ISDIR(st.st_mode)) {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error)
            throw fileError(error.value(), FileAction::other, path);
    } else if (::unlink(path.c_str()) != 0) {
        throw fileError(errno, FileAction::other, path);
    }
}

void HostFileSystem::removeEmptyDirectory(const std::filesystem::path& path) {
    if (::rmdir(path.c_str()) != 0)
        throw fileError(errno, FileAction::other, path);
}

void HostFileSystem::syncFile(const std::filesystem::path& path) {
    // The qualifier picks the free function; without it the member of the same name would call
    // itself.
    velnor::syncFile(path);
}

void HostFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0)
        return;
    const int error = errno;
    // These errors concern what already stands at the destination, such as a folder that is not
    // empty, so the message names that path. Other errors are reported against the source.
    const bool aboutTarget = error == EEXIST || error == ENOTEMPTY || error == EISDIR;
    throw fileError(error, FileAction::other, aboutTarget ? to : from);
}

void HostFileSystem::moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    velnor::moveNoReplace(from, to);
}

void HostFileSystem::copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    copyItem(from, to);
}

VolumeSpace HostFileSystem::space(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        throw fileError(errno, FileAction::read, path);
    // Block counts are in fragment units, with the block size as fallback when that field is zero.
    // With a unit of 4096, 1000 available blocks give 4,096,000 bytes.
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return {unit * st.f_blocks, unit * st.f_bfree, unit * st.f_bavail};
}

void HostFileSystem::setPermissions(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0)
        throw fileError(errno, FileAction::write, path);
}

void HostFileSystem::setModificationDate(const std::filesystem::path& path, Date date) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch());
    // floor, not truncation, keeps the nanosecond part between 0 and 999,999,999 for dates before
    // 1970: -0.5 s becomes -1 s plus 500,000,000 ns.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    // The first slot is the access time, which UTIME_OMIT leaves untouched.
    struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(seconds.count()), static_cast<long>((sinceEpoch - seconds).count())},
    };
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw fileError(errno, FileAction::write, path);
}

bool HostFileSystem::isWritable(const std::filesystem::path& path) {
    // AT_EACCESS checks with the effective user and group, the ones a real write would use,
    // instead of the real ones.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::filesystem::path HostFileSystem::realPath(const std::filesystem::path& path) {
    return velnor::realPath(path);
}

} // namespace velnor
