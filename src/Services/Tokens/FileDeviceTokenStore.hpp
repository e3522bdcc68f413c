#pragma once

#include "Services/Tokens/DeviceTokenStoring.hpp"
#include "Support/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velnor {

class Clock;

// A failed token-file write or delete. Domain "Velnor.FileDeviceTokenStoreError", code the kind's index.
class FileDeviceTokenStoreError : public Error {
public:
    enum class Kind { directoryUnusable, writeFailed, deleteFailed, invalidToken };

    // The folder cannot take the file; `reason` is "не создаётся", "код <errno>", "не папка" or
    // "чужая папка".
    static FileDeviceTokenStoreError directoryUnusable(std::string reason);
    // `step` is "create", "write", "close" or "rename"; `code` is errno.
    static FileDeviceTokenStoreError writeFailed(std::string step, std::int32_t code);
    static FileDeviceTokenStoreError deleteFailed(std::int32_t code);
    static FileDeviceTokenStoreError invalidToken();

    Kind kind() const noexcept { return kind_; }
    const std::string& reason() const noexcept { return reason_; } // directoryUnusable
    const std::string& step() const noexcept { return step_; }     // writeFailed
    std::int32_t posixCode() const noexcept { return posixCode_; } // writeFailed, deleteFailed
    bool operator==(const FileDeviceTokenStoreError& other) const noexcept {
        return kind_ == other.kind_ && reason_ == other.reason_ && step_ == other.step_ &&
               posixCode_ == other.posixCode_;
    }

private:
    FileDeviceTokenStoreError(Kind kind, std::string reason, std::string step, std::int32_t code);

    Kind kind_;
    std::string reason_;
    std::string step_;
    std::int32_t posixCode_;
};

// One token per key in a small file of its own in `directory`:
//   device-token-<16 hex digits>                       the token's UTF-8 bytes, 0600, no line end
//   .device-token-<16 hex digits>.<UUID>.tmp           a save in progress (removed once 60 s old)
// The folder is kept at 0700. A file that is a link, not a regular file, or owned by anyone but
// `ownerUID` is never read; a folder owned by anyone else is never written. A save writes a temporary
// file, flushes it, renames it over the token file and syncs the folder, so the old token survives
// every failed save. For this store the status of `unavailable` is errno, 1 for a file that is not a
// regular file or has a foreign owner, or 5 for a failed read.
//
// Records go to VelLog under the category auth and never contain the token. Calls block on the disk;
// the store takes no locks, so callers serialise them (TokenIO).
class FileDeviceTokenStore final : public DeviceTokenStoring {
public:
    // Called with the temporary file's path right after it was created, before anything is written.
    using AfterCreatingTemp = std::function<void(const std::filesystem::path&)>;

    static constexpr std::size_t maxTokenBytes = 4096;
    // Temporary files at least this old belong to no running save.
    static constexpr std::int64_t staleTempSeconds = 60;

    // Touches no file. `clock` tells the age of leftover temporary files.
    FileDeviceTokenStore(std::filesystem::path directory, std::uint32_t ownerUID, Clock& clock,
                         AfterCreatingTemp afterCreatingTemp = {});

    KeychainLoadResult load(std::string_view key) override;
    // From the file's metadata alone (lstat): present for a regular file, absent for nothing there,
    // unavailable(1) for a link or a folder, unavailable(errno) when it cannot be looked at.
    KeychainPresence presence(std::string_view key) override;
    // Throws FileDeviceTokenStoreError. The value is stored as given (no trimming).
    void save(std::string_view key, std::string_view value) override;
    // Throws FileDeviceTokenStoreError (deleteFailed); a missing file is no failure.
    void remove(std::string_view key) override;

    // The 16 lowercase hex digits of the first 8 bytes of SHA-256 of the key's UTF-8 bytes.
    static std::string hash(std::string_view key);
    // "device-token-" + hash(key).
    static std::string fileName(std::string_view key);
    std::filesystem::path fileURL(std::string_view key) const;
    // Not empty, at most 4096 UTF-8 bytes, and no white space, line break, control or format
    // character anywhere.
    static bool isPlausibleToken(std::string_view value);

    const std::filesystem::path& directory() const { return directory_; }
    std::uint32_t ownerUID() const { return ownerUID_; }

private:
    void prepareDirectory() const;
    void removeStaleTempFiles() const;
    void excludeFromBackup(const std::filesystem::path& file) const;
    void syncDirectory() const;
    static void writeAll(std::string_view bytes, int fd);

    std::filesystem::path directory_;
    std::uint32_t ownerUID_;
    Clock* clock_;
    AfterCreatingTemp afterCreatingTemp_;
};

} // namespace velnor
