/*
 * Carries recordings and queued deliveries from the legacy folder into the current storage layout
 * and records whether that is finished. A run first checks the done flag, then probes the legacy
 * folder, and takes the relocation gate only when there is something to move. Files move before
 * the queue files are adopted, because the adopted audio paths are rebased according to where the
 * recordings ended up. Failures are collected as problem texts instead of ending the run, and the
 * done flag is set only when that list stays empty, so an incomplete run can be repeated.
 */
#include "Services/Storage/LegacyStorageMigration.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Storage/RecordingFileName.hpp"
#include "Services/Storage/RecordingPathRebase.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Support/Error.hpp"
#include "Support/FileURL.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;

namespace {

// The text the user sees for a caught error.
std::string userDescription(const std::exception_ptr& error) {
    // The qualification is needed: the one-argument function here hides the two-argument one of
    // the enclosing namespace from an unqualified call.
    return velnor::userDescription(error, "неизвестная ошибка");
}

bool isPosixNoEntry(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined behaviour, so an error without an underlying cause
    // has to be answered before the try block.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // Code 2 in the POSIX domain is ENOENT.
        return e.domain() == ErrorDomain::posix && e.code() == 2;
    } catch (...) {
        return false;
    }
}

// A missing item, in whichever form the file system reports it.
bool meansMissing(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (e.domain() == ErrorDomain::cocoa &&
            (e.code() == CocoaFileError::readNoSuchFile || e.code() == CocoaFileError::noSuchFile))
            return true;
        // When the outer error is not one of the two Cocoa codes, its direct cause decides. The
        // search goes one level down and no further.
        return isPosixNoEntry(e.underlying());
    } catch (...) {
        return false;
    }
}

std::string_view boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

// `locations` is handed on as a copy, not moved: `fileSystem()` is read from it in the same
// argument list, and the order in which arguments are evaluated is unspecified.
LegacyStorageMigration::LegacyStorageMigration(StorageLocations locations,
                                               PendingTranscriptQueue& transcriptQueue,
                                               PendingAudioUploadQueue& audioQueue,
                                               DeadLetterQueue& deadLetters)
    : LegacyStorageMigration(locations, transcriptQueue, audioQueue, deadLetters, locations.fileSystem(),
                             RelocationGate::shared()) {}

LegacyStorageMigration::LegacyStorageMigration(StorageLocations locations,
                                               PendingTranscriptQueue& transcriptQueue,
                                               PendingAudioUploadQueue& audioQueue,
                                               DeadLetterQueue& deadLetters, FileSystem& fileSystem,
                                               RelocationGate& gate)
    : locations_(std::move(locations))
    , transcriptQueue_(transcriptQueue)
    , audioQueue_(audioQueue)
    , deadLetters_(deadLetters)
    , fileSystem_(fileSystem)
    , gate_(gate) {}

std::string LegacyStorageMigration::unreadableProblem(std::string_view reason) {
    return "нет доступа к старой папке (" + std::string(reason) + "). Записи в ней остались на месте; " +
           "Velnor попробует снова при следующем запуске.";
}

bool LegacyStorageMigration::installLooksUsed(std::string_view userName, bool setupCompleted,
                                              bool internalFolderExistedAtLaunch) {
    // One sign is enough. A user name of two spaces trims to nothing, so with setup unfinished and
    // no folder at launch the answer is false; finishing the setup alone turns it to true.
    return setupCompleted || !text::trimmed(userName).empty() || internalFolderExistedAtLaunch;
}

LegacyStorageMigration::ProbeResult LegacyStorageMigration::probeLegacyFolder() const {
    const fs::path legacy = locations_.legacyDirectory();
    try {
        // The item itself: a link of the folder's name is not the folder earlier versions made.
        if (!fileSystem_.lstat(legacy).isDirectory())
            return {Probe::absent, {}};
        // The listing is thrown away; it is made only to learn whether the contents can be read,
        // which a successful lstat does not prove.
        fileSystem_.list(legacy);
        return {Probe::present, {}};
    } catch (...) {
        const auto error = std::current_exception();
        // A missing folder arrives here as an exception from lstat, and one that disappears before
        // the listing takes the same way. Both count as absent, so that only a real access problem
        // is reported as unreadable and retried.
        if (meansMissing(error))
            return {Probe::absent, {}};
        return {Probe::unreadable, userDescription(error)};
    }
}

template <class Adopt>
void LegacyStorageMigration::adoptQueueFile(std::string_view fileName, std::string_view label,
                                            const Adopt& adopt, Summary& summary,
                                            std::vector<std::string>& problems) const {
    try {
        // `adopt` returns how many entries it took over. If it throws, the sum stays unchanged and
        // the exception ends here, so the queues after this one still get their turn.
        summary.queueEntries += static_cast<int>(adopt(locations_.legacyQueueFileURL(fileName)));
    } catch (...) {
        const auto error = std::current_exception();
        problems.push_back("не удалось перенести очередь «" + std::string(label) + "» (" +
                           userDescription(error) + ")");
        // The log identifies the queue by its file name, while the problem text above uses the
        // Russian label meant for the user.
        VelLog::error(VelLog::Category::queue, "legacyQueueAdoptFailed",
                      {{"queue", std::string(fileName)}, {"error", VelLog::describe(error)}});
    }
}

