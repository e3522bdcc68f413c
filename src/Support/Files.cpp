/*
 * Reads, writes, copies and moves files through POSIX calls and turns their failures into errors
 * built from errno. New content passes through an exclusively created file, a write loop, a flush
 * and a close; a replacement then renames the file into place. Guard objects own descriptors and
 * half-made files, so an exception cleans up on its way out, and a guard is dismissed only once
 * its work has succeeded. Because errno is the channel between the steps, it is read or saved
 * before another system call can overwrite it.
 */
#include "Support/Files.hpp"

#include "Support/Crypto.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velnor {

namespace {

constexpr std::int64_t readNoPermission = 257;
constexpr std::int64_t readTooLarge = 263;
constexpr std::int64_t writeVolumeReadOnly = 642;

// A path that ends in "/" has no file name and is shown whole: "/a/b" gives "b", "/a/" gives
// "/a/".
std::string displayName(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    return name.empty() ? path.string() : name;
}

// The POSIX error goes in as the underlying error and carries the full path, while the description
// shows what the caller composed.
Error cocoaError(std::int64_t code, std::string description, int errnoValue,
                 const std::filesystem::path& path) {
    return Error(std::move(description), std::string(ErrorDomain::cocoa), code,
                 std::make_exception_ptr(posixError(errnoValue, "«" + path.string() + "»")), "NSError");
}

std::string_view actionText(FileAction action) {
    switch (action) {
    case FileAction::read:
        return "Не удалось прочитать";
    case FileAction::write:
        return "Не удалось записать";
    case FileAction::other:
        break;
    }
    return "Не удалось изменить";
}

// Removes a file on scope exit unless dismissed.
class RemoveOnFailure {
public:
    explicit RemoveOnFailure(std::filesystem::path path, bool recursive = false)
        : path_(std::move(path))
        , recursive_(recursive) {}
    // Failures are dropped, because this may run while another exception unwinds. It may also
    // change errno, which does no harm: the error being thrown has already taken its value.
    ~RemoveOnFailure() {
        if (path_.empty())
            return;
        std::error_code ignored;
        if (recursive_)
            std::filesystem::remove_all(path_, ignored);
        else
            ::unlink(path_.c_str());
    }
    // A copy would still remove the file after the other guard was dismissed.
    RemoveOnFailure(const RemoveOnFailure&) = delete;
    RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;
    void dismiss() { path_.clear(); }

private:
    std::filesystem::path path_;
    bool recursive_;
};

// Opens a new file with O_EXCL and gives it exactly `mode` (open() applied the umask, never more).
// -1 with errno set when either fails; a file it made is removed again then.
ScopedFd openExclusive(const std::filesystem::path& path, mode_t mode) {
    // O_EXCL fails with EEXIST when anything holds the name, even a dangling link, so an existing
    // file is never opened here.
    ScopedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    // Works on the descriptor, not the name. With mode 0666 and umask 022, open leaves 0644 and
    // this restores 0666.
    if (file.get() >= 0 && ::fchmod(file.get(), mode) != 0) {
        // close and unlink may overwrite errno, which the caller reads as the reason.
        const int error = errno;
        file.close();
        ::unlink(path.c_str());
        errno = error;
        return ScopedFd();
    }
    return file;
}

// Writes `bytes` to a file just created, flushes them to disk and closes it. Errors name `path`.
void fillNewFile(ScopedFd& file, std::string_view bytes, const WriteFunction& write,
                 const std::filesystem::path& path) {
    writeAll(file.get(), bytes, write, path);
    // The flush has to precede a caller's rename; otherwise a power cut could leave the final name
    // on content that never reached the disk.
    if (::fsync(file.get()) != 0)
        throw fileError(errno, FileAction::write, path);
    // Closed by hand because close can report a write error that was put off, and the destructor
    // would ignore it.
    if (const int error = file.close())
        throw fileError(error, FileAction::write, path);
}

// Checks a descriptor just opened with O_NONBLOCK for reading and makes it blocking again: folders
// (EISDIR), pipes and sockets (EINVAL) are refused, so that no read waits for a writer.
struct stat readableStatus(const ScopedFd& file, const std::filesystem::path& path) {
    // Also reports the caller's failed open, so nothing may touch errno between that open and this
    // call.
    if (file.get() < 0)
        throw fileError(errno, FileAction::read, path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        throw fileError(errno, FileAction::read, path);
    if (S_ISDIR(st.st_mode))
        throw fileError(EISDIR, FileAction::read, path);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        throw fileError(EINVAL, FileAction::read, path);
    // Clears one flag and keeps the others. A failure is let pass, as regular files take no notice
    // of O_NONBLOCK.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return st;
}

std::string temporarySuffix() {
    std::array<unsigned char, 8> random{};
    // GRND_NONBLOCK makes the call fail instead of wait while the system's random pool is not
    // ready; process id, counter and clock then stand in.
    if (::getrandom(random.data(), random.size(), GRND_NONBLOCK) != static_cast<ssize_t>(random.size())) {
        // The name only has to be unlikely to exist already: O_EXCL settles any clash.
        static std::atomic<std::uint64_t> counter{0};
        // The counter tells apart calls of one process that read the same clock value.
        const std::uint64_t mixed =
            (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (std::size_t i = 0; i < random.size(); ++i)
            random[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string suffix;
    // High half first, so 0x3F gives "3f"; eight bytes give the 16 digits that isTemporarySuffix
    // insists on.
    for (unsigned char byte : random) {
        suffix += hex[byte >> 4];
        suffix += hex[byte & 0xF];
    }
    return suffix;
}

// Hex digits of temporarySuffix.
constexpr std::size_t temporarySuffixLength = 16;
// Kept short enough that the prefix and suffix never push a temporary's name past the file system's
// limit; a longer name is cut, so its temporaries are no longer its own alone.
constexpr std::size_t longestTemporaryBase = 200;

// What the temporaries of a replacement of the file named `base` begin with.
std::string temporaryStem(const std::string& base) {
    // "a.txt" gives ".a.txt.tmp-". The longest full name is 1 + 200 + 5 + 16 = 222 bytes, below
    // the usual limit of 255.
    return "." + base.substr(0, longestTemporaryBase) + ".tmp-";
}

// Length and digits must both fit, so a user's ".a.txt.tmp-notes" is not taken for a temporary.
bool isTemporarySuffix(std::string_view text) {
    return text.size() == temporarySuffixLength &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A bare "a.txt" has no parent, and opening an empty path would fail, so "." stands for the
// current directory.
std::filesystem::path folderOf(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

void copyRegularFile(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode,
                     const WriteFunction& write) {
    ScopedFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (source.get() < 0)
        throw fileError(errno, FileAction::read, from);
    ScopedFd target = createExclusiveFile(to, mode);
    // Set up only after the file was created here: when the name was taken, the line above throws
    // and the existing file stays.
    RemoveOnFailure cleanup(to);
    std::vector<char> buffer(1 << 20);
    while (const std::size_t count = readSome(source.get(), buffer.data(), buffer.size(), from))
        writeAll(target.get(), std::string_view(buffer.data(), count), write, to);
    // Unlike fillNewFile, this leaves flushing to the system, so returning means copied, not yet
    // on disk.
    if (const int error = target.close())
        throw fileError(error, FileAction::write, to);
    cleanup.dismiss();
}

void copyTree(const std::filesystem::path& from, const std::filesystem::path& to,
              const WriteFunction& write) {
    struct stat st {};
    // lstat reports a link as a link, so it is copied as such and not followed into the folder it
    // points to.
    if (::lstat(from.c_str(), &st) != 0)
        throw fileError(errno, FileAction::read, from);
    // Drops the file type bits: 0100644 becomes 0644.
    const mode_t mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
        copyRegularFile(from, to, mode, write);
    } else if (S_ISLNK(st.st_mode)) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(from, error);
        if (error)
            throw fileError(error.value(), FileAction::read, from);
        // Needs no guard: it is the last step, and a failed symlink creates nothing.
        if (::symlink(target.c_str(), to.c_str()) != 0)
            throw fileError(errno, FileAction::write, to);
    } else if (S_ISDIR(st.st_mode)) {
        // Owner-only while it fills, so nothing half-copied is readable by others; final mode at the end.
        if (::mkdir(to.c_str(), 0700) != 0)
            throw fileError(errno, FileAction::write, to);
        // Recursive, so a failure deep in the tree also takes away the children already copied. It
        // comes after mkdir so that a folder which was there before is never removed.
        RemoveOnFailure cleanup(to, true);
        // A umask such as 0277 would have cut mkdir's 0700 to 0500, and nothing could then be
        // created inside.
        if (::chmod(to.c_str(), 0700) != 0)
            throw fileError(errno, FileAction::write, to);
        std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(from.c_str()), ::closedir);
        if (!folder)
            throw fileError(errno, FileAction::read, from);
        std::vector<std::string> names;
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // must start at zero.
        errno = 0;
        while (const dirent* entry = ::readdir(folder.get())) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        if (errno != 0)
            throw fileError(errno, FileAction::read, from);
        for (const std::string& name : names)
            copyTree(from / name, to / name, write);
        // Set last, since a source folder with mode 0500 would otherwise refuse its own children.
        if (::chmod(to.c_str(), mode) != 0)
            throw fileError(errno, FileAction::write, to);
        cleanup.dismiss();
    } else {
        // A device, pipe or socket ends the whole copy, and the guards of the enclosing folders
        // remove what was made so far.
        throw fileError(EINVAL, FileAction::read, from);
    }
}

// stat follows links, so a link to a folder counts as a folder. createDirectories relies on this
// for paths that lead through links.
bool isDirectory(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

ScopedFd::~ScopedFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
    // Without this test, self-assignment would close the descriptor and then keep its dead number.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int ScopedFd::release() noexcept {
    return std::exchange(fd_, -1);
}

int ScopedFd::close() noexcept {
    if (fd_ < 0)
        return 0;
    // The field becomes -1 before the call, so even a failed close is not repeated by the
    // destructor. By then the number may already belong to a file opened by another thread.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
}

ScopedFd createExclusiveFile(const std::filesystem::path& path, mode_t mode) {
    // On failure this holds -1 and makes no system call, so errno still has the reason from
    // openExclusive.
    ScopedFd file = openExclusive(path, mode);
    if (file.get() < 0)
        throw fileError(errno, FileAction::write, path);
    return file;
}

void writeAll(int fd, std::string_view bytes, const WriteFunction& write, const std::filesystem::path& path) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // A write may take less than it was given: 10 bytes taken as 6 and then 4 need two rounds.
        // Empty input makes no call at all.
        const ssize_t written = write ? write(fd, data, left) : ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw fileError(errno, FileAction::write, path);
        }
        // Zero without an error would repeat forever, so it counts as an input/output error.
        if (written == 0)
            throw fileError(EIO, FileAction::write, path);
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::size_t readSome(int fd, char* data, std::size_t size, const std::filesystem::path& path) {
    for (;;) {
        const ssize_t count = ::read(fd, data, size);
        // A short count does not mean the end; callers loop until they get 0.
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            throw fileError(errno, FileAction::read, path);
    }
}

// Chooses by errno first and by action second. A case that breaks out has no Cocoa code for that
// action and ends in the plain POSIX error, whose text names the full path instead of just the
// file name.
Error fileError(int errnoValue, FileAction action, const std::filesystem::path& path) {
    const std::string name = displayName(path);
    switch (errnoValue) {
    case ENOENT:
        if (action == FileAction::read)
            return cocoaError(CocoaFileError::readNoSuchFile,
                              "Не удалось открыть файл «" + name + "», так как такого файла нет.", errnoValue,
                              path);
        return cocoaError(CocoaFileError::noSuchFile, "Файл «" + name + "» не существует.", errnoValue, path);
    case EACCES:
    case EPERM:
        if (action == FileAction::read)
            return cocoaError(readNoPermission,
                              "Не удалось открыть файл «" + name +
                                  "», так как у Вас нет разрешения на его просмотр.",
                              errnoValue, path);
        return cocoaError(CocoaFileError::fileWriteNoPermission,
                          "Не удалось сохранить файл «" + name + "», так как у Вас нет разрешения.",
                          errnoValue, path);
    case ENOSPC:
    case EDQUOT:
        return cocoaError(CocoaFileError::writeOutOfSpace,
                          "Не удалось сохранить файл «" + name + "», так как недостаточно места.", errnoValue,
                          path);
    case EEXIST:
        if (action == FileAction::read)
            break;
        // Covers `other` as well as `write`, which is how moveNoReplace reports a taken name.
        return cocoaError(CocoaFileError::fileWriteFileExists,
                          "Не удалось сохранить «" + name +
                              "», так как объект с таким же именем уже существует.",
                          errnoValue, path);
    case EROFS:
        if (action == FileAction::read)
            break;
        return cocoaError(writeVolumeReadOnly,
                          "Не удалось сохранить файл «" + name + "», так как том доступен только для чтения.",
                          errnoValue, path);
    case EFBIG:
        // readFile raises EFBIG itself when its limit is passed; from other actions it stays a
        // POSIX error.
        if (action != FileAction::read)
            break;
        return cocoaError(readTooLarge, "Не удалось открыть файл «" + name + "», так как он слишком велик.",
                          errnoValue, path);
    default:
        break;
    }
    return posixError(errnoValue, std::string(actionText(action)) + " «" + path.string() + "»");
}

bool isFileNotFound(const Error& error) {
    if (error.domain() == ErrorDomain::cocoa &&
        (error.code() == CocoaFileError::noSuchFile || error.code() == CocoaFileError::readNoSuchFile))
        return true;
    if (error.domain() == ErrorDomain::posix && error.code() == ENOENT)
        return true;
    // Goes down the chain through the other overload, which calls back here, until a match is
    // found or no underlying error is left.
    return error.underlying() && isFileNotFound(error.underlying());
}

bool isFileNotFound(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        // An exception_ptr can only be examined by throwing it again.
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return isFileNotFound(e);
    } catch (...) {
        return false;
    }
}

// Judges the error itself and, unlike isFileNotFound, does not look at underlying ones.
bool isOutOfSpace(const Error& error) {
    return (error.domain() == ErrorDomain::cocoa && error.code() == CocoaFileError::writeOutOfSpace) ||
           (error.domain() == ErrorDomain::posix && (error.code() == ENOSPC || error.code() == EDQUOT));
}

void atomicReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    atomicReplace(path, bytes, mode, WriteFunction{});
}

void atomicReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                   const WriteFunction& write) {
    const std::string base = path.filename().string();
    // These names, and a path ending in "/", stand for a folder, so they are refused before
    // anything is created.
    if (base.empty() || base == "." || base == "..")
        throw fileError(EISDIR, FileAction::write, path);
    const std::filesystem::path folder = folderOf(path);
    const std::string stem = temporaryStem(base);

    std::filesystem::path temporary;
    ScopedFd file;
    for (int attempt = 0;; ++attempt) {
        // Being in the same folder keeps the temporary on the same file system, which rename
        // requires.
        temporary = folder / (stem + temporarySuffix());
        file = openExclusive(temporary, mode);
        if (file.get() >= 0)
            break;
        const int error = errno;
        // Only a name clash is retried, with a fresh suffix each time: attempts 0 to 100 make 101
        // tries. The error names the real target, since the temporary's name would tell the caller
        // nothing.
        if (error != EEXIST || attempt >= 100)
            throw fileError(error, FileAction::write, path);
    }
    RemoveOnFailure cleanup(temporary);
    fillNewFile(file, bytes, write, path);
    // Readers see either the whole old content or the whole new one. If `path` is a symbolic link,
    // the link itself is replaced and its target stays as it was.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        throw fileError(errno, FileAction::write, path);
    cleanup.dismiss();
    // The new content is in place; making the rename itself durable is best effort.
    try {
        // An error that got out from here would make the caller believe the old content is still
        // in place.
        fsyncDirectory(folder);
    } catch (const Error&) {
    }
}

