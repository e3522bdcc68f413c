/*
 * Keeps one token per key on disk and treats whatever it finds there with suspicion. The path is
 * derived from the key alone, so load, presence, save and remove meet at the same name without an
 * index. A save checks the token, prepares the folder, clears old leftovers, and only then builds
 * a temporary file that replaces the real one by rename. Reading reports trouble through its
 * result, while saving and removing throw FileDeviceTokenStoreError. The object itself holds only
 * settings; the shared state is the folder.
 */
#include "Services/Tokens/FileDeviceTokenStore.hpp"

#include "Services/Log/VelLog.hpp"
#include "Support/Clock.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view errorDomain = "Velnor.FileDeviceTokenStoreError";
// Used for the token file's name, the temporary file's name and the clean-up filter. Changing it
// makes token files already on disk unfindable.
constexpr std::string_view filePrefix = "device-token-";
constexpr std::string_view tempSuffix = ".tmp";
// The status of `unavailable` for a file we will not read, and for a read that failed.
constexpr std::int32_t untrustedStatus = 1;
constexpr std::int32_t readFailedStatus = 5;
// Linux keeps no backup flag of its own; this is the freedesktop.org attribute backup tools read.
constexpr const char* backupAttribute = "user.xdg.robots.backup";

// Each kind uses only the arguments that concern it: writeFailed with step "rename" and code 28
// ends in "(rename, код 28)". invalidToken leaves the switch for the last return, which also gives
// the function a result on every path.
std::string describeError(FileDeviceTokenStoreError::Kind kind, const std::string& reason,
                          const std::string& step, std::int32_t code) {
    switch (kind) {
    case FileDeviceTokenStoreError::Kind::directoryUnusable:
        return "Не удалось записать токен в файл: папка приложения недоступна (" + reason + ")";
    case FileDeviceTokenStoreError::Kind::writeFailed:
        return "Не удалось записать токен в файл (" + step + ", код " + std::to_string(code) + ")";
    case FileDeviceTokenStoreError::Kind::deleteFailed:
        return "Не удалось удалить файл токена (код " + std::to_string(code) + ")";
    case FileDeviceTokenStoreError::Kind::invalidToken:
        break;
    }
    return "Не удалось записать токен в файл: значение не похоже на токен";
}

// Drops the file type bits and prints the rest without a leading zero, so 0100644 becomes "644".
// Three digits at most, which the buffer holds easily.
std::string octal(mode_t bits) {
    std::array<char, 8> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), bits & 0777u, 8);
    return std::string(buffer.data(), end);
}

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as Date's own
// resolution allows.
Date modificationDate(const struct stat& info) {
    auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return Date(std::chrono::duration_cast<Date::duration>(since));
}

void logUnreadable(std::string_view step, int error) {
    VelLog::error(VelLog::Category::auth, "tokenFileUnreadable",
                  {{"step", std::string(step)}, {"errno", std::to_string(error)}});
}

void logUnusable(std::string_view reason) {
    VelLog::warn(VelLog::Category::auth, "tokenFileUnusable", {{"reason", std::string(reason)}});
}

} // namespace

// The base class is initialised before the members, so describeError reads reason and step before
// they are moved from.
FileDeviceTokenStoreError::FileDeviceTokenStoreError(Kind kind, std::string reason, std::string step,
                                                     std::int32_t code)
    : Error(describeError(kind, reason, step, code), std::string(errorDomain),
            static_cast<std::int64_t>(kind), nullptr, "FileDeviceTokenStoreError")
    , kind_(kind)
    , reason_(std::move(reason))
    , step_(std::move(step))
    , posixCode_(code) {}

FileDeviceTokenStoreError FileDeviceTokenStoreError::directoryUnusable(std::string reason) {
    return FileDeviceTokenStoreError(Kind::directoryUnusable, std::move(reason), {}, 0);
}

