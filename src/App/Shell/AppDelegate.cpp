#include "App/Shell/AppDelegate.hpp"

#include "App/Shell/AlertPresenter.hpp"
#include "App/Shell/AppDelegateMeetingStack.hpp"
#include "App/Shell/AppDelegateShell.hpp"
#include "App/Shell/CallRecordingWiring.hpp"
#include "App/Shell/DictationFacilities.hpp"
#include "App/Shell/PermissionsServices.hpp"
#include "App/Shell/RecordCommands.hpp"
#include "Detection/CallDetector.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Detection/DefaultBrowserTabProvider.hpp"
#include "Detection/MicActivityMonitor.hpp"
#include "Detection/NSAppleScriptBrowserRunner.hpp"
#include "Dictation/DictationAudioBackend.hpp"
#include "Dictation/DictationController.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Platform/StatusItem.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Executor.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SystemLog.hpp"
#include "Transcription/GigaAMTranscriber.hpp"

#include <cassert>
#include <filesystem>
#include <unistd.h>

namespace velnor {

namespace {

SystemLog delegateLog() {
    return SystemLog("com.velnor.app", "AppDelegate");
}

constexpr CallDetector::Timing callDetectorTiming{
    .checkInterval = std::chrono::seconds(5),
    .graceSeconds = std::chrono::seconds(20),
    .tabGraceSeconds = std::chrono::seconds(30),
    .minEmptyTicks = 3,
    .micOnlyMaxDuration = std::chrono::seconds(14400),
};

constexpr MicActivityMonitor::Timing micActivityTiming{
    .pollInterval = std::chrono::milliseconds(1500),
    .startHysteresis = std::chrono::seconds(6),
    .endGrace = std::chrono::seconds(6),
};

std::optional<std::string> pinnedServerURL(const BundleInfo& bundle) {
    if (AppConstants::isCustomServerBuild(bundle))
        return AppConstants::defaultServerURL(bundle);
    return std::nullopt;
}

bool directoryExists(const std::filesystem::path& folder) {
    std::error_code ignored;
    return std::filesystem::is_directory(folder, ignored);
}

} // namespace

AppDelegate::AppDelegate(const AppServices& services, AppDelegateOptions options)
    : services_(services)
    , mainQueue_(services_.mainQueue)
    , options_(std::move(options)) {
    assertOnMainQueue();
    const AppPlatform& platform = services.platform;
    alerts_ = options_.alerts ? options_.alerts : std::make_shared<HeadlessAlertPresenter>(delegateLog());

    settings_ = std::make_unique<SettingsManager>(
        services.standardDefaults, pinnedServerURL(platform.bundle), services.tokenStore,
        AppConstants::isCustomServerBuild(platform.bundle), services.server, mainQueue_, services.tokenQueue,
        platform.clock);
    hotKeys_ = std::make_unique<HotKeyManager>(platform.system.hotKeys, mainQueue_);
    // The runner is the provider's alone, so a refresh still running on the queue keeps it.
    tabProvider_ = std::make_unique<DefaultBrowserTabProvider>(
        std::make_shared<NSAppleScriptBrowserRunner>(platform.desktop.appleEvents), platform.clock,
        platform.serialQueue(DefaultBrowserTabProvider::queueLabel));
    callDetector_ = std::make_unique<CallDetector>(
        CallDetector::Dependencies{.main = mainQueue_,
                                   .background = platform.serialQueue("com.velnor.app.window-reads"),
                                   .clock = platform.clock,
                                   .workspace = platform.desktop.workspace,
                                   .accessibility = platform.desktop.accessibility,
                                   .tabProvider = *tabProvider_},
        callDetectorTiming);
    micActivityMonitor_ = std::make_unique<MicActivityMonitor>(
        MicActivityMonitor::Dependencies{.listProvider = platform.desktop.audioProcesses,
                                         .queue = platform.serialQueue("com.velnor.app.mic-activity"),
                                         .main = mainQueue_,
                                         .clock = platform.clock},
        static_cast<std::int32_t>(::getpid()), micActivityTiming);
    callSession_ = std::make_unique<CallSessionPolicy>();
    internalFolderExistedAtLaunch_ = directoryExists(services.storage.internalDirectory());

    const auto weak = self_.weak();
    // The commands and the wiring are the delegate's own, so they never outlive it.
    auto coordinatorOf = [this]() -> MeetingCoordinator& { return coordinator(); };
    PollWorker& pollWorker = services.pollWorker;
    recordCommands_ = std::make_unique<RecordCommands>(RecordCommands::Dependencies{
        .mainQueue = mainQueue_,
        .clock = platform.clock,
        .settings = *settings_,
        .coordinator = coordinatorOf,
        .reachability = [&pollWorker] { return pollWorker.reachability().get(); },
        .hasAttemptedPoll = [&pollWorker] { return pollWorker.hasAttemptedPoll().get(); },
        .callSession = *callSession_,
        .alerts = *alerts_,
        .customerEdition = AppConstants::isOstrineCompiled,
        .shell =
            {
                .isProbingShortcut = [weak] { return weak.get() && weak.get()->hotKeys_->isProbing(); },
                .activate =
                    [weak] {
                        if (AppDelegate* self = weak.get())
                            self->activate();
                    },
                .showStartFailure =
                    [weak](const std::string& description) {
                        if (AppDelegate* self = weak.get())
                            self->shell_->statusMenu->showStartFailure(description);
                    },
                .retryKeychainAccess =
                    [weak] {
                        if (AppDelegate* self = weak.get())
                            self->shell_->deviceToken->retryKeychainAccess();
                    },
                .notifySetupRequired =
                    [weak](bool paired) {
                        if (AppDelegate* self = weak.get())
                            self->shell_->deviceToken->notifySetupRequired(paired);
                    },
                .refreshPermissions =
                    [weak] {
                        if (AppDelegate* self = weak.get())
                            self->shell_->refreshPermissions();
                    },
                .openPermissionsWindow =
                    [weak] {
                        if (AppDelegate* self = weak.get())
                            self->shell_->permissionsWiring->openPermissionsWindow();
                    },
                .microphoneDenied =
                    [weak] {
                        AppDelegate* self = weak.get();
                        return self && self->shell_->permissions->status(PermissionKind::microphone) ==
                                           PermissionStatus::denied;
                    },
                .openMicrophoneSettings =
                    [weak] {
                        if (AppDelegate* self = weak.get())
                            self->shell_->openMicrophoneSettings();
                    },
                // The server asked for a new pairing: the same answer as when it says so itself.
                .requestReauthorization =
                    [] { NotificationCenter::defaultCenter().post(std::string(velnorNeedsReauthorization)); },
            },
    });
    callRecording_ = std::make_unique<CallRecordingWiring>(CallRecordingWiring::Dependencies{
        .mainQueue = mainQueue_,
        .clock = platform.clock,
        .settings = *settings_,
        .detector = *callDetector_,
        .monitor = micActivityMonitor_.get(),
        .callSession = *callSession_,
        .notifications = services.notifications,
        .coordinator = coordinatorOf,
        .commands = *recordCommands_,
        .busyStateChanged =
            [weak] {
                AppDelegate* self = weak.get();
                if (!self)
                    return;
                self->refreshBusySnapshot();
                if (UpdateController* updates = self->shell_->updateCrash->updateController())
                    updates->busyStateChanged();
            },
        .refreshPermissions =
            [weak] {
                if (AppDelegate* self = weak.get())
                    self->shell_->refreshPermissions();
            },
        .refreshWarningItem =
            [weak] {
                if (AppDelegate* self = weak.get())
                    self->shell_->permissionsWiring->refreshCallDetectionWarningItem();
            },
        .debugLog = services.debugLog,
    });
    shell_ = std::make_unique<Shell>(*this, options_.pasteboard);
}

AppDelegate::~AppDelegate() {
    // Providers on the manager outlive the delegate: they answer as for a gone delegate.
    NotificationManager& notifications = services_.notifications;
    notifications.isQuietPeriod.set(nullptr);
    notifications.isRecordingActive.set(nullptr);
    callDetector_->stop();
    micActivityMonitor_->stop();
}

void AppDelegate::assertOnMainQueue() const {
    assert(mainQueue_.isCurrent() && "AppDelegate is used on the main queue only");
}

MeetingCoordinator& AppDelegate::coordinator() {
    assertOnMainQueue();
    if (!meeting_) {
        meeting_ = std::make_unique<MeetingStack>(services_, *settings_, services_.sleepBlocker,
                                                  [this](const MeetingCoordinator::RecordingTarget& target) {
                                                      shell_->storage->noteRecordingTarget(target);
                                                  });
        const auto weak = self_.weak();
        subscriptions_.push_back(meeting_->coordinator.state().observe([weak](const auto&) {
            if (AppDelegate* self = weak.get())
                self->refreshBusySnapshot();
        }));
    }
    return meeting_->coordinator;
}

DictationController& AppDelegate::dictationController() {
    assertOnMainQueue();
    if (dictation_)
        return *dictation_;
    const AppPlatform& platform = services_.platform;
    DictationFacilities& facilities = services_.dictation;
    dictation_ = DictationController::create({
        .mainQueue = mainQueue_,
        .settings = *settings_,
        .permissions = DictationPermissionAccess::live(shell_->permissionServices->privacy),
        .keyTaps = platform.system.keyTaps,
        .power = platform.system.power,
        .session = platform.system.session,
        .keyboardWatchers = platform.system.keyboardWatchers,
        .audio = facilities.audio,
        .backend = [defaults = services_.standardDefaults] { return currentDictationAudioBackend(defaults); },
        .audioFiles = facilities.audioFiles,
        .clipFolder = facilities.clipFolder,
        .recorderQueues = facilities.recorderQueues,
        .controlQueue = facilities.controlQueue,
        .focusQueue = facilities.focusQueue,
        .utilityQueue = facilities.utilityQueue,
        .sounds = facilities.sounds,
        .notifications = services_.notifications,
        .diagnostics = services_.clientDiagnostics,
        .loadModel = [&transcriber = services_.transcriber] { transcriber.loadModel(); },
        .runningTests = services_.testHost,
        .ownPid = static_cast<std::int32_t>(::getpid()),
        .runMainLoop = {},
        .recorder = nullptr,
        .focusElements = platform.dictation.elements,
        .transcriber = &services_.transcriber,
        .inserter = facilities.inserter,
    });
    // The update controller re-checks whether the application is busy once the clips are through.
    dictation_->onClipQueueDrained = [weak = self_.weak()] {
        AppDelegate* self = weak.get();
        if (!self)
            return;
        if (UpdateController* updates = self->shell_->updateCrash->updateController())
            updates->busyStateChanged();
    };
    return *dictation_;
}

void AppDelegate::refreshBusySnapshot() {
    assertOnMainQueue();
    busy_->recording = meeting_ && meeting_->coordinator.state().get().isRecording();
    busy_->call = callDetector_->activeCall().has_value();
}

bool AppDelegate::isUserBusy() {
    assertOnMainQueue();
    const bool recording = coordinator().state().get().isRecording();
    const bool dictating = dictationController().state().get() == DictationController::State::recording;
    return !CallDetectionGate::mayInterruptUser(recording, callDetector_->activeCall().has_value(),
                                                dictating);
}

void AppDelegate::installEditMenu() {
    assertOnMainQueue();
    using Modifier = MenuEntry::Modifier;
    mainMenu_ = MenuModel{"Правка",
                          {{"Отменить", "undo:", "z"},
                           {"Повторить", "redo:", "z", Modifier::commandShift},
                           MenuEntry::separatorEntry(),
                           {"Вырезать", "cut:", "x"},
                           {"Копировать", "copy:", "c"},
                           {"Вставить", "paste:", "v"},
                           {"Выделить всё", "selectAll:", "a"}}};
}

void AppDelegate::applicationDidBecomeActive() {
    assertOnMainQueue();
    shell_->refreshPermissions();
}

void AppDelegate::terminate() {
    assertOnMainQueue();
    if (terminated_)
        return;
    // Asked again while the first quit waits: it no longer waits for the user.
    if (terminating_) {
        shell_->termination->forceQuit();
        return;
    }
    switch (shell_->termination->applicationShouldTerminate()) {
    case TerminationSequence::TerminateReply::terminateNow:
        applicationWillTerminate();
        break;
    case TerminationSequence::TerminateReply::terminateLater:
        terminating_ = true;
        break;
    case TerminationSequence::TerminateReply::terminateCancel:
        break;
    }
}

void AppDelegate::replyToTerminate(bool terminate) {
    assertOnMainQueue();
    terminating_ = false;
    if (terminate)
        applicationWillTerminate();
}

void AppDelegate::applicationWillTerminate() {
    assertOnMainQueue();
    if (terminated_)
        return;
    terminated_ = true;
    shell_->termination->applicationWillTerminate();
    if (options_.exitEventLoop)
        options_.exitEventLoop();
}

void AppDelegate::reopenOnboarding() {
    assertOnMainQueue();
    shell_->deviceToken->reopenOnboarding();
}

StatusItem* AppDelegate::statusItem() const {
    return presented_ ? shell_->statusItem.get() : nullptr;
}

StatusMenu& AppDelegate::statusMenu() const {
    return *shell_->statusMenu;
}

DeviceTokenBootstrap& AppDelegate::deviceTokenBootstrap() const {
    return *shell_->deviceToken;
}

SettingsWindowController& AppDelegate::settingsWindow() const {
    return *shell_->settingsWindow;
}

PermissionsModel& AppDelegate::permissionsModel() const {
    return shell_->permissionsModel();
}

PermissionsWiring& AppDelegate::permissionsWiring() const {
    return *shell_->permissionsWiring;
}

NotificationActionWiring& AppDelegate::notificationActions() const {
    return *shell_->notificationActions;
}

ShortcutWiring& AppDelegate::shortcuts() const {
    return *shell_->shortcuts;
}

StorageWiring& AppDelegate::storageWiring() const {
    return *shell_->storageWiring;
}

UpdateCrashWiring& AppDelegate::updateCrash() const {
    return *shell_->updateCrash;
}

SleepWakeHandling& AppDelegate::sleepWake() const {
    return *shell_->sleepWake;
}

TerminationSequence& AppDelegate::termination() const {
    return *shell_->termination;
}

void AppDelegate::activate() {
    assertOnMainQueue();
    // Windows come with the interface; until then coming to the front is only recorded.
    delegateLog().notice("activate: asked to come to the front");
}

} // namespace velnor
