#pragma once

#include "Support/Clock.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace velnor {

enum class FileType { regular, directory, symlink, other };

// What stat reports about one item.
struct FileStatus {
    FileType type = FileType::other;
    std::uint64_t size = 0;
    // Permission bits only (07777).
    std::uint32_t mode = 0;
    std::uint32_t owner = 0; // user id
    std::uint32_t group = 0;
    Date modified{};
    // Items on one file system share the device; renames between devices fail with EXDEV.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool isDirectory() const { return type == FileType::directory; }
    bool isRegular() const { return type == FileType::regular; }
    bool operator==(const FileStatus&) const = default;
};

struct DirectoryEntry {
    std::string name;
    FileType type = FileType::other; // as the folder reports it; a link is a link
    bool operator==(const DirectoryEntry&) const = default;
};

// Space on the file system that holds a path, in bytes.
struct VolumeSpace {
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;      // all free blocks
    std::uint64_t available = 0; // free blocks this user may fill
    bool operator==(const VolumeSpace&) const = default;
};

// The file operations the application's parts use, so that tests can stage full disks, refused
// permissions, moves across volumes and hung volumes. Failures throw velnor::Error with the codes of
// Support/Files.hpp (Cocoa 4/260/257/513/516/640 with the POSIX error underneath, or POSIX errno).
// Every member may be called from any thread; any of them may block on a slow or hung volume. Defaults
// are the non-virtual overloads here (an implementation brings them in with `using`), never default
// arguments of the virtual members.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // True when something exists at the path, following links (a dangling link does not exist). Never
    // throws: an item that cannot be looked at counts as missing.
    virtual bool exists(const std::filesystem::path& path) = 0;
    // Follows symbolic links.
    virtual FileStatus stat(const std::filesystem::path& path) = 0;
    // Reports a symbolic link itself.
    virtual FileStatus lstat(const std::filesystem::path& path) = 0;
    // The folder's entries, hidden ones included, without "." and "..", sorted by name.
    virtual std::vector<DirectoryEntry> list(const std::filesystem::path& folder) = 0;
    // Creates the folder and any missing parents with `mode`; an existing folder is no error.
    virtual void createDirectory(const std::filesystem::path& path, mode_t mode) = 0;
    void createDirectory(const std::filesystem::path& path) { createDirectory(path, 0755); }
    // Reads a whole file (at most `maxBytes`, Cocoa 263 beyond).
    virtual std::string read(const std::filesystem::path& path, std::size_t maxBytes) = 0;
    std::string read(const std::filesystem::path& path) {
        return read(path, std::numeric_limits<std::size_t>::max());
    }
    // SHA-256 of a file's contents, read in chunks so that memory stays bounded whatever its size.
    virtual std::array<std::uint8_t, 32> sha256(const std::filesystem::path& path) = 0;
    // Replaces the file with `bytes` by atomic rename; the file has `mode` from its creation.
    virtual void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) = 0;
    void writeAtomically(const std::filesystem::path& path, std::string_view bytes) {
        writeAtomically(path, bytes, 0600);
    }
    // Removes a file, a link, or a folder with everything in it. A missing item is Cocoa 4.
    virtual void remove(const std::filesystem::path& path) = 0;
    // rmdir(2): removes a folder only when it is empty; POSIX ENOTEMPTY when something is in it.
    virtual void removeEmptyDirectory(const std::filesystem::path& path) = 0;
    // Flushes the item's contents to disk and then the folder holding it, so that what it holds and the
    // name it has now survive a power cut.
    virtual void syncFile(const std::filesystem::path& path) = 0;
    // rename(2): replaces a file at `to`; POSIX EXDEV across file systems.
    virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Like rename, but fails (Cocoa 516) instead of replacing anything at `to`.
    virtual void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Copies a file or a folder tree to `to`, which must not exist (Cocoa 516).
    virtual void copy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Space of the file system holding `path` (statvfs).
    virtual VolumeSpace space(const std::filesystem::path& path) = 0;
    virtual void setPermissions(const std::filesystem::path& path, mode_t mode) = 0;
    virtual void setModificationDate(const std::filesystem::path& path, Date date) = 0;
    // True when this process may write the item (or create entries in the folder) at `path`.
    virtual bool isWritable(const std::filesystem::path& path) = 0;
    // The absolute path with links, "." and ".." resolved; the item must exist.
    virtual std::filesystem::path realPath(const std::filesystem::path& path) = 0;
};

} // namespace velnor