LegacyStorageMigration::Outcome
LegacyStorageMigration::run(bool forceCopy, const RecordingsRelocator::ProgressCallback& progress) {
    if (locations_.legacyMigrationDone())
        return Outcome::notNeeded();

    const ProbeResult probe = probeLegacyFolder();
    switch (probe.probe) {
    case Probe::absent:
        // With no legacy folder there is nothing to come back for, so later runs stop at the flag
        // without touching the disk.
        locations_.setLegacyMigrationDone();
        return Outcome::notNeeded();
    case Probe::unreadable:
        // The recordings may still be in there, so the legacy folder stays in use. The done flag
        // is left unset, which makes the next run probe again.
        locations_.setLegacyRecordingsInUse(true);
        VelLog::warn(VelLog::Category::system, "legacyMigrationUnreadable");
        return Outcome::incomplete({unreadableProblem(probe.reason)});
    case Probe::present:
        break;
    }

    // Held until the function returns, so it covers the file moves, the queue adoption and the
    // removal of the old folder. The early returns above never take it.
    RelocationGate::Scope gate(gate_);
    const fs::path legacy = locations_.legacyDirectory();
    const fs::path source = locations_.legacyRecordingsDirectory();
    const fs::path target = locations_.migrationTargetDirectory();
    Summary summary{0, 0, false, target};
    std::vector<std::string> problems;
    bool filesFailed = false;

    // Legacy queue files can exist without a recordings folder. A missing one, or one that cannot
    // be examined, therefore skips only the file move and not the adoption below.
    bool sourceIsFolder = false;
    try {
        sourceIsFolder = fileSystem_.exists(source) && fileSystem_.stat(source).isDirectory();
    } catch (...) {
        sourceIsFolder = false;
    }
    if (sourceIsFolder) {
        // This has to come before the queues are adopted: `rebase` consults the file system to
        // decide whether a path follows its recording, and before the move it would find nothing
        // at the target.
        const auto report = moveLegacyRecordings(source, target, forceCopy, progress);
        summary.recordingFiles = report.handled();
        if (!report.failures.empty()) {
            const std::string failed = std::to_string(report.failures.size());
            // All failed files share one problem entry. Three failures give the number 3 and the
            // reason of the first, which the non-empty check above guarantees to exist.
            problems.push_back("не удалось перенести файлов записей: " + failed + " (" +
                               report.failures.front().reason + ")");
            VelLog::error(VelLog::Category::system, "legacyMigrationFilesFailed",
                          {{"failed", failed}, {"moved", std::to_string(report.handled())}});
            // Kept apart from `problems` because a failed queue also adds to that list, and only
            // files left behind decide which recordings folder stays current.
            filesFailed = true;
        }
    }

    // Entries whose recording moved follow it; everything else keeps its path.
    const FileURLMapping rebase = [this, source, target](const FileURL& url) {
        return FileURL{RecordingPathRebase::rebased(url.path, source, target, fileSystem_), url.isDirectory};
    };
    adoptQueueFile(
        PendingTranscriptQueue::fileName, transcriptsLabel,
        [&](const fs::path& file) { return transcriptQueue_.adoptEntries(file, rebase); }, summary, problems);
    adoptQueueFile(
        PendingAudioUploadQueue::fileName, audioUploadsLabel,
        [&](const fs::path& file) { return audioQueue_.adoptEntries(file, rebase); }, summary, problems);
    adoptQueueFile(
        DeadLetterQueue::fileName, deadLettersLabel,
        [&](const fs::path& file) { return deadLetters_.adoptEntries(file, rebase); }, summary, problems);

    if (!problems.empty()) {
        // Recordings left behind keep the legacy folder current; without them it has served its turn.
        locations_.setLegacyRecordingsInUse(filesFailed);
        VelLog::warn(VelLog::Category::system, "legacyMigrationIncomplete",
                     {{"problems", std::to_string(problems.size())}});
        // The done flag is not set on this path. If only a queue failed, the legacy folder goes
        // out of use but the next run still returns to it for that queue file.
        return Outcome::incomplete(std::move(problems));
    }

    // Reached only without problems. The result is merely reported: a folder that stays because of
    // other contents does not keep the migration from being done.
    summary.removedOldFolder = removeLegacyFolderIfEmpty(legacy);
    locations_.setLegacyMigrationDone();
    VelLog::info(VelLog::Category::system, "legacyMigrationDone",
                 {{"files", std::to_string(summary.recordingFiles)},
                  {"queueEntries", std::to_string(summary.queueEntries)},
                  {"removedOldFolder", std::string(boolText(summary.removedOldFolder))}});
    return Outcome::completed(std::move(summary));
}