std::size_t removeStaleTemporaries(const std::filesystem::path& path) {
    const std::string base = path.filename().string();
    // Names over 200 bytes share their cut stem with others that begin alike, so their temporaries
    // cannot be told apart and are left alone.
    if (base.empty() || base == "." || base == ".." || base.size() > longestTemporaryBase)
        return 0;
    const std::filesystem::path folder = folderOf(path);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing)
        return 0;
    const std::string stem = temporaryStem(base);
    // Collected first and removed afterwards, so the folder does not change under readdir.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        // The prefix test comes first and guarantees that substr starts within the name.
        if (name.starts_with(stem) && isTemporarySuffix(name.substr(stem.size())))
            stale.emplace_back(name);
    }
    std::size_t removed = 0;
    for (const std::string& name : stale) {
        const std::filesystem::path temporary = folder / name;
        // Only a plain file of that name; a link or a folder there is not one of ours.
        struct stat st {};
        if (::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(temporary.c_str()) == 0)
            ++removed;
    }
    return removed;
}

void createNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                   const WriteFunction& write) {
    ScopedFd file = createExclusiveFile(path, mode);
    RemoveOnFailure cleanup(path);
    // The file is filled under its final name, so others can see it while it is incomplete;
    // atomicReplace avoids that with its temporary.
    fillNewFile(file, bytes, write, path);
    cleanup.dismiss();
}

