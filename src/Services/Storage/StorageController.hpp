#pragma once

#include "Services/Storage/RecordingInventory.hpp"
#include "Services/Storage/RecordingsRelocator.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Clock;
class DeadLetterQueue;
class Executor;
class LaunchMigration;
class PendingAudioUploadQueue;
class PendingTranscriptQueue;
class RelocationGate;
class SettingsManager;
class Workspace;

// The one place that changes the recordings folder. It publishes the current folder and the state of
// a running move, answers whether the folder may change now, plans a change to a folder the user picked
// (refusals, warnings, what lies in the current folder), carries a plan out (the new folder is stored
// at once; existing recordings then move in the background and the delivery queues follow them) and
// tells the result in a notice. The launch migration shares its relocation state and notices.
//
// Bound to the main executor: every member is called there and every published value changes there.
// No file-system call on the folders runs on the main executor, whose window a folder on a hung volume
// would freeze: the plan and the move run on the two pools it is given, and what the interface shows of
// the current folder (whether it is the default one, whether it exists) comes from checks on a queue of
// their own, their answers returned to the main executor.
class StorageController {
public:
    using Progress = RecordingsRelocator::Progress;
    // Shows a folder in the file manager.
    using OpenFolder = std::function<void(const std::filesystem::path&)>;

    struct Notice {
        std::string text; // Russian
        bool isProblem = false;
        bool operator==(const Notice&) const = default;
    };

    // What would happen if the picked folder became the recordings folder.
    struct ChangePlan {
        struct Refusal {
            enum class Kind {
                busy,       // the change is blocked now; text: the blocked reason
                unusable,   // the new folder cannot take recordings; text: the problem
                sameFolder, // text empty
                nested,     // one folder lies inside the other; text empty
            };
            Kind kind = Kind::busy;
            std::string text;
            bool operator==(const Refusal&) const = default;
        };

        std::filesystem::path oldDirectory; // the recordings folder when the plan was made
        std::filesystem::path newDirectory; // the picked folder, standardized
        std::optional<Refusal> refusal;
        // Everything below is empty or 0 with a refusal.
        std::vector<RecordingsFolderWarning> warnings;
        int existingFiles = 0;          // files a full move would take: recordings and the app's own items
        std::int64_t existingBytes = 0; // their total size
        int unfinishedRecordings = 0;   // recordings without a delivered transcript
        // Files of the user's own in the current folder; never moved, listed so the confirmation can
        // say they stay.
        std::vector<RecordingInventory::Item> otherFiles;
        // The picked folder is the default one under another spelling: how the change is stored.
        bool newDirectoryIsDefault = false;

        bool operator==(const ChangePlan&) const = default;
    };

    // What the last check of the current folder found; until its first answer, the folder counts as
    // present and as the default one only when spelled as it.
    struct FolderState {
        std::filesystem::path directory; // the folder checked: the current folder when it was made
        bool isDefault = false;          // canonically the default recordings folder
        bool exists = true;
        bool operator==(const FolderState&) const = default;
    };

    // What the controller runs on. Everything referenced must outlive the controller and any move it
    // started. Files are reached through the layout's file system.
    struct Environment {
        Executor& main;
        Executor& planQueue; // user-initiated pool: the plan's checks and inventory
        Executor& moveQueue; // utility pool: moves and queue rewrites
        // A serial queue of its own: checks of the current folder and the reveal's look at it, which a
        // hung volume may hold up for good without starving a pool.
        Executor& checkQueue;
        Clock& clock; // the launch migration's attempt times
        RelocationGate& gate;
    };

    struct Queues {
        PendingTranscriptQueue& transcripts;
        PendingAudioUploadQueue& audio;
        DeadLetterQueue& deadLetters;
    };

    static constexpr std::string_view moveTitle = "Переносим записи…";
    static constexpr std::string_view relocatingText =
        "Идёт перенос записей — подождите, пока он закончится.";

    // Reads the current folder from `locations` and starts its first check; touches no file.
    StorageController(StorageLocations locations, Queues queues, OpenFolder openFolder,
                      Environment environment);
    ~StorageController();
    StorageController(const StorageController&) = delete;
    StorageController& operator=(const StorageController&) = delete;

    // The opener of the desktop: the folder's file URL handed to the workspace.
    static OpenFolder workspaceOpener(Workspace& workspace);

    // Published state.
    PublishedView<std::filesystem::path> recordingsDirectory() { return PublishedView(recordingsDirectory_); }
    PublishedView<bool> isRelocating() { return PublishedView(isRelocating_); }
    PublishedView<std::string> relocationTitle() { return PublishedView(relocationTitle_); }
    PublishedView<std::optional<Progress>> progress() { return PublishedView(progress_); }
    PublishedView<std::optional<Notice>> notice() { return PublishedView(notice_); }
    PublishedView<std::optional<std::string>> fallbackNotice() { return PublishedView(fallbackNotice_); }
    PublishedView<FolderState> folderState() { return PublishedView(folderState_); }

