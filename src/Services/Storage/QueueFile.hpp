#pragma once

// Lists of entries kept as a JSON array in one file each (the delivery queues, the my-transcripts
// ledger), read back tolerantly: an element that cannot be decoded costs only that element, and a
// file that is not a list at all is moved aside, never silently overwritten.
//
// Entry types decode with `static Entry fromJson(const Json&)` and encode with `Json toJson() const`
// (the hooks of Support/Json.hpp). Entry types of long queues do better: `static Entry fromJson(Json&&,
// Date readAt)` keeps what it needs of each element without a copy (readAt is the moment of reading,
// for fields that default to it), and `void writeJson(JsonTextWriter&) const` writes the entry's text
// without building a tree first. The file is written compactly with "/" escaped and dates as seconds
// since 2001, replaced by atomic rename, and is owner-only (0600) from the moment it is created; the
// folders made for it are owner-only too. A damaged file is set aside by renaming the item at the
// queue's path; nothing here follows a symbolic link except to read through it, and a mode is changed
// only on a regular file of ours.
//
// QueueFile holds no state and no lock: every user serialises its own load, change and save.
//
// This header is for the files that implement queues; it brings in nlohmann/json.

#include "Services/Storage/JsonTextWriter.hpp"
#include "Support/Clock.hpp"
#include "Support/Dates.hpp"
#include "Support/Json.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor {

class FileSystem;

class QueueFile {
public:
    QueueFile() = delete;

    template <class Entry> struct Loaded {
        // The entries that could be decoded, in file order.
        std::vector<Entry> entries;
        // False when the file must not be written back: it exists but could not be read, it is not a
        // list and could not be moved aside, or some entries were unreadable and no copy could be made.
        bool canSave = true;
        // Elements that failed to decode.
        std::size_t skipped = 0;

        static Loaded empty() { return {}; }
    };

    // Reads `file`. Never throws: every failure becomes the Loaded value and log records ("QueueFile"
    // in the system log; "queueFileUnreadable", "queueFileCorrupt", "queueEntriesSkipped" in category
    // queue of the structured log). `label` names the queue in the logs; `now` and `zone` date the
    // set-aside name.
    template <class Entry>
    static Loaded<Entry> load(const std::filesystem::path& file, std::string_view label, Date now,
                              FileSystem& fileSystem, const TimeZone& zone = TimeZone::current());

    // Writes the entries over `file` (creating its folder); throws the first failure.
    template <class Entry>
    static void write(const std::vector<Entry>& entries, const std::filesystem::path& file,
                      FileSystem& fileSystem) {
        writeData(encode(entries), file, fileSystem);
    }

    // Like write, but a failure is logged ("queueSaveFailed") and answered with false.
    template <class Entry>
    static bool save(const std::vector<Entry>& entries, const std::filesystem::path& file,
                     std::string_view label, FileSystem& fileSystem) {
        return saveData(encode(entries), file, label, fileSystem);
    }

    // Like save, with the array text that encode gives already made (a caller that keeps the text of
    // entries that did not change between saves).
    static bool saveEncoded(const std::string& text, const std::filesystem::path& file,
                            std::string_view label, FileSystem& fileSystem) {
        return saveData(text, file, label, fileSystem);
    }

    // The first free set-aside name beside `file`: its name, ".corrupt-" and the local time of `now` as
    // "yyyyMMdd-HHmmss"; when that is taken the same with "-2", then "-3", and so on.
    static std::filesystem::path quarantineURL(const std::filesystem::path& file, Date now,
                                               FileSystem& fileSystem,
                                               const TimeZone& zone = TimeZone::current());

    // What decoding an array element by element found.
    struct ElementCounts {
        std::size_t total = 0;
        std::size_t skipped = 0;
        // The description of the first element that failed, "?" when none did.
        std::string firstError = "?";
    };
    // Called with each element; throws when the element cannot be decoded. It may move from it.
    using ElementDecoder = std::function<void(Json& element)>;
    // Parses `data` as a JSON array and hands each element to `decodeElement`, counting the failures.
    // Throws DecodingError when `data` is not JSON or not an array.
    static ElementCounts decodeElements(std::string_view data, const ElementDecoder& decodeElement);

private:
    struct LoadOutcome {
        bool canSave = true;
        std::size_t skipped = 0;
        // The readable entries must be written over the file (a copy of it was kept).
        bool rewrite = false;
    };

public:
    // One element as the entry type reads it (see the hooks above).
    template <class Entry> static Entry decodeEntry(Json& element, Date readAt) {
        if constexpr (requires { static_cast<Entry (*)(Json&&, Date)>(&Entry::fromJson); })
            return Entry::fromJson(std::move(element), readAt);
        else if constexpr (requires { static_cast<Entry (*)(Json &&)>(&Entry::fromJson); })
            return Entry::fromJson(std::move(element));
        else
            return json::decode<Entry>(element);
    }

    // The compact array text of the entries.
    template <class Entry> static std::string encode(const std::vector<Entry>& entries) {
        std::string out;
        out.reserve(entries.size() * 512 + 2);
        JsonTextWriter writer(out);
        writer.beginArray();
        for (const Entry& entry : entries) {
            if constexpr (requires { entry.writeJson(writer); })
                entry.writeJson(writer);
            else
                writer.value(json::encode(entry));
        }
        writer.endArray();
        return out;
    }

private:
    static LoadOutcome loadElements(const std::filesystem::path& file, std::string_view label, Date now,
                                    FileSystem& fileSystem, const TimeZone& zone,
                                    const ElementDecoder& decodeElement);
    static void writeData(const std::string& data, const std::filesystem::path& file, FileSystem& fileSystem);
    static bool saveData(const std::string& data, const std::filesystem::path& file, std::string_view label,
                         FileSystem& fileSystem);
};

template <class Entry>
QueueFile::Loaded<Entry> QueueFile::load(const std::filesystem::path& file, std::string_view label, Date now,
                                         FileSystem& fileSystem, const TimeZone& zone) {
    Loaded<Entry> loaded;
    const LoadOutcome outcome = loadElements(file, label, now, fileSystem, zone, [&](Json& element) {
        loaded.entries.push_back(decodeEntry<Entry>(element, now));
    });
    loaded.canSave = outcome.canSave;
    loaded.skipped = outcome.skipped;
    if (outcome.rewrite)
        save(loaded.entries, file, label, fileSystem);
    return loaded;
}

} // namespace velnor
