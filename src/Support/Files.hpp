#pragma once

// File helpers with the guarantees the application relies on: whole-file replacement by atomic rename,
// moves that never overwrite, private folders, bounded reads.
//
// Failures throw velnor::Error. Where the platform has a Cocoa file error for the case the error is in
// NSCocoaErrorDomain with that code and the POSIX error as its underlying error: 260 (reading a file that
// does not exist), 4 (any other operation on a missing item), 257/513 (no permission to read/write),
// 516 (the destination exists), 640 (out of space), 263 (file too large to read). Everything else is in
// NSPOSIXErrorDomain with errno as the code.

#include "Support/Error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace velnor {

// What an operation was doing when it failed; chooses the Cocoa code family of its error.
enum class FileAction { read, write, other };

// The error thrown for `errnoValue` while doing `action` on `path`.
Error fileError(int errnoValue, FileAction action, const std::filesystem::path& path);

// True for the "no such file" errors of every domain: Cocoa 4 and 260, POSIX ENOENT, or an error whose
// underlying error is one of these.
bool isFileNotFound(const std::exception_ptr& error);
bool isFileNotFound(const Error& error);
// True for Cocoa 640 and POSIX ENOSPC/EDQUOT.
bool isOutOfSpace(const Error& error);

// Writes bytes to an open descriptor; the default is ::write. Tests substitute one that fails.
using WriteFunction = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// Owns an open file descriptor and closes it on scope exit.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) noexcept
        : fd_(fd) {}
    ~ScopedFd();
    ScopedFd(ScopedFd&& other) noexcept
        : fd_(other.release()) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept;
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    int get() const noexcept { return fd_; }
    // Gives up ownership without closing.
    int release() noexcept;
    // Closes now; 0, or the errno of close's own failure (a deferred write error on some file systems).
    int close() noexcept;

private:
    int fd_;
};

// Creates a new file for writing, exclusively and without following a link, with exactly `mode` (the
// umask does not narrow it). Fails with Cocoa 516 when anything exists at `path`; on any failure
// nothing is left at `path`.
ScopedFd createExclusiveFile(const std::filesystem::path& path, mode_t mode);

// Writes all of `bytes` to `fd` with `write` (::write when empty), retrying after a signal. Errors name
// `path`.
void writeAll(int fd, std::string_view bytes, const WriteFunction& write, const std::filesystem::path& path);

// Reads up to `size` bytes, retrying after a signal; 0 at the end of the file. Errors name `path`.
std::size_t readSome(int fd, char* data, std::size_t size, const std::filesystem::path& path);

// Replaces the file at `path` with `bytes`: writes a temporary file in the same folder (created
// exclusively, not following links, with `mode` from the start), flushes it to disk and renames it over
// `path`. On any failure before the rename the old file is untouched and the temporary file removed.
void atomicReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);
void atomicReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                   const WriteFunction& write);

// Removes the temporaries that replacements of `path` left behind when their process was killed midway
// (each a whole copy of some earlier content): the plain files in its folder named exactly as
// atomicReplace names them for `path`, and nothing else. Only for the file's owner, before it saves:
// a replacement under way at the same moment would lose its temporary. Returns how many went; a
// failure only leaves a temporary in place.
std::size_t removeStaleTemporaries(const std::filesystem::path& path);

// Creates a new file with `bytes`; fails with Cocoa 516 when anything exists at `path`. On failure
// nothing is left at `path`.
void createNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                   const WriteFunction& write = {});

// Renames `from` to `to` only when nothing exists at `to` (Cocoa 516 otherwise), atomically. Across
// file systems it fails with POSIX EXDEV.
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` and missing parents with `mode` (the umask does not narrow it); an existing folder is
// no error and keeps its mode.
void createDirectories(const std::filesystem::path& path, mode_t mode = 0755);
// Like createDirectories with 0700, and then sets the final folder to 0700 even when it existed.
void createOwnerOnlyDirectory(const std::filesystem::path& path);

// Copies a file, or a folder with its contents, to `to`, which must not exist yet (Cocoa 516). Symbolic
// links are copied as links; permission bits are kept. A failed copy leaves nothing at `to`.
void copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
              const WriteFunction& write = {});

// Reads a whole regular file. Throws Cocoa 263 when it is larger than `maxBytes`, POSIX EISDIR for a
// folder, and refuses pipes and sockets (POSIX EINVAL) so a read never waits for a writer.
inline constexpr std::size_t unlimitedRead = std::numeric_limits<std::size_t>::max();
std::string readFile(const std::filesystem::path& path, std::size_t maxBytes = unlimitedRead);

// The SHA-256 digest of a regular file's contents, read in chunks of a fixed size so that a large file
// never sits in memory whole. Refuses folders and pipes as readFile does.
std::array<std::uint8_t, 32> sha256OfFile(const std::filesystem::path& path);

// Flushes a folder's entries (a rename or a new file in it) to disk.
void fsyncDirectory(const std::filesystem::path& path);
// Flushes an item's contents to disk, then the folder that holds it, so that both the data and the name
// it has now survive a power cut.
void syncFile(const std::filesystem::path& path);

// The absolute path with every symbolic link, "." and ".." resolved; the item must exist.
std::filesystem::path realPath(const std::filesystem::path& path);

} // namespace velnor