    const StorageLocations& locations() const { return locations_; }

    // Installed by the application shell: why recordings are busy now ("идёт запись встречи"), or none.
    void setBusyReason(std::function<std::optional<std::string>()> busyReason);
    // The settings store that mirrors the chosen folder; null for none. It must outlive the controller
    // or be unset first.
    void setSettings(SettingsManager* settings);

    // Why the folder cannot change now, as a sentence; none when it can.
    std::optional<std::string> changeBlockedReason() const;
    // The current folder with the home folder shown as "~".
    std::string recordingsDirectoryDisplay() const;
    // Whether the current folder is the default one, as its last check found.
    bool isDefaultRecordingsDirectory() const;
    // Checks the current folder again; `folderState` keeps its last answer until the new one arrives.
    // Answers that arrive after a newer check started, or after the controller is gone, are dropped.
    void recheckFolder();

    // Plans a change to `folder`. The checks run on the plan pool (they may create the folder); the
    // task resumes on the caller's executor. Never fails: a problem is a refusal.
    Task<ChangePlan> prepareChange(std::filesystem::path folder);
    // Carries a plan out; returns at once. A refused plan does nothing. A change that became blocked
    // since planning gives a problem notice and changes nothing. Otherwise the folder is stored and,
    // when the current folder holds files, they move in the background: all of them with
    // `moveExisting`, else only unfinished recordings. The result arrives as `notice`.
    void apply(const ChangePlan& plan, bool moveExisting);

    // Opens the recordings folder, or the default folder (created when missing) when the current one
    // is not there or its volume does not answer within 1.5 s. The returned task runs on the main
    // executor and looks at the folders on the check queue; dropping the handle does not stop it.
    TaskHandle<void> revealRecordingsFolder();
    void acknowledgeNotice();

    // "1 файл", "2 файла", "5 файлов", "21 файл", "111 файлов".
    static std::string filesText(std::int64_t count);

    // Shared with the launch migration.
    void beginRelocation(std::string title);
    void endRelocation();
    void setProgress(std::optional<Progress> progress);
    void setNotice(std::optional<Notice> notice);
    void setFallbackNotice(std::optional<std::string> text);
    // Reads the current folder from the layout again.
    void refreshRecordingsDirectory();

    // The one-time move out of the legacy layout, run under this controller's relocation state and
    // notices. Once per launch; `completion` runs exactly once on the main executor.
    void runLaunchMigration(bool installLooksUsed, std::function<void()> completion);
    // Starts a put-off or unfinished legacy migration when nothing is busy and it is due.
    void retryMigrationIfIdle(Date now);
    bool migrationDeferred() const;
    std::optional<Date> lastMigrationAttempt() const;
    // The folder a new recording goes to: keeps `fallbackNotice` in step with it.
    void noteRecordingTarget(const StorageLocations::RecordingTarget& target);

private:
    void assertOnMain() const;
    void startFolderMove(std::filesystem::path from, std::filesystem::path to,
                         RecordingInventory::Scope scope, bool keptInPlace);
    // Publishes the current folder; `state` when its facts are known, else a first guess and a check.
    void showRecordingsDirectory(std::optional<FolderState> known);
    void startFolderCheck();
    void finishFolderMove(const RecordingsRelocator::Report& report, const std::filesystem::path& old,
                          bool keptInPlace);
    std::string display(const std::filesystem::path& folder) const;

    StorageLocations locations_;
    Queues queues_;
    OpenFolder openFolder_;
    Environment env_;
    std::function<std::optional<std::string>()> busyReason_;
    SettingsManager* settings_ = nullptr;

    Published<std::filesystem::path> recordingsDirectory_;
    Published<bool> isRelocating_{false};
    Published<std::string> relocationTitle_;
    Published<std::optional<Progress>> progress_;
    Published<std::optional<Notice>> notice_;
    Published<std::optional<std::string>> fallbackNotice_;
    Published<FolderState> folderState_;
    std::uint64_t folderChecks_ = 0; // checks started; an answer counts only from the latest

    // Background work holds this weakly and drops its results once the controller is gone.
    LifetimeToken<StorageController> alive_{this};
    // The controller's own entry into the gate for a running legacy migration; left on destruction
    // when the migration outlives the controller.
    bool migrationHoldsGate_ = false;
    // Last, so it goes first: its callbacks reach the members above.
    std::unique_ptr<LaunchMigration> launchMigration_;
};

// Shows one recording file in the file manager.
class RecordingsFinder {
public:
    RecordingsFinder() = delete;
    // Finds the file (also in the other known folders) and selects it; when it is nowhere, opens the
    // folder it would lie in, else the recordings folder. The search and the looks at the folders run on
    // `fileQueue`; the workspace is called from the calling task's executor.
    static Task<void> reveal(std::filesystem::path file, const StorageLocations& locations,
                             Workspace& workspace, Executor& fileQueue);
};

} // namespace velnor
