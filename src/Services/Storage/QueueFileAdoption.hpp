#pragma once

// What the delivery queues do for storage: map the audio paths of their entries after recordings
// moved, and adopt the queue files left in an older data folder. Both are written once here, generic
// over the entry type; each queue supplies its file, label, duplicate key, path mapping and log texts.
// The templates are defined and instantiated in QueueFileAdoption.cpp for the three delivery queues'
// entry types; another entry type adds its instantiation there.

#include "Support/Clock.hpp"
#include "Support/Error.hpp"
#include "Support/FileURL.hpp"
#include "Support/Uuid.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class FileSystem;
class SystemLog;

// Where a recording's file is now, given where it was; the identity where nothing moved.
using FileURLMapping = std::function<FileURL(const FileURL&)>;

// Creates the folder that holds `file`, with any missing intermediate folders, owner-only (0700); a
// folder that exists already is no error and keeps its mode. Throws the file system's error.
void ensureParentDirectory(const std::filesystem::path& file, FileSystem& fileSystem);

// Narrows a queue file that was set aside at `path` to owner-only (0600), but only when the item
// there is a regular file this user owns: a symbolic link (whose target lies who knows where), a
// folder or another user's file keeps its mode. Never throws.
void narrowSetAsideFile(const std::filesystem::path& path, FileSystem& fileSystem);

// Maps one stored file URL text: text that does not parse as a file URL, or whose URL the mapping
// leaves equal, stays as it is; otherwise it becomes the mapped URL's text. True when it changed.
bool rewriteFileURLText(std::string& text, const FileURLMapping& map);
bool rewriteFileURLText(std::optional<std::string>& text, const FileURLMapping& map);

class QueueFileAdoption {
public:
    QueueFileAdoption() = delete;

    // An old queue file that is not a list of entries.
    class UnreadableError : public Error {
    public:
        explicit UnreadableError(std::string name, std::exception_ptr underlying = nullptr);
        // The old file's last path component.
        const std::string& name() const noexcept { return name_; }

    private:
        std::string name_;
    };

    // The current queue file exists but may not be written back; adoption waits for a later try.
    class CurrentQueueUnreadable : public Error {
    public:
        explicit CurrentQueueUnreadable(std::string name);
        const std::string& name() const noexcept { return name_; }

    private:
        std::string name_;
    };

    // The readable entries of an old queue file, in file order, and what could not be read.
    template <class Entry> struct OldEntries {
        std::vector<Entry> entries;
        std::size_t total = 0;
        std::size_t skipped = 0;
        std::string firstError = "?";
    };

    // Reads an old queue file element by element: an element of an older format is counted in
    // `skipped` and costs only itself. None when there is no such file; UnreadableError when the file
    // is not a JSON array (an empty file included); any other read error is thrown as it is. `readAt`
    // is the moment of reading, for fields that default to it.
    template <class Entry>
    static std::optional<OldEntries<Entry>> readEntries(const std::filesystem::path& file,
                                                        FileSystem& fileSystem, Date readAt);

    // Moves `oldFile` into the folder of `currentFile` (made when missing) as its name, ".unreadable-"
    // and the whole seconds since 1970 of `now`; never over an existing item, owner-only, and copied
    // when the folders lie on different volumes. Returns the new path; throws the file system's error.
    static std::filesystem::path setAside(const std::filesystem::path& oldFile,
                                          const std::filesystem::path& currentFile, Date now,
                                          FileSystem& fileSystem);

    // One queue as the generic operations see it. The caller holds the queue's lock throughout.
    template <class Entry> struct Queue {
        const std::filesystem::path& fileURL;
        std::string_view label;
        FileSystem& fileSystem;
        Date now;
        const SystemLog& logger;
        // Error logged when an old file is not a list; "%{public}s", if present, is its name.
        std::string_view notAQueueMessage;
        // Logged with the count after an adoption; empty for none.
        std::string_view adoptedMessage;
        // Two entries with the same key are the same job.
        Uuid (*key)(const Entry&);
        // Maps the entry's audio paths; true when it changed.
        bool (*rewrite)(Entry&, const FileURLMapping&);
    };

    // Merges the old file's entries into the queue's file: entries whose key the queue (or an earlier
    // old entry) already has are skipped, the others get their audio paths mapped and are appended.
    // Then the old file is deleted, or, when some of its elements could not be read, moved aside whole
    // (the skipped count is logged as a warning). Returns the number adopted. A missing old file gives
    // 0 and touches nothing; an old file that is not a list is set aside and gives 0; a current file
    // that may not be written back throws CurrentQueueUnreadable and changes nothing.
    template <class Entry>
    static std::size_t adopt(const Queue<Entry>& queue, const std::filesystem::path& oldFile,
                             const FileURLMapping& map);

    // Maps the audio paths of every entry of the queue's file and saves it when any changed. Returns
    // the number of entries changed; 0 when the file may not be written back. Never throws.
    template <class Entry>
    static std::size_t rewriteAll(const Queue<Entry>& queue, const FileURLMapping& map);
};

} // namespace velnor