FileDeviceTokenStoreError FileDeviceTokenStoreError::writeFailed(std::string step, std::int32_t code) {
    return FileDeviceTokenStoreError(Kind::writeFailed, {}, std::move(step), code);
}

FileDeviceTokenStoreError FileDeviceTokenStoreError::deleteFailed(std::int32_t code) {
    return FileDeviceTokenStoreError(Kind::deleteFailed, {}, {}, code);
}

FileDeviceTokenStoreError FileDeviceTokenStoreError::invalidToken() {
    return FileDeviceTokenStoreError(Kind::invalidToken, {}, {}, 0);
}

// The clock is kept as a pointer and not owned, so it must outlive the store.
FileDeviceTokenStore::FileDeviceTokenStore(fs::path directory, std::uint32_t ownerUID, Clock& clock,
                                           AfterCreatingTemp afterCreatingTemp)
    : directory_(std::move(directory))
    , ownerUID_(ownerUID)
    , clock_(&clock)
    , afterCreatingTemp_(std::move(afterCreatingTemp)) {}

// Hashing gives a name of fixed length that is valid in a path whatever characters the key holds,
// and keeps the key itself out of the folder listing.
std::string FileDeviceTokenStore::hash(std::string_view key) {
    auto digest = crypto::sha256(key);
    return crypto::hexEncode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string FileDeviceTokenStore::fileName(std::string_view key) {
    return std::string(filePrefix) + hash(key);
}

fs::path FileDeviceTokenStore::fileURL(std::string_view key) const {
    return directory_ / fileName(key);
}

bool FileDeviceTokenStore::isPlausibleToken(std::string_view value) {
    // 4096 bytes pass and 4097 do not; the length tests come first, so an oversized value is never
    // scanned.
    if (value.empty() || value.size() > maxTokenBytes || !text::isValidUtf8(value))
        return false;
    return !text::containsAny(value, text::CharacterSet::separators) &&
           !text::containsAny(value, text::CharacterSet::controlCharacters);
}

KeychainLoadResult FileDeviceTokenStore::load(std::string_view key) {
    const fs::path path = fileURL(key);
    // O_NOFOLLOW: a link in the file's place fails with ELOOP instead of being followed. O_NONBLOCK
    // keeps a FIFO planted there from blocking the open; it is refused below as not a regular file.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // errno is copied at once because the logging that follows may overwrite it.
        int error = errno;
        // Both codes mean that nothing exists at this path. The distinction matters to
        // MigratingDeviceTokenStore, which falls back to its other store on notFound but stops on
        // unavailable.
        if (error == ENOENT || error == ENOTDIR)
            return KeychainLoadResult::notFound();
        logUnreadable("open", error);
        return KeychainLoadResult::unavailable(error);
    }

    struct stat info {};
    // The checks go through the open descriptor, not the path, so they describe the very file that
    // is read below even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) {
        int error = errno;
        logUnreadable("fstat", error);
        return KeychainLoadResult::unavailable(error);
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ownerUID_) {
        VelLog::error(VelLog::Category::auth, "tokenFileUntrusted",
                      {{"reason", S_ISREG(info.st_mode) ? "foreignOwner" : "notRegularFile"}});
        return KeychainLoadResult::unavailable(untrustedStatus);
    }
    // The mask covers the owner's execute bit and all group and other bits: 0644 leaves 044 and is
    // tightened, while 0600 and 0400 leave 0 and stay as they are.
    if ((info.st_mode & 0177) != 0) {
        if (::fchmod(fd.get(), 0600) != 0) {
            int error = errno;
            logUnreadable("fchmod", error);
            return KeychainLoadResult::unavailable(error);
        }
        // info was filled before the fchmod, so it still holds the old mode.
        VelLog::warn(VelLog::Category::auth, "tokenFilePermissionsTightened", {{"was", octal(info.st_mode)}});
    }
    // The limit applies to the raw file, before trimming: a token of 4096 bytes followed by a line
    // end makes 4097 and is refused here.
    if (info.st_size > static_cast<off_t>(maxTokenBytes)) {
        logUnusable("tooLarge");
        return KeychainLoadResult::notFound();
    }

    // One byte more than a token may have, so a file that grew since fstat is still caught.
    std::string bytes(maxTokenBytes + 1, '\0');
    std::size_t filled = 0;
    // read may deliver less than asked for, so the loop goes on until end of file or a full
    // buffer. After EINTR it repeats with filled unchanged.
    while (filled < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // The record carries the real errno; the caller gets the fixed status instead.
            int error = errno;
            VelLog::error(
                VelLog::Category::auth, "tokenFileUnreadable",
                {{"step", "read"}, {"error", VelLog::describe(fileError(error, FileAction::read, path))}});
            return KeychainLoadResult::unavailable(readFailedStatus);
        }
    }
    bytes.resize(filled);

    // isPlausibleToken would reject such bytes too; testing them here gives the log its own
    // reason, "notText".
    if (!text::isValidUtf8(bytes)) {
        logUnusable("notText");
        return KeychainLoadResult::notFound();
    }
    // Only the ends are trimmed. A separator inside the token stays and makes it "malformed",
    // while a file of nothing but separators trims to "empty".
    std::string token = text::trimmed(bytes, text::CharacterSet::separators);
    if (isPlausibleToken(token))
        return KeychainLoadResult::found(std::move(token));
    logUnusable(token.empty() ? "empty" : "malformed");
    return KeychainLoadResult::notFound();
}

