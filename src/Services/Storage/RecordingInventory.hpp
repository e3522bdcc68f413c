#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class FileSystem;

// What lies in a recordings folder: its files grouped into recordings by folder and base name (see
// RecordingFileName), which recordings are unfinished (no delivered transcript), and which files a
// relocation of the folder is to move, with their sizes.
struct RecordingInventory {
    // One file a relocation may move.
    struct Item {
        std::string relativePath; // from the inventoried folder, "/" between components
        std::int64_t size = 0;    // 0 when the file reports no size
        bool operator==(const Item&) const = default;
    };

    enum class Scope {
        // The files of every recording and the application's own items in the folder. Other files
        // (the folder may be one the user also keeps music or documents in) are listed apart in
        // `otherFiles` and never moved.
        everything,
        // Only the files of recordings without a delivered transcript.
        unfinishedRecordings,
    };

    // The files in scope, sorted by relativePath.
    std::vector<Item> items;
    // Recordings below the folder without a delivered transcript, whatever the scope.
    int unfinishedRecordings = 0;
    // Regular files that belong to no recording and not to the application, whatever the scope; sorted.
    std::vector<Item> otherFiles;

    std::int64_t bytes() const;
    std::int64_t otherBytes() const;

    // Walks the whole tree below `folder` (hidden entries included, links not followed). Never fails:
    // a folder that cannot be read gives an empty inventory, an entry that cannot be examined is left
    // out. Only regular files count; ".DS_Store" and unfinished copies of a move are never listed.
    static RecordingInventory of(const std::filesystem::path& folder, Scope scope, FileSystem& fileSystem);

    // The application's folder of downloaded transcript copies, directly inside a recordings folder;
    // it travels with the recordings.
    static constexpr std::string_view transcriptCopiesFolder = "Расшифровки";
    // A folder's write check leaves such a file behind only when it was cut short.
    static constexpr std::string_view writeTestPrefix = ".velnor-write-test-";

    bool operator==(const RecordingInventory&) const = default;
};

std::string_view toString(RecordingInventory::Scope scope);

} // namespace velnor
