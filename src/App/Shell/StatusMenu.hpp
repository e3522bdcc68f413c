#pragma once

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/RecordCommands.hpp"
#include "Models/ProcessingJob.hpp"
#include "Platform/Menu.hpp"
#include "Services/Delivery/ServerReachability.hpp"
#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class AlertPresenter;
class CallSessionPolicy;
class HotKeyManager;
class MyTranscriptsMenu;
class NotificationPosting;
class Pasteboard;
class SettingsManager;
class SleepBlocker;
class StatusItem;

// The status-bar item and its menu: every row, the observers that keep them in step with the
// recording, the processing queue, pairing and the server, the icon, tooltip and status line, the
// running-time line, the last failure with its red badge, the dead letters and the dictation history.
// Main queue only; observers, the timer and tasks hold it weakly.
class StatusMenu {
public:
    using State = MeetingCoordinator::State;

    // What clicking the status line does.
    enum class StatusLineAction { openSettings, openPairing, retryKeychain };

    // What the idle status line shows for a block reason.
    struct StatusLine {
        std::string text;
        std::string tooltip;
        // The user must act: the error icon instead of the idle one.
        bool isProblem = false;
        std::optional<StatusLineAction> action;
        friend bool operator==(const StatusLine&, const StatusLine&) = default;
    };

    // Every row of the menu, top to bottom; the rows other components maintain are handed to them.
    struct Items {
        std::shared_ptr<Menu> menu;
        std::shared_ptr<MenuItem> statusMenuItem;
        // Only when the server address was unusable when the menu was built.
        std::shared_ptr<MenuItem> serverURLProblemItem;
        std::shared_ptr<MenuItem> permissionsWarningItem;
        std::shared_ptr<MenuItem> callDetectionWarningItem;
        std::shared_ptr<MenuItem> lastFailureMenuItem;
        std::shared_ptr<MenuItem> deadLetterRetryMenuItem;
        std::shared_ptr<MenuItem> pairingRequiredMenuItem;
        std::shared_ptr<MenuItem> keychainRetryMenuItem;
        std::shared_ptr<MenuItem> updateMenuItem;
        std::shared_ptr<MenuItem> rollbackMenuItem;
        std::shared_ptr<MenuItem> recordingMenuItem;
        std::shared_ptr<MenuItem> pauseMenuItem;
        std::shared_ptr<MenuItem> dictationHistoryItem;
        std::shared_ptr<MenuItem> myTranscriptsItem;
        std::shared_ptr<MenuItem> storageNoticeMenuItem;
        std::shared_ptr<MenuItem> recordingsFallbackMenuItem;
        std::shared_ptr<MenuItem> audioRetentionNoticeMenuItem;
        std::shared_ptr<MenuItem> settingsItem;
        std::shared_ptr<MenuItem> quitItem;
    };

    // What the rows are built from.
    struct ItemOptions {
        std::string headerTitle = "Velnor";
        std::optional<std::string> serverURLProblem;
        bool customerEdition = false;
        // The my-transcripts row (its owner's); a placeholder row when none.
        std::shared_ptr<MenuItem> myTranscriptsItem;
    };

    enum class Icon { idle, error, processing, paused, recording };

    // What one rendering of the state puts on the status item and the rows.
    struct Rendering {
        Icon icon = Icon::idle;
        // None leaves the tooltip as it was.
        std::optional<std::string> tooltip;
        std::string statusTitle;
        bool statusLineClickable = false;
        std::string recordTitle;
        bool recordEnabled = true;
        bool pauseHidden = true;
        std::string pauseTitle = "Пауза";
        // The running-time line ticks, with this suffix.
        bool timerRuns = false;
        std::string queueSuffix;
        friend bool operator==(const Rendering&, const Rendering&) = default;
    };

    // What a rendering is computed from.
    struct RenderInputs {
        State state;
        std::vector<ProcessingJob> jobs;
        bool paused = false;
        double recordedSeconds = 0;
        RecordBlockReason blockReason;
        bool canRecord = true;
        std::string headerTitle = "Velnor";
        bool customerEdition = false;
    };

    // The rows' actions that other parts of the shell perform; a missing one does nothing.
    struct Hooks {
        std::function<void()> openPermissionsFromMenu;
        // The setup wizard (reopenOnboarding).
        std::function<void()> openPairing;
        std::function<void()> retryKeychainAccess;
        std::function<void()> updateFromMenu;
        std::function<void()> rollbackFromMenu;
        std::function<void()> storageNoticeClicked;
        std::function<void()> audioRetentionNoticeClicked;
        // The application quits (the quit gate decides).
        std::function<void()> terminate;
        // Shows the settings window, building it at `tab` the first time.
        std::function<void(const std::string& tab)> showSettingsWindow;
        // Brings the application to the front.
        std::function<void()> activate;
        // The shortcuts' 900 s pause reminder.
        std::function<void(bool paused)> updatePauseReminder;
        // The crash reporter's recording flag.
        std::function<void(bool recording)> setCrashReporterRecording;
        // The update controller re-evaluates its quiet moment; none without one.
        std::function<void()> busyStateChanged;
        // StorageController::retryMigrationIfIdle.
        std::function<void(Date now)> retryMigrationIfIdle;
        // Re-reads the permissions, without waiting.
        std::function<void()> refreshPermissions;
        // The poll worker's dead letters: their count (read from the file), and sending them back.
        std::function<std::size_t()> deadLetterCount;
        std::function<std::size_t()> retryDeadLetters;
    };