// Owner, mode and content are not looked at, so present is no promise that load finds a token: an
// empty file is present here and notFound there.
KeychainPresence FileDeviceTokenStore::presence(std::string_view key) {
    struct stat info {};
    if (::lstat(fileURL(key).c_str(), &info) != 0) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return KeychainPresence::absent();
        return KeychainPresence::unavailable(error);
    }
    return S_ISREG(info.st_mode) ? KeychainPresence::present()
                                 : KeychainPresence::unavailable(untrustedStatus);
}

void FileDeviceTokenStore::save(std::string_view key, std::string_view value) {
    // Rejected before the disk is touched, so a bad value leaves the stored token as it was.
    if (!isPlausibleToken(value))
        throw FileDeviceTokenStoreError::invalidToken();
    prepareDirectory();
    removeStaleTempFiles();

    // The temporary file sits in the same folder because rename cannot cross file systems. Its
    // name starts and ends the way removeStaleTempFiles expects, so one left by a crash is cleared
    // by a later save or remove.
    const fs::path temp =
        directory_ / ("." + fileName(key) + "." + Uuid::random().toString() + std::string(tempSuffix));
    // O_EXCL refuses a name that already exists, and the mode is given at creation so the file is
    // never open to others, not even while empty.
    ScopedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        throw FileDeviceTokenStoreError::writeFailed("create", errno);

    // From here on a failure leaves no temporary file behind.
    try {
        // The hook runs inside the try, so an exception from it also removes the temporary file.
        if (afterCreatingTemp_)
            afterCreatingTemp_(temp);
        writeAll(value, fd.get());
    } catch (...) {
        fd.close();
        ::unlink(temp.c_str());
        throw;
    }
    // Linux has no F_FULLFSYNC; fsync is its fallback there, and its result does not decide the save.
    (void)::fsync(fd.get());
    // close can report a write error that write itself did not, so the file is not moved into
    // place until it has succeeded.
    if (const int error = fd.close()) {
        ::unlink(temp.c_str());
        throw FileDeviceTokenStoreError::writeFailed("close", error);
    }
    // Done before the rename, so the attribute is already set, where the file system allows it,
    // when the file takes its final name.
    excludeFromBackup(temp);
    // rename swaps the name in one step: a reader opens either the old file or the complete new
    // one. A link in the target's place is replaced, not followed.
    if (::rename(temp.c_str(), fileURL(key).c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        throw FileDeviceTokenStoreError::writeFailed("rename", error);
    }
    syncDirectory();
}

void FileDeviceTokenStore::remove(std::string_view key) {
    if (::unlink(fileURL(key).c_str()) != 0) {
        int error = errno;
        if (error != ENOENT)
            throw FileDeviceTokenStoreError::deleteFailed(error);
    }
    removeStaleTempFiles();
}

// stat follows links, so a linked folder is judged by its target. Only ENOENT leads to creating
// the folder; other errors end the save.
void FileDeviceTokenStore::prepareDirectory() const {
    struct stat info {};
    if (::stat(directory_.c_str(), &info) != 0) {
        int error = errno;
        if (error != ENOENT)
            throw FileDeviceTokenStoreError::directoryUnusable("код " + std::to_string(error));
        try {
            createDirectories(directory_, 0700);
        } catch (const std::exception&) {
            throw FileDeviceTokenStoreError::directoryUnusable("не создаётся");
        }
        return;
    }
    if (!S_ISDIR(info.st_mode))
        throw FileDeviceTokenStoreError::directoryUnusable("не папка");
    if (info.st_uid != ownerUID_)
        throw FileDeviceTokenStoreError::directoryUnusable("чужая папка");
    // 0755 leaves 055 and is tightened, 0700 leaves 0. A failed chmod is only logged and the save
    // goes on, since the token file has its own 0600.
    if ((info.st_mode & 077) != 0) {
        if (::chmod(directory_.c_str(), 0700) == 0)
            VelLog::warn(VelLog::Category::auth, "tokenDirectoryTightened", {{"was", octal(info.st_mode)}});
        else
            VelLog::warn(VelLog::Category::auth, "tokenDirectoryNotTightened",
                         {{"errno", std::to_string(errno)}});
    }
}

// A best-effort sweep over the leftovers of all keys, not just the current one. Errors end it or
// skip an entry, and never fail the save or remove that called it.
void FileDeviceTokenStore::removeStaleTempFiles() const {
    const Date now = clock_->now();
    std::error_code ec;
    fs::directory_iterator it(directory_, ec);
    if (ec)
        return;
    const std::string prefix = "." + std::string(filePrefix);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return;
        const fs::path& path = it->path();
        std::string name = path.filename().string();
        // Token files have no leading dot, so they can never match.
        if (!name.starts_with(prefix) || !name.ends_with(tempSuffix))
            continue;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ownerUID_)
            continue;
        // The age is cut to whole seconds: 59.9 s counts as 59 and the file stays, 60 s removes
        // it. A modification time in the future gives a negative age, so that file stays too.
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modificationDate(info)).count();
        if (age >= staleTempSeconds)
            (void)::unlink(path.c_str());
    }
}