void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The kernel checks and renames in one step. Testing for `to` beforehand would let another
    // process take the name in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    const int error = errno;
    if (error == EEXIST)
        throw fileError(EEXIST, FileAction::other, to);
    // EINVAL can mean that the file system lacks the flag, ENOSYS that the kernel lacks the call;
    // both lead to the fallback below.
    if (error != EINVAL && error != ENOSYS)
        throw fileError(error, FileAction::other, from);
    // A file system without RENAME_NOREPLACE: a hard link is just as exclusive, for anything but a folder.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        throw fileError(errno, FileAction::other, from);
    // Folders cannot be hard-linked, so the rename's own error is reported. EINVAL may also come
    // from moving a folder into itself.
    if (S_ISDIR(st.st_mode))
        throw fileError(error, FileAction::other, from);
    if (::link(from.c_str(), to.c_str()) != 0) {
        const int linkError = errno;
        // A taken name is the destination's problem; other failures name the source.
        throw fileError(linkError, FileAction::other, linkError == EEXIST ? to : from);
    }
    if (::unlink(from.c_str()) != 0) {
        // The source could not be removed, so the new name is withdrawn again; otherwise the item
        // would remain under both names.
        const int unlinkError = errno;
        ::unlink(to.c_str());
        throw fileError(unlinkError, FileAction::other, from);
    }
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path prefix;
    for (const std::filesystem::path& part : path) {
        prefix /= part;
        // These parts create nothing but have already joined the prefix, so "a/../b" makes "a" and
        // then "a/../b". A trailing "/" gives the empty part.
        if (part.empty() || part == "." || part == ".." || part == prefix.root_path())
            continue;
        // Tried without looking first: a folder that another process makes in the meantime shows
        // up as EEXIST and is accepted below.
        if (::mkdir(prefix.c_str(), mode) == 0) {
            // mkdir applied the umask; a folder we create gets exactly `mode`.
            if (::chmod(prefix.c_str(), mode) != 0)
                throw fileError(errno, FileAction::write, prefix);
            continue;
        }
        const int error = errno;
        if (error != EEXIST)
            throw fileError(error, FileAction::write, prefix);
        if (!isDirectory(prefix))
            throw fileError(ENOTDIR, FileAction::write, prefix);
    }
}

