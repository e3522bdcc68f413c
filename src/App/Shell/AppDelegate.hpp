#pragma once

#include "App/Shell/AppServices.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class AlertPresenter;
class BrowserTabProviding;
class CallDetector;
class CallRecordingWiring;
class CallSessionPolicy;
class DeviceTokenBootstrap;
class Dialogs;
class DictationController;
class Executor;
class HotKeyManager;
class MeetingCoordinator;
class MicActivityMonitor;
class NotificationActionWiring;
class LocalKeyEvents;
class Pasteboard;
class PermissionsModel;
class PermissionsWiring;
class RecordCommands;
class SettingsManager;
class SettingsWindowController;
class ShortcutWiring;
class SleepWakeHandling;
class StatusItem;
class StatusMenu;
class StorageWiring;
class TerminationSequence;
class UpdateCrashWiring;

// One entry of a menu model: drawn by the interface layer, inspected by tests.
struct MenuEntry {
    enum class Modifier { command, commandShift };
    std::string title;
    std::string action; // the selector the entry sends; empty for a separator
    std::string key;
    Modifier modifiers = Modifier::command;
    bool separator = false;

    static MenuEntry separatorEntry() { return {{}, {}, {}, Modifier::command, true}; }
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct MenuModel {
    std::string title;
    std::vector<MenuEntry> entries;
    friend bool operator==(const MenuModel&, const MenuModel&) = default;
};

// What the process hands the delegate besides the graph.
struct AppDelegateOptions {
    // Shows the shell's alerts; none: they are logged and answered with their last button.
    std::shared_ptr<AlertPresenter> alerts;
    // Told each component's launch step by name in launch order ("setupCrashReporting", "buildMenu",
    // ...). True means the hook did the step, so the component's does not run; for
    // "setupCrashReporting" true ends the launch there, as a roll-back would.
    std::function<bool(std::string_view step)> launchStep;
    // Told each time the permissions are re-read (the application became active, a recording was
    // refused), after the re-read started.
    std::function<void()> refreshPermissions;
    // The desktop's pasteboard; none: one in memory.
    std::shared_ptr<Pasteboard> pasteboard;
    // Key events to the application's own windows, where the settings capture shortcuts; none: no
    // monitor can be installed.
    std::shared_ptr<LocalKeyEvents> localKeyEvents;
    // The desktop's panels (the diagnostics export's save panel); none: every panel is cancelled.
    std::shared_ptr<Dialogs> dialogs;
    // Ends the event loop; called once, after applicationWillTerminate.
    std::function<void()> exitEventLoop;
    // Whether the process draws the setup wizard; where it does not, an opened wizard is not on screen.
    bool drawsSetupWizard = true;
};

// The application's delegate: built by the composition root on the main queue before the event loop
// runs; the loop then delivers the launch, activation requests and termination. It reaches the shared
// services through the graph the composition root built, which outlives it, and owns the shell's own: the
// settings store, the shortcuts, call detection, the recording commands and, made on first use, the meeting
// coordinator and the dictation controller. Main queue only, except where a member says otherwise.
class AppDelegate {
public:
    enum class Phase { constructed, launched, launchAborted };

    explicit AppDelegate(const AppServices& services, AppDelegateOptions options = {});
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();
    // The user or the system asks the application to quit (the menu's quit row, a termination signal):
    // the termination sequence decides, then the application terminates at once, later or not at all.
    // Asked again while a quit waits for the user's answer, a running recording is stopped without
    // asking; a quit the user cancelled is over, and the next request asks again.
    void terminate();
    // The way out: the services stop in their order, then the event loop ends. Runs once.
    void applicationWillTerminate();
    bool hasTerminated() const { return terminated_; }
    // Opens the setup wizard again, or brings the open one to the front.
    void reopenOnboarding();
    // Brings the application to the front (another launch asked for it).
    void activate();
    Phase phase() const { return phase_; }

    // The main menu: only "Правка", so that text fields get undo, cut, copy, paste and select-all.
    void installEditMenu();
    const std::optional<MenuModel>& mainMenu() const { return mainMenu_; }
    // The application's only permanent interface; none before the launch made it.
    StatusItem* statusItem() const;

