#pragma once

#include "Support/Calendar.hpp"
#include "Support/Clock.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velnor {

class FileSystem;
class StorageLocations;

// The file half of audio retention, for one folder of recordings at a time: finds the delivered
// recordings older than a cut-off, deletes their audio after checking once more, and removes date
// folders left empty. Only audio goes (tracks, their markers and parked copies, the mixed file): never a
// transcript, a job state, a file that is not part of a recording, a symbolic link, or a folder that
// holds anything but ".DS_Store". Stateless; every function blocks on the file system and never throws.
class AudioRetentionCleaner {
public:
    AudioRetentionCleaner() = delete;

    // A folder that may hold recordings: the root (no date), a year, month or day folder.
    struct DateFolder {
        std::filesystem::path url;
        std::optional<int> year;
        std::optional<int> month;
        std::optional<int> day;
        int depth() const { return int(year.has_value()) + int(month.has_value()) + int(day.has_value()); }
        friend bool operator==(const DateFolder&, const DateFolder&) = default;
    };

    struct AudioFile {
        std::filesystem::path url;
        std::int64_t size = 0; // as listed
        friend bool operator==(const AudioFile&, const AudioFile&) = default;
    };

    struct Candidate {
        std::string base;
        std::filesystem::path folder;
        Date recordedAt{};
        std::vector<AudioFile> files; // by file name
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    struct Report {
        int recordings = 0;
        int files = 0;
        std::int64_t bytes = 0;
        int failures = 0;
        int foldersRemoved = 0;
        bool isEmpty() const { return files == 0 && failures == 0 && foldersRemoved == 0; }
        void add(const Report& other);
        friend bool operator==(const Report&, const Report&) = default;
    };

    // The current recordings folder, then the other folders that may hold recordings; each lexical path
    // once (a path seen counts even when its folder then fails), only folders that answer within 1.5 s
    // and are directories. Waits on the calling task's executor.
    static Task<std::vector<std::filesystem::path>> audioCleanupDirectories(const StorageLocations& locations,
                                                                            FileSystem& fileSystem);

    // Every candidate under the root, by date and then base name.
    static std::vector<Candidate> candidates(const std::filesystem::path& root, Date cutoff,
                                             const Calendar& calendar, FileSystem& fileSystem);
    // Deletes the candidate's audio once its transcript and job state still allow it.
    static Report remove(const Candidate& candidate, FileSystem& fileSystem);
    // Removes the empty date folders wholly before `today`'s day, deepest first; how many went.
    static int removeEmptyDateFolders(const std::filesystem::path& root, Date today, const Calendar& calendar,
                                      FileSystem& fileSystem);

    // The root, then year folders (2000-2999), each followed by its month folders (1-12), each followed
    // by its day folders (1-31, not checked against the month).
    static std::vector<DateFolder> dateFolders(const std::filesystem::path& root, FileSystem& fileSystem);
    // The start time in the base name; else, in a day folder, the start of the next day.
    static std::optional<Date> recordingDate(std::string_view base, const DateFolder& folder,
                                             const Calendar& calendar);
    // Subfolders named by exactly `digits` ASCII digits with a value in [low, high], not links, by value.
    static std::vector<std::pair<std::filesystem::path, int>>
    numberedSubfolders(const std::filesystem::path& folder, int digits, int low, int high,
                       FileSystem& fileSystem);
    // The regular files (not links, not hidden) with their sizes.
    static std::vector<AudioFile> regularFiles(const std::filesystem::path& folder, FileSystem& fileSystem);
    // Removes the folder when it holds nothing but ".DS_Store".
    static bool removeIfEmpty(const std::filesystem::path& folder, FileSystem& fileSystem);
    // No job file, or one that reads and is not in flight.
    static bool jobStateAllowsRemoval(const std::string& base, const std::filesystem::path& folder,
                                      FileSystem& fileSystem);

private:
    static std::vector<Candidate> candidatesIn(const DateFolder& folder, Date cutoff,
                                               const Calendar& calendar, FileSystem& fileSystem);
};

} // namespace velnor