void createOwnerOnlyDirectory(const std::filesystem::path& path) {
    // Missing parents get 0700 too; existing ones keep their mode.
    createDirectories(path, 0700);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw fileError(errno, FileAction::write, path);
    // chmod is skipped when the mode is already right, since it fails on a folder the process does
    // not own even if nothing would change.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        throw fileError(errno, FileAction::write, path);
}

void copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
              const WriteFunction& write) {
    struct stat st {};
    // lstat also notices a dangling link at `to`. This is the early refusal; if the name is taken
    // later, the exclusive calls in copyTree fail with EEXIST.
    if (::lstat(to.c_str(), &st) == 0)
        throw fileError(EEXIST, FileAction::write, to);
    copyTree(from, to, write);
}

std::string readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // Non-blocking open so that a pipe cannot hold the caller until some writer appears.
    ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const struct stat st = readableStatus(file, path);
    // Refuses an oversized file before reading any of it; only for a regular file is the size a
    // usable figure.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > maxBytes)
        throw fileError(EFBIG, FileAction::read, path);

    std::string content;
    // Merely saves regrowth. Files under /proc report size 0 yet have content, so the loop below
    // reads until the end regardless.
    if (S_ISREG(st.st_mode))
        content.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 64 * 1024> buffer{};
    // The content never exceeds `maxBytes`, so the subtraction cannot wrap: with a limit of 10 and
    // 8 bytes held, a chunk of 3 is more than the 2 left and is refused. Adding the sizes instead
    // could overflow near the largest limit.
    while (const std::size_t count = readSome(file.get(), buffer.data(), buffer.size(), path)) {
        // The file may have grown since fstat.
        if (count > maxBytes - content.size())
            throw fileError(EFBIG, FileAction::read, path);
        content.append(buffer.data(), count);
    }
    return content;
}