RecordingsRelocator::Report
LegacyStorageMigration::moveLegacyRecordings(const fs::path& source, const fs::path& target, bool forceCopy,
                                             const RecordingsRelocator::ProgressCallback& progress) const {
    using Relocator = RecordingsRelocator;
    // The relocator moves recordings and leaves a folder's other files to their owner. This folder was
    // the application's own, so nothing may stay behind unseen: its other files follow, counted in the
    // same progress and report.
    const std::vector<Relocator::Item> others =
        Relocator::inventory(source, Relocator::Scope::everything, fileSystem_).otherFiles;
    // Summed before the relocator starts, so that the first progress call already shows the full
    // total and the total does not grow halfway through.
    std::int64_t otherBytes = 0;
    for (const auto& item : others)
        otherBytes += item.size;

    Relocator::Progress state;
    const Relocator::ProgressCallback combined = [&](const Relocator::Progress& recordings) {
        // With 10 recordings of 1000 bytes together and 2 other files of 50 bytes together, the
        // totals read 12 files and 1050 bytes from the start. `state` is kept even when no
        // callback was given, since the loop below counts on from it: 11, then 12.
        state = {recordings.filesDone, recordings.filesTotal + static_cast<int>(others.size()),
                 recordings.bytesDone, recordings.bytesTotal + otherBytes};
        if (progress)
            progress(state);
    };
    Relocator::Report report =
        Relocator::relocate(source, target, Relocator::Scope::everything, forceCopy, fileSystem_, combined);

    // Refused as a whole (same or nested folders), or stopped by a full disk: the rest stays too.
    const bool stopped = std::ranges::any_of(report.failures, [](const Relocator::Failure& failure) {
        // An empty path marks a failure that belongs to no single file.
        return failure.path.empty() || failure.reason == Relocator::outOfSpace;
    });
    // Without other files the relocator's report is already complete. When both paths are the same
    // folder, the files are where they belong and must not be moved onto themselves.
    if (stopped || others.empty() || StorageLocations::samePath(source, target, fileSystem_))
        return report;

    for (const Relocator::Item& item : others) {
        try {
            // The relative path is kept, so subfolders reappear under the target. A file already
            // found there counts as handled, which lets a repeated run pass over earlier work.
            if (Relocator::moveFile(source / item.relativePath, target / item.relativePath, forceCopy,
                                    fileSystem_) == Relocator::FileOutcome::moved)
                ++report.moved;
            else
                ++report.alreadyThere;
            report.bytes += item.size;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // One failed file does not stop the others, except when the disk is full, where the
            // remaining moves would be expected to fail as well.
            report.failures.push_back({item.relativePath, Relocator::reason(error)});
            if (Relocator::isOutOfSpace(error))
                break;
        }
        // A file that failed is counted as done too; otherwise the progress would never reach its
        // total.
        ++state.filesDone;
        state.bytesDone += item.size;
        if (progress)
            progress(state);
    }
    // Folders that held only other files have become empty just now, after the relocator finished,
    // so they need this separate pass.
    Relocator::removeEmptyFolders(source, fileSystem_);
    return report;
}

bool LegacyStorageMigration::removeLegacyFolderIfEmpty(const fs::path& folder) const {
    // Has to come before the listing, where an empty subfolder would appear as an entry and keep
    // the whole folder alive.
    RecordingsRelocator::removeEmptyFolders(folder, fileSystem_);
    try {
        // A folder with only ".DS_Store" is removed; one that also holds "notes.txt" stays. A
        // legacy queue file still lying here keeps the folder as well.
        for (const auto& entry : fileSystem_.list(folder))
            if (entry.name != RecordingFileName::finderMetadata)
                return false; // the user's own files stay, and so does the folder
        fileSystem_.remove(folder);
        return true;
    } catch (...) {
        // A failed listing or removal means only that the folder was not removed; the caller goes
        // on to finish the migration.
        return false;
    }
}

std::string_view toString(LegacyStorageMigration::Probe probe) {
    switch (probe) {
    case LegacyStorageMigration::Probe::absent:
        return "absent";
    case LegacyStorageMigration::Probe::present:
        return "present";
    case LegacyStorageMigration::Probe::unreadable:
        return "unreadable";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new enumerator is not handled.
    return "?";
}

std::string_view toString(LegacyStorageMigration::Outcome::Kind kind) {
    switch (kind) {
    case LegacyStorageMigration::Outcome::Kind::completed:
        return "completed";
    case LegacyStorageMigration::Outcome::Kind::incomplete:
        return "incomplete";
    case LegacyStorageMigration::Outcome::Kind::notNeeded:
        return "notNeeded";
    }
    return "?";
}

} // namespace velnor