    // Whether a window may open by itself now: not while a recording runs (paused too), a call is
    // detected or a dictation clip is recorded. Makes the coordinator and the dictation controller.
    bool isUserBusy();

    SettingsManager& settings() const { return *settings_; }
    HotKeyManager& hotKeys() const { return *hotKeys_; }
    CallDetector& callDetector() const { return *callDetector_; }
    MicActivityMonitor& micActivityMonitor() const { return *micActivityMonitor_; }
    CallSessionPolicy& callSession() const { return *callSession_; }
    AlertPresenter& alerts() const { return *alerts_; }
    RecordCommands& recordCommands() const { return *recordCommands_; }
    CallRecordingWiring& callRecording() const { return *callRecording_; }
    // Made on first use, once.
    MeetingCoordinator& coordinator();
    DictationController& dictationController();
    // Whether the data folder existed when the delegate was built; tells the storage migration whether
    // this installation was used before.
    bool internalFolderExistedAtLaunch() const { return internalFolderExistedAtLaunch_; }

    // The shell's components, built with the delegate.
    StatusMenu& statusMenu() const;
    DeviceTokenBootstrap& deviceTokenBootstrap() const;
    SettingsWindowController& settingsWindow() const;
    PermissionsModel& permissionsModel() const;
    PermissionsWiring& permissionsWiring() const;
    NotificationActionWiring& notificationActions() const;
    ShortcutWiring& shortcuts() const;
    StorageWiring& storageWiring() const;
    UpdateCrashWiring& updateCrash() const;
    SleepWakeHandling& sleepWake() const;
    TerminationSequence& termination() const;

private:
    struct MeetingStack;
    struct Shell;
    // The busy state as other threads read it (the notification manager asks from its posting
    // thread); refreshed on the main queue whenever one of its inputs changes.
    struct BusySnapshot {
        std::atomic<bool> recording{false};
        std::atomic<bool> call{false};
    };

    void assertOnMainQueue() const;
    void refreshBusySnapshot();
    // True when the launch hook did the step.
    bool hookedStep(std::string_view step);
    // Runs the launch step unless the launch hook did it.
    void step(std::string_view name, const std::function<void()>& run);
    void rebuildDictationHistoryMenu(const std::vector<std::string>& history);
    void startPublicConfigFetch();
    void installKeepAudioProvider();
    void observeDictationHistory();
    // The snapshot's call flag follows the detector's calls (their end comes as busyStateChanged).
    void followCallsForBusySnapshot();
    // The termination sequence's late answer to a quit.
    void replyToTerminate(bool terminate);

    void applyLaunchAtLoginDefault();

    const AppServices services_;
    Executor& mainQueue_;
    AppDelegateOptions options_;
    Phase phase_ = Phase::constructed;
    bool internalFolderExistedAtLaunch_ = false;
    bool followingCalls_ = false;
    bool presented_ = false;
    bool terminating_ = false;
    bool terminated_ = false;
    std::shared_ptr<AlertPresenter> alerts_;
    std::unique_ptr<SettingsManager> settings_;
    std::unique_ptr<HotKeyManager> hotKeys_;
    std::unique_ptr<BrowserTabProviding> tabProvider_;
    std::unique_ptr<CallDetector> callDetector_;
    std::unique_ptr<MicActivityMonitor> micActivityMonitor_;
    std::unique_ptr<CallSessionPolicy> callSession_;
    std::unique_ptr<MeetingStack> meeting_;
    std::shared_ptr<DictationController> dictation_;
    std::unique_ptr<RecordCommands> recordCommands_;
    std::unique_ptr<CallRecordingWiring> callRecording_;
    std::unique_ptr<Shell> shell_;
    std::vector<Subscription> subscriptions_;
    std::optional<MenuModel> mainMenu_;
    std::shared_ptr<BusySnapshot> busy_ = std::make_shared<BusySnapshot>();
    LifetimeToken<AppDelegate> self_{this};
};

} // namespace velnor
