#pragma once

#include "Services/Storage/LegacyStorageMigration.hpp"
#include "Services/Storage/RecordingsRelocator.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class DeadLetterQueue;
class Executor;
class FileSystem;
class PendingAudioUploadQueue;
class PendingTranscriptQueue;
class RelocationGate;

// When the legacy migration runs: at launch unless it was done before, the installation is fresh, or
// recordings are busy; later, when the application is idle, after it was put off (at once) or ended
// incomplete (no sooner than retryInterval after its last start). The storage controller owns it and
// lends it its relocation state and notices through Host.
//
// Lives on the main executor: every member is called there, and the host's callbacks run there. The
// migration itself runs on the background executor; its progress and outcome come back to the main
// executor in the order produced, the outcome last. When this object is gone by then, the outcome is
// dropped but the launch completion still runs.
class LaunchMigration {
public:
    static constexpr Duration retryInterval = std::chrono::seconds(1800);
    static constexpr std::string_view relocationTitle = "Переносим записи из «Документов»…";

    // What the launch migration uses of the storage controller; called on the main executor only.
    struct Host {
        // Why recordings are busy now (a recording or processing runs), or none.
        std::function<std::optional<std::string>()> busyReason;
        // A folder move or the migration is running.
        std::function<bool()> isRelocating;
        // Marks a relocation running under the title (this enters the relocation gate) and ends it.
        std::function<void(std::string_view title)> beginRelocation;
        std::function<void()> endRelocation;
        // The latest progress of the running migration.
        std::function<void(const RecordingsRelocator::Progress&)> setProgress;
        // Reads the layout's recordings folder again; the migration may have changed it.
        std::function<void()> refreshRecordingsDirectory;
        // The result to tell the user (Russian); a problem when `isProblem`.
        std::function<void(std::string text, bool isProblem)> showNotice;
    };

    using Completion = std::function<void()>;

    // The queues, file system and gate must outlive this object and every migration it starts.
    LaunchMigration(StorageLocations locations, PendingTranscriptQueue& transcriptQueue,
                    PendingAudioUploadQueue& audioQueue, DeadLetterQueue& deadLetters, Host host,
                    Executor& main, Executor& background, Clock& clock);
    LaunchMigration(StorageLocations locations, PendingTranscriptQueue& transcriptQueue,
                    PendingAudioUploadQueue& audioQueue, DeadLetterQueue& deadLetters, Host host,
                    Executor& main, Executor& background, Clock& clock, FileSystem& fileSystem,
                    RelocationGate& gate);
    ~LaunchMigration();
    LaunchMigration(const LaunchMigration&) = delete;
    LaunchMigration& operator=(const LaunchMigration&) = delete;

    // Once per launch. `completion` runs exactly once, on the main executor: at once when the migration
    // is not run now, otherwise after it has ended.
    void runLaunchMigration(bool installLooksUsed, Completion completion);
    // Starts a put-off or unfinished migration when nothing is busy and it is due.
    void retryMigrationIfIdle(Date now);

    bool migrationDeferred() const;
    std::optional<Date> lastMigrationAttempt() const;

    // The notice a finished migration shows, if any: (text, isProblem).
    struct Notice {
        std::string text;
        bool isProblem = false;
        bool operator==(const Notice&) const = default;
    };
    static std::optional<Notice> noticeFor(const LegacyStorageMigration::Outcome& outcome,
                                           const std::filesystem::path& home);

    // The fallback note for a new recording's folder, given the note shown now: the text while the
    // recording goes to the default folder in place of the chosen one, none otherwise. Logs the
    // fallback when its text is new.
    static std::optional<std::string> noteRecordingTarget(const StorageLocations::RecordingTarget& target,
                                                          const std::optional<std::string>& current);

private:
    struct State;
    void startMigration(Completion completion);

    std::shared_ptr<State> state_;
};

} // namespace velnor