std::array<std::uint8_t, 32> sha256OfFile(const std::filesystem::path& path) {
    ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Called for its checks and for the return to blocking reads; the status itself is not needed.
    readableStatus(file, path);
    crypto::Sha256Hasher hasher;
    std::vector<char> buffer(1024 * 1024);
    while (const std::size_t count = readSome(file.get(), buffer.data(), buffer.size(), path))
        hasher.update(std::string_view(buffer.data(), count));
    return hasher.finish();
}

void fsyncDirectory(const std::filesystem::path& path) {
    // A folder cannot be opened for writing, and fsync accepts a read-only descriptor. O_DIRECTORY
    // turns other items away with ENOTDIR.
    ScopedFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        throw fileError(errno, FileAction::other, path);
    if (::fsync(folder.get()) != 0)
        throw fileError(errno, FileAction::other, path);
}

void syncFile(const std::filesystem::path& path) {
    // Non-blocking so that a pipe put in the file's place cannot hold the caller.
    ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        throw fileError(errno, FileAction::write, path);
    if (::fsync(file.get()) != 0)
        throw fileError(errno, FileAction::write, path);
    if (const int error = file.close())
        throw fileError(error, FileAction::write, path);
    // Contents first, name second: the other way round, a power cut could keep the name and lose
    // the data.
    fsyncDirectory(folderOf(path));
}

std::filesystem::path realPath(const std::filesystem::path& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
    // deleter.
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (!resolved)
        throw fileError(errno, FileAction::read, path);
    return std::filesystem::path(resolved.get());
}

} // namespace velnor
