#pragma once

#include "Services/Storage/RecordingInventory.hpp"
#include "Support/Error.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class FileSystem;

// A file the relocator refused to move for reasons of its own; file-system errors pass unchanged.
class RelocationError : public Error {
public:
    RelocationError(std::string message, VelnorErrorCode code);
    const std::string& message() const noexcept { return description(); }

    static constexpr std::string_view sameFile = "это тот же файл";
    static constexpr std::string_view differentFileThere =
        "в новой папке уже есть другой файл с таким именем";
    static constexpr std::string_view copyMismatch = "копия не совпала с оригиналом";
};

// Moves recordings between folders file by file so that at every moment one complete copy exists: a
// rename on the same device, otherwise a copy into a hidden ".velnor-partial" file beside the
// destination, verified against the source before it takes the final name and before the source is
// deleted. Nothing is ever overwritten. Synchronous and blocking: call it from a background queue.
class RecordingsRelocator {
public:
    RecordingsRelocator() = delete;

    using Item = RecordingInventory::Item;
    using Scope = RecordingInventory::Scope;
    using Inventory = RecordingInventory;

    enum class FileOutcome {
        moved,        // the file lies at the destination and the source is gone
        alreadyThere, // an identical file was at the destination; the source was deleted
    };

    struct Failure {
        std::string path;   // relative to the source folder; empty when the whole move was refused
        std::string reason; // Russian, for the user
        bool operator==(const Failure&) const = default;
    };

    struct Report {
        int moved = 0;
        int alreadyThere = 0;
        std::int64_t bytes = 0; // inventory sizes of the moved and already-there files
        std::vector<Failure> failures;

        int handled() const { return moved + alreadyThere; }
        bool isComplete() const { return failures.empty(); }
        bool operator==(const Report&) const = default;
    };

    struct Progress {
        int filesDone = 0; // moved, already there or failed
        int filesTotal = 0;
        std::int64_t bytesDone = 0;
        std::int64_t bytesTotal = 0;
        bool operator==(const Progress&) const = default;
    };
    // Called on the relocating thread, before the next file is started.
    using ProgressCallback = std::function<void(const Progress&)>;

    static constexpr std::string_view nestedFolders = "одна из папок лежит внутри другой";
    static constexpr std::string_view outOfSpace = "не хватает места на диске";

    static Inventory inventory(const std::filesystem::path& folder, Scope scope, FileSystem& fileSystem) {
        return RecordingInventory::of(folder, scope, fileSystem);
    }

    // Moves one file; `forceCopy` copies and verifies even on the same device. Throws RelocationError
    // or the file system's error; on any failure the source is still there.
    static FileOutcome moveFile(const std::filesystem::path& from, const std::filesystem::path& to,
                                bool forceCopy, FileSystem& fileSystem);

    // Moves the inventory of `from` (in `scope`) to the same relative paths under `to`, in path order.
    // Each failure is recorded and the next file tried, except a full disk, which stops the move. With
    // scope `everything` the folders the move emptied are removed afterwards. Never throws.
    static Report relocate(const std::filesystem::path& from, const std::filesystem::path& to, Scope scope,
                           bool forceCopy, FileSystem& fileSystem, const ProgressCallback& progress = {});

    // Removes every subfolder of `folder` that holds nothing but ".DS_Store" files, deepest first; the
    // folder itself stays. Best effort, silent.
    static void removeEmptyFolders(const std::filesystem::path& folder, FileSystem& fileSystem);

    // Both paths exist and lie on the same device.
    static bool sameDisk(const std::filesystem::path& a, const std::filesystem::path& b,
                         FileSystem& fileSystem);
    // The item's own size (links not followed); none when it cannot be examined.
    static std::optional<std::int64_t> fileSize(const std::filesystem::path& path, FileSystem& fileSystem);
    // Byte-for-byte equality of two files' contents; false when either cannot be read.
    static bool contentsEqual(const std::filesystem::path& a, const std::filesystem::path& b,
                              FileSystem& fileSystem);

    // The text of a Failure: "не хватает места на диске" for a full disk, else the error's description.
    static std::string reason(const std::exception_ptr& error);
    static bool isOutOfSpace(const std::exception_ptr& error);
};

std::string_view toString(RecordingsRelocator::FileOutcome outcome);

} // namespace velnor
