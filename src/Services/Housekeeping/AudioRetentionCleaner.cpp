/*
 * Turns a tree of dated folders into a list of recordings whose audio may go, deletes that audio
 * and prunes the folders it leaves empty. candidates() visits the folders from dateFolders(),
 * groups the files of each by base name and keeps a group only when transcript, age and job state
 * all agree. Its result is a snapshot, so remove(), called later for one candidate at a time,
 * looks at the disk again before it deletes. removeEmptyDateFolders() belongs after the deletions,
 * which are what empties a folder. Nothing is kept between calls: Candidate and Report carry what
 * one step tells the next.
 */
#include "Services/Housekeeping/AudioRetentionCleaner.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Storage/RecordingFileName.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Dates.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace velnor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view recordingPrefix = "recording_";
constexpr std::string_view finderFile = ".DS_Store";

bool isHidden(const std::string& name) {
    return name.empty() || name.front() == '.';
}

// The entry's own kind, a link counting as a link; none when it cannot be told.
std::optional<FileStatus> ownStatus(const fs::path& path, FileSystem& fileSystem) {
    try {
        return fileSystem.lstat(path);
    } catch (...) {
        // Callers read none as "leave this entry alone", so an error here can only keep a file or
        // folder.
        return std::nullopt;
    }
}

} // namespace

void AudioRetentionCleaner::Report::add(const Report& other) {
    recordings += other.recordings;
    files += other.files;
    bytes += other.bytes;
    failures += other.failures;
    foldersRemoved += other.foldersRemoved;
}

Task<std::vector<fs::path>> AudioRetentionCleaner::audioCleanupDirectories(const StorageLocations& locations,
                                                                           FileSystem& fileSystem) {
    std::vector<fs::path> folders{locations.recordingsDirectory()};
    for (fs::path& extra : locations.extraSweepDirectories())
        folders.push_back(std::move(extra));
    std::vector<fs::path> usable;
    std::set<std::string> seen;
    for (const fs::path& folder : folders) {
        if (!seen.insert(StorageLocations::lexicalPath(folder)).second)
            continue;
        if (!co_await locations.isReachable(folder, StorageLocations::reachabilityTimeout))
            continue;
        try {
            // stat, unlike the lstat used further down the tree, follows a link, so a recordings
            // folder may itself be a link to a directory. A folder that throws here is dropped
            // without ending the loop.
            if (fileSystem.stat(folder).isDirectory())
                usable.push_back(folder);
        } catch (...) {
        }
    }
    co_return usable;
}