// The value is written as five bytes without a terminating zero. Not every file system supports
// user attributes, so a failure is logged and the token is saved all the same.
void FileDeviceTokenStore::excludeFromBackup(const fs::path& file) const {
    static constexpr std::string_view excluded = "false";
    if (::setxattr(file.c_str(), backupAttribute, excluded.data(), excluded.size(), 0) != 0) {
        int error = errno;
        VelLog::warn(VelLog::Category::auth, "tokenFileBackupExclusionFailed",
                     {{"error", VelLog::describe(posixError(error, "setxattr"))}});
    }
}

// fsync on the folder makes the rename itself durable, not just the file's bytes. The new file is
// already in place by now, so a failure here is not reported.
void FileDeviceTokenStore::syncDirectory() const {
    int fd = ::open(directory_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

// write may take only part of the data: if 60 of 100 bytes go out, the next call starts at offset
// 60 with 40 left. EINTR repeats the same call.
void FileDeviceTokenStore::writeAll(std::string_view bytes, int fd) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0)
            written += static_cast<std::size_t>(n);
        else if (n == 0)
            throw FileDeviceTokenStoreError::writeFailed("write", EIO); // no progress: never spin
        else if (errno != EINTR)
            throw FileDeviceTokenStoreError::writeFailed("write", errno);
    }
}

} // namespace velnor