    struct Dependencies {
        Executor& mainQueue;
        Clock& clock;
        SettingsManager& settings;
        // The coordinator, made on first use.
        std::function<MeetingCoordinator&()> coordinator;
        RecordCommands& commands;
        // The poll worker's reachability and whether it has polled at all.
        PublishedView<ServerReachability> reachability;
        PublishedView<bool> hasAttemptedPoll;
        SleepBlocker& sleepBlocker;
        HotKeyManager& hotKeys;
        CallSessionPolicy& callSession;
        NotificationPosting& notifications;
        StatusItem& statusItem;
        Pasteboard& pasteboard;
        AlertPresenter& alerts;
        // Made on first use; none leaves a placeholder row.
        std::function<MyTranscriptsMenu&()> myTranscripts;
        // The build's server label (AppConstants::serverLabel).
        std::optional<std::string> serverLabel;
        bool customerEdition = false;
        Hooks hooks;
        SystemLog logger{"com.velnor.app", "AppDelegate"};
    };

    static constexpr Duration timerInterval = std::chrono::seconds(1);
    static constexpr std::size_t failureTitleLimit = 60;
    static constexpr std::size_t historyTitleLimit = 44;
    // The day count of the default retention, fixed in the notice's title.
    static constexpr int defaultRetentionDays = 30;

    explicit StatusMenu(Dependencies dependencies);
    ~StatusMenu();
    StatusMenu(const StatusMenu&) = delete;
    StatusMenu& operator=(const StatusMenu&) = delete;

    // --- Pure parts, shared with the drawing tests ---
    // "Velnor — " and the trimmed label; "Velnor" without a label of substance.
    static std::string headerTitle(const std::optional<std::string>& serverLabel);
    static std::optional<StatusLine> statusLine(const RecordBlockReason& reason, bool customerEdition);
    // The first job's stage as the menu says it; none without jobs.
    static std::optional<std::string> queueLabel(const std::vector<ProcessingJob>& jobs);
    // " · <label> (<count>)", empty without jobs.
    static std::string queueSuffix(const std::vector<ProcessingJob>& jobs);
    // "Запись mm:ss", minutes not folded into hours, then " · пауза" and the suffix.
    static std::string recordingTitle(double recordedSeconds, bool paused, std::string_view queueSuffix);
    static std::optional<std::string> deadLetterMenuTitle(long count);
    static std::string lastFailureTitle(const std::string& failure);
    static Rendering render(const RenderInputs& inputs);
    // The rows without actions, in order, with their titles, keys and visibility.
    static Items makeItems(const ItemOptions& options);
    // Puts a rendering on the rows and the status item; the status line gets `statusLineAction` when
    // it is clickable, else none (which shows it disabled).
    static void apply(const Rendering& rendering, Items& items, StatusItem& statusItem,
                      MenuItem::Action statusLineAction);

    // --- The delegate's operations ---
    // Builds every row once and makes the menu the status item's; runs menuWillOpen on every opening.
    void buildMenu();
    const Items& items() const { return items_; }
    // The four subscriptions; renders the current state at once.
    void observeState();
    void updateUI(const State& state, const std::vector<ProcessingJob>& jobs);
    void statusLineClicked();
    // A start or stop from the record command failed: the error icon, "Ошибка: " and the description
    // on the status line, the record row back to "Начать запись", the running-time line stopped.
    void showStartFailure(const std::string& description);
    void startTimer(const std::string& queueSuffix);
    void stopTimer();
    bool isTimerRunning() const { return static_cast<bool>(timer_); }
    void refreshRecordingTitle(const std::string& queueSuffix);
    void updateLastFailureUI(const std::optional<std::string>& failure);
    void showErrorBadge();
    void hideErrorBadge();
    void showLastFailure();
    void refreshDeadLetterItem();
    void retryDeadLetterSends();
    void rebuildDictationHistoryMenu(const std::vector<std::string>& history);
    void copyDictationHistoryItem(const MenuItem& item);
    void menuWillOpen();
    void openSettings() { openSettingsToTab("general"); }
    void openSettingsToTab(const std::string& tab);
    void openPairingFromMenu();

    // Ends its subscriptions (at termination).
    void cancelSubscriptions() { subscriptions_.clear(); }

private:
    using Weak = LifetimeToken<StatusMenu>::Weak;

    // Runs `work` on the main queue later, unless this is gone by then.
    void deliver(std::function<void(StatusMenu&)> work);
    void stateChanged(const State& state, const std::vector<ProcessingJob>& jobs, bool paused);
    void pairingChanged();
    MenuItem::Action action(void (StatusMenu::*member)());
    static MenuItem::Action hook(const std::function<void()>& hook);
    void scheduleTick(std::uint64_t generation);
    static Task<void> presentLastFailure(Weak weak, std::string failure);

    Dependencies deps_;
    Items items_;
    std::vector<Subscription> subscriptions_;
    // The running-time timer: its generation ends older ticks.
    TimerHandle timer_;
    std::uint64_t timerGeneration_ = 0;
    std::string timerSuffix_;
    LifetimeToken<StatusMenu> self_{this};
};

} // namespace velnor