std::vector<std::pair<fs::path, int>> AudioRetentionCleaner::numberedSubfolders(const fs::path& folder,
                                                                                int digits, int low, int high,
                                                                                FileSystem& fileSystem) {
    std::vector<std::pair<fs::path, int>> kept;
    std::vector<DirectoryEntry> entries;
    try {
        entries = fileSystem.list(folder);
    } catch (...) {
        return kept;
    }
    for (const DirectoryEntry& entry : entries) {
        // The length test turns away "3" or "003" where two digits are wanted, and the digit test
        // keeps out signs and spaces, which std::stoi would accept. With the four and two digits
        // dateFolders() asks for, the value cannot overflow an int.
        if (isHidden(entry.name) || entry.name.size() != std::size_t(digits) ||
            !std::all_of(entry.name.begin(), entry.name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const int value = std::stoi(entry.name);
        if (value < low || value > high)
            continue;
        const fs::path path = folder / entry.name;
        const auto status = ownStatus(path, fileSystem);
        if (status && status->isDirectory())
            kept.emplace_back(path, value);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return kept;
}

std::vector<AudioRetentionCleaner::DateFolder> AudioRetentionCleaner::dateFolders(const fs::path& root,
                                                                                  FileSystem& fileSystem) {
    // The root goes first and without a date; removeEmptyDateFolders() relies on that position to
    // take it out again.
    std::vector<DateFolder> folders{{root, std::nullopt, std::nullopt, std::nullopt}};
    // A tree holding 2024/03/05 gives the root, 2024, 2024/03 and 2024/03/05, in that order. The
    // upper levels are listed too, because recordings are looked for at every depth and not only
    // in day folders.
    for (const auto& [yearURL, year] : numberedSubfolders(root, 4, 2000, 2999, fileSystem)) {
        folders.push_back({yearURL, year, std::nullopt, std::nullopt});
        for (const auto& [monthURL, month] : numberedSubfolders(yearURL, 2, 1, 12, fileSystem)) {
            folders.push_back({monthURL, year, month, std::nullopt});
            for (const auto& [dayURL, day] : numberedSubfolders(monthURL, 2, 1, 31, fileSystem))
                folders.push_back({dayURL, year, month, day});
        }
    }
    return folders;
}

std::vector<AudioRetentionCleaner::AudioFile> AudioRetentionCleaner::regularFiles(const fs::path& folder,
                                                                                  FileSystem& fileSystem) {
    std::vector<AudioFile> files;
    std::vector<DirectoryEntry> entries;
    try {
        entries = fileSystem.list(folder);
    } catch (...) {
        return files;
    }
    for (const DirectoryEntry& entry : entries) {
        if (isHidden(entry.name) || entry.type == FileType::directory || entry.type == FileType::symlink)
            continue;
        const fs::path path = folder / entry.name;
        const auto status = ownStatus(path, fileSystem);
        if (status && status->isRegular())
            files.push_back({path, static_cast<std::int64_t>(status->size)});
    }
    return files;
}

std::optional<Date> AudioRetentionCleaner::recordingDate(std::string_view base, const DateFolder& folder,
                                                         const Calendar& calendar) {
    if (base.starts_with(recordingPrefix)) {
        // substr() stops at the end of the name, so a name too short for a whole timestamp gives a
        // shorter stamp and fails the length test. Text behind the timestamp is ignored.
        const std::string_view stamp = base.substr(recordingPrefix.size(), kRecordingTimestampPattern.size());
        if (stamp.size() == kRecordingTimestampPattern.size())
            if (auto date = parseRecordingTimestamp(stamp, calendar.zone()))
                return date;
    }
    // All three parts are needed: in a year or month folder an unreadable name gives no date, and
    // a recording without a date is not removed. In 2024/03/05 such a name counts as the start of
    // 2024-03-06, so its audio is kept a little too long rather than too short.
    if (folder.year && folder.month && folder.day) {
        // A name without a readable time counts as made at the end of its folder's day.
        if (const auto start = calendar.startOfDay(*folder.year, *folder.month, *folder.day))
            return calendar.addingDays(*start, 1);
    }
    return std::nullopt;
}

bool AudioRetentionCleaner::jobStateAllowsRemoval(const std::string& base, const fs::path& folder,
                                                  FileSystem& fileSystem) {
    const fs::path jobFile = folder / (base + ".job.json");
    if (!fileSystem.exists(jobFile))
        return true;
    // A job file that cannot be read may belong to a job still running: its audio stays.
    const auto state = RecordingJobState::read(jobFile, fileSystem);
    return state && !state->inFlight;
}

std::vector<AudioRetentionCleaner::Candidate> AudioRetentionCleaner::candidatesIn(const DateFolder& folder,
                                                                                  Date cutoff,
                                                                                  const Calendar& calendar,
                                                                                  FileSystem& fileSystem) {
    // What one folder holds for one base name. Transcript and audio must lie in the same folder to
    // meet here, since a new map is filled for each folder.
    struct Group {
        std::vector<AudioFile> audio;
        bool hasFinalTranscript = false;
        bool hasPendingTranscript = false;
    };
    std::map<std::string, Group> groups;
    for (const AudioFile& file : regularFiles(folder.url, fileSystem)) {
        const auto parsed = RecordingFileName::parse(file.url.filename().string());
        if (!parsed || !parsed->base.starts_with(recordingPrefix))
            continue;
        Group& group = groups[parsed->base];
        switch (parsed->kind) {
        case RecordingFileName::Kind::trackAudio:
        case RecordingFileName::Kind::mergedAudio:
            group.audio.push_back(file);
            break;
        case RecordingFileName::Kind::finalTranscript:
            // An empty transcript file does not count as a delivered one, so its audio stays.
            group.hasFinalTranscript = file.size > 0;
            break;
        case RecordingFileName::Kind::pendingTranscript:
            group.hasPendingTranscript = true;
            break;
        case RecordingFileName::Kind::jobState:
            break;
        }
    }
    std::vector<Candidate> found;
    for (auto& [base, group] : groups) {
        // A pending transcript blocks removal even next to a final one. The cheap tests come
        // first, and the job file is opened only for a recording that passed all the others.
        if (!group.hasFinalTranscript || group.hasPendingTranscript || group.audio.empty())
            continue;
        const auto recordedAt = recordingDate(base, folder, calendar);
        if (!recordedAt || !(*recordedAt < cutoff))
            continue;
        if (!jobStateAllowsRemoval(base, folder.url, fileSystem))
            continue;
        std::sort(group.audio.begin(), group.audio.end(), [](const AudioFile& a, const AudioFile& b) {
            return a.url.filename().string() < b.url.filename().string();
        });
        found.push_back({base, folder.url, *recordedAt, std::move(group.audio)});
    }
    return found;
}

std::vector<AudioRetentionCleaner::Candidate> AudioRetentionCleaner::candidates(const fs::path& root,
                                                                                Date cutoff,
                                                                                const Calendar& calendar,
                                                                                FileSystem& fileSystem) {
    std::vector<Candidate> all;
    for (const DateFolder& folder : dateFolders(root, fileSystem)) {
        auto found = candidatesIn(folder, cutoff, calendar, fileSystem);
        all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    // The candidates of one folder come sorted by base name only, so the whole list is sorted
    // here; the oldest recordings then go first if the caller stops halfway.
    std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        if (a.recordedAt != b.recordedAt)
            return a.recordedAt < b.recordedAt;
        return a.base < b.base;
    });
    return all;
}

AudioRetentionCleaner::Report AudioRetentionCleaner::remove(const Candidate& candidate,
                                                            FileSystem& fileSystem) {
    Report report;
    const fs::path folder = candidate.folder;
    // Time may have passed since the search, so the conditions that can change are tested again.
    // The age is not, as a recording only gets older. An empty report means the candidate was left
    // alone.
    if (!fileSystem.exists(folder / (candidate.base + "_transcript.json")) ||
        fileSystem.exists(folder / (candidate.base + "_transcript.pending.json")) ||
        !jobStateAllowsRemoval(candidate.base, folder, fileSystem))
        return report;
    for (const AudioFile& file : candidate.files) {
        try {
            // Never through a link: a file replaced by one meanwhile stays.
            const auto status = ownStatus(file.url, fileSystem);
            // Gone already, or its kind cannot be told: neither a deletion nor a failure.
            if (!status)
                continue;
            if (!status->isRegular()) {
                ++report.failures;
                continue;
            }
            fileSystem.remove(file.url);
            // Counted only after remove() has returned, so a throw leaves both totals as they
            // were. The bytes are those found by the search, not by a new look.
            ++report.files;
            report.bytes += file.size;
        } catch (...) {
            // A file that vanished between the look and the deletion is no failure; one that still
            // stands is.
            if (ownStatus(file.url, fileSystem))
                ++report.failures;
        }
    }
    // A recording counts once however many of its files went: three deleted files give recordings
    // 1 and files 3, and a recording whose files all failed gives 0.
    report.recordings = report.files > 0 ? 1 : 0;
    return report;
}

bool AudioRetentionCleaner::removeIfEmpty(const fs::path& folder, FileSystem& fileSystem) {
    std::vector<DirectoryEntry> entries;
    try {
        entries = fileSystem.list(folder);
    } catch (...) {
        return false;
    }
    // The whole listing is checked before anything is deleted, so a folder that stays also keeps
    // its ".DS_Store".
    for (const DirectoryEntry& entry : entries)
        if (entry.name != finderFile)
            return false;
    for (const DirectoryEntry& entry : entries) {
        try {
            fileSystem.remove(folder / entry.name);
        } catch (...) {
        }
    }
    try {
        fileSystem.removeEmptyDirectory(folder);
        return true;
    } catch (...) {
        return false;
    }
}

int AudioRetentionCleaner::removeEmptyDateFolders(const fs::path& root, Date today, const Calendar& calendar,
                                                  FileSystem& fileSystem) {
    const auto now = calendar.day(today);
    if (!now)
        return 0;
    std::vector<DateFolder> folders = dateFolders(root, fileSystem);
    // Drops the root, which dateFolders() puts first and which must stay even when empty.
    folders.erase(folders.begin(), folders.begin() + 1);
    // Deepest first, because a month can only be empty once its days are gone, and a year once its
    // months are.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const DateFolder& a, const DateFolder& b) { return a.depth() > b.depth(); });
    int removed = 0;
    for (const DateFolder& folder : folders) {
        bool past = false;
        // Only a folder whose whole span is over may go, since recordings may still be written
        // into a current one. With today at 2025-03-10, day 2025/03/09, month 2025/02 and year
        // 2024 qualify, while 2025/03/10, 2025/03 and 2025 stay.
        switch (folder.depth()) {
        case 1:
            past = *folder.year < now->year;
            break;
        case 2:
            past = std::pair(*folder.year, *folder.month) < std::pair(now->year, now->month);
            break;
        case 3:
            past = Calendar::Day{*folder.year, *folder.month, *folder.day} < *now;
            break;
        default:
            break;
        }
        if (past && removeIfEmpty(folder.url, fileSystem))
            ++removed;
    }
    return removed;
}

} // namespace velnor
