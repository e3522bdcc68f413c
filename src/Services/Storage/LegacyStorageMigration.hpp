#pragma once

#include "Services/Storage/RecordingsRelocator.hpp"
#include "Services/Storage/StorageLocations.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class DeadLetterQueue;
class FileSystem;
class PendingAudioUploadQueue;
class PendingTranscriptQueue;
class RelocationGate;

// Moves an installation of an earlier version over to the current layout, once: the recordings folder
// kept in the legacy folder in Documents goes whole (every regular file in it, recording or not: the
// folder was the application's own) to the current target folder, the three delivery queue files kept
// beside them are merged into the current queues with their audio paths following the moved files,
// and the legacy folder is removed when nothing of value is left in it. The user defaults record
// whether it is finished or has to be tried again; a second run does only what the first could not.
//
// Recordings that cannot be moved stay where they are and the legacy recordings folder stays current
// (unless the user picked a folder), so nothing is lost or hidden.
//
// Holds references: the queues, the file system and the gate must outlive it.
class LegacyStorageMigration {
public:
    enum class Probe {
        absent,     // no legacy folder, or the path is not a folder
        present,    // a folder whose contents can be listed
        unreadable, // cannot be examined; see ProbeResult::reason
    };
    struct ProbeResult {
        Probe probe = Probe::absent;
        std::string reason; // the error's description, for `unreadable`
        bool operator==(const ProbeResult&) const = default;
    };

    struct Summary {
        int recordingFiles = 0; // moved, or found already in place
        int queueEntries = 0;   // adopted from the three legacy queue files together
        bool removedOldFolder = false;
        std::filesystem::path recordingsDirectory; // where the recordings went
        bool operator==(const Summary&) const = default;
    };

    struct Outcome {
        enum class Kind {
            completed,  // finished; the done flag is set
            incomplete, // something could not be done; it will be tried again
            notNeeded,  // done before, or nothing to migrate
        };
        Kind kind = Kind::notNeeded;
        Summary summary;                   // completed only
        std::vector<std::string> problems; // incomplete only; Russian, at least one

        static Outcome completed(Summary summary) { return {Kind::completed, std::move(summary), {}}; }
        static Outcome incomplete(std::vector<std::string> problems) {
            return {Kind::incomplete, {}, std::move(problems)};
        }
        static Outcome notNeeded() { return {}; }
        bool operator==(const Outcome&) const = default;
    };

    // The three legacy queue files in the order they are adopted, with the names the problem texts use.
    static constexpr std::string_view transcriptsLabel = "отправка расшифровок";
    static constexpr std::string_view audioUploadsLabel = "загрузка аудио";
    static constexpr std::string_view deadLettersLabel = "неотправленные";

    // Uses the layout's file system.
    LegacyStorageMigration(StorageLocations locations, PendingTranscriptQueue& transcriptQueue,
                           PendingAudioUploadQueue& audioQueue, DeadLetterQueue& deadLetters);
    LegacyStorageMigration(StorageLocations locations, PendingTranscriptQueue& transcriptQueue,
                           PendingAudioUploadQueue& audioQueue, DeadLetterQueue& deadLetters,
                           FileSystem& fileSystem, RelocationGate& gate);

    // Runs the migration. Synchronous and long-running: call it off the main thread. `forceCopy` is
    // passed to every file move. `progress` is called on the calling thread, once before the first file
    // and after each file. Never throws: every problem ends up in an `incomplete` outcome.
    Outcome run(bool forceCopy, const RecordingsRelocator::ProgressCallback& progress = {});

    ProbeResult probeLegacyFolder() const;

    // Whether the installation has been used, so that the legacy folder in Documents may be looked at:
    // a completed setup, a user name that is not blank, or a data folder that existed at launch.
    static bool installLooksUsed(std::string_view userName, bool setupCompleted,
                                 bool internalFolderExistedAtLaunch);

    // The problem text for a legacy folder that cannot be examined.
    static std::string unreadableProblem(std::string_view reason);

private:
    // Moves every regular file of the legacy recordings folder to the same place under `target`: the
    // recordings through the relocator, then the files it does not take for recordings.
    RecordingsRelocator::Report
    moveLegacyRecordings(const std::filesystem::path& source, const std::filesystem::path& target,
                         bool forceCopy, const RecordingsRelocator::ProgressCallback& progress) const;
    // Empties the folder's empty subfolders and removes it when nothing but ".DS_Store" is left.
    bool removeLegacyFolderIfEmpty(const std::filesystem::path& folder) const;
    // Adopts one legacy queue file; adds to `summary` or `problems`.
    template <class Adopt>
    void adoptQueueFile(std::string_view fileName, std::string_view label, const Adopt& adopt,
                        Summary& summary, std::vector<std::string>& problems) const;

    StorageLocations locations_;
    PendingTranscriptQueue& transcriptQueue_;
    PendingAudioUploadQueue& audioQueue_;
    DeadLetterQueue& deadLetters_;
    FileSystem& fileSystem_;
    RelocationGate& gate_;
};

std::string_view toString(LegacyStorageMigration::Probe probe);
std::string_view toString(LegacyStorageMigration::Outcome::Kind kind);

} // namespace velnor
