/*
 * Creates the components behind the application delegate and connects them to each other. The
 * constructor follows dependency order: what a component takes by reference is made before it,
 * while links to components made later are callbacks that look up their target when called. The
 * menu is built early because its rows are handed to the components that change them. Those
 * callbacks must therefore not run until construction is complete. The remaining methods serve the
 * components, such as the permissions window made on first use and the sweep for orphaned
 * recordings, and the destructor detaches the shell from the poll worker that outlives it.
 */
#include "App/Shell/AppDelegateShell.hpp"

#include "App/Shell/AlertPresenter.hpp"
#include "App/Shell/AppDelegateMeetingStack.hpp"
#include "App/Shell/CallRecordingWiring.hpp"
#include "App/Shell/RecordCommands.hpp"
#include "App/Shell/SystemSleepGate.hpp"
#include "Detection/CallDetector.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Detection/MicActivityMonitor.hpp"
#include "Diagnostics/DiagnosticsReportQueue.hpp"
#include "Diagnostics/MetricKitCrashSubscriber.hpp"
#include "Dictation/DictationController.hpp"
#include "Dictation/DictationPermission.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Permissions/SystemAudioPermission.hpp"
#include "Permissions/SystemSettingsOpener.hpp"
#include "Platform/PathMonitor.hpp"
#include "Platform/Sim/FixedSystemInformation.hpp"
#include "Platform/Sim/InMemoryPasteboard.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Platform/StatusItem.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SerialQueue.hpp"

namespace velnor {

namespace {

// The crash reporter on the data folder, reporting through the server client, with the log's tail.
std::shared_ptr<CrashReporter> makeCrashReporter(const AppServices& services, Executor& main) {
    const AppPlatform& platform = services.platform;
    // Static so that a reporter keeping a reference to it stays valid after this function returns.
    // It is used only if the platform gives no system information.
    static const sim::FixedSystemInformation unknownSystem("?", std::nullopt);
    const std::filesystem::path& data = services.sessionDirectory;
    // Shared because both the shell and the update and crash wiring hold the reporter. The report
    // queue and the session marker live under the same session folder, and the reporter takes
    // ownership of both.
    return std::make_shared<CrashReporter>(
        CrashReporter::Environment{
            .mainQueue = main,
            .system = platform.systemInformation ? *platform.systemInformation : unknownSystem,
            .bundle = platform.bundle,
            .isCustomServerBuild = AppConstants::isCustomServerBuild(platform.bundle),
            .runningTests = services.testHost,
            .startRecordingAudioDevices =
                [&seen = services.seenAudioDevices] {
                    // Starts noting audio devices in the set owned by the services, which is the
                    // same set the diagnostics export later reads for its sensitive words.
                    DiagnosticsScrubber::startRecordingAudioDevices(seen);
                },
        },
        std::make_unique<DiagnosticsReportQueue>(data / DiagnosticsReportQueue::folderName),
        std::make_unique<SessionMarker>(data), services.server, services.logFile, &services.server);
}

// Registers a subscriber with the platform's crash records of the data folder until the subscription ends.
std::function<Subscription(std::function<void(const MetricKitCrash&)>)>
subscribeSystemCrashes(const AppServices& services, Executor& main) {
    const AppPlatform& platform = services.platform;
    // Without a crash source the returned function is empty. The receiver has to test it before
    // calling, since calling an empty std::function throws.
    if (!platform.makeSystemCrashSource)
        return {};
    // The source is created once, here, and shared by every subscription made through the returned
    // function.
    std::shared_ptr<SystemCrashSource> source = platform.makeSystemCrashSource(services.sessionDirectory);
    return [source, &main](std::function<void(const MetricKitCrash&)> onCrash) {
        // The subscriber refers to the source, so the subscription's closure keeps both alive.
        // Ending the subscription unregisters the subscriber while the source still exists.
        auto subscriber = std::make_shared<MetricKitCrashSubscriber>(*source, main, std::move(onCrash));
        subscriber->registerWithSource();
        return Subscription([source, subscriber] { subscriber->unregister(); });
    };
}

// Null means that the platform has its own opener. Otherwise the caller owns the replacement made
// here, which lets the shell hold a reference that is never empty.
std::unique_ptr<Workspace> openerUnlessGiven(const AppPlatform& platform) {
    if (platform.opener)
        return nullptr;
    return std::make_unique<sim::RecordingWorkspace>();
}

} // namespace

// The opener reference is chosen from ownOpener, so ownOpener has to be declared, and thus
// initialised, before it. A missing pasteboard is replaced by one in memory, so that later code
// can dereference it without a check. The body needs the delegate's settings, alerts, hot keys,
// record commands, call session and call detector to exist already, because it dereferences them
// directly.
AppDelegate::Shell::Shell(AppDelegate& owner, std::shared_ptr<Pasteboard> givenPasteboard)
    : delegate(owner)
    , pasteboard(givenPasteboard ? std::move(givenPasteboard) : std::make_shared<sim::InMemoryPasteboard>())
    , ownOpener(openerUnlessGiven(owner.services_.platform))
    , opener(ownOpener ? *ownOpener : *owner.services_.platform.opener)
    , statusItem(std::make_unique<StatusItem>())
    , pairingSettings(*owner.settings_) {
    const AppServices& services = owner.services_;
    const AppPlatform& platform = services.platform;
    Executor& main = owner.mainQueue_;
    SettingsManager& settings = *owner.settings_;
    PollWorker& pollWorker = services.pollWorker;
    NotificationManager& notifications = services.notifications;
    // Components receive this callback instead of a coordinator reference, so building the shell
    // does not ask for the coordinator. The meeting stack can still be absent, as the checks of
    // owner.meeting_ further down show.
    auto coordinator = [&owner]() -> MeetingCoordinator& { return owner.coordinator(); };
    auto activate = [&owner] { owner.activate(); };
    auto isUserBusy = [&owner] { return owner.isUserBusy(); };
    // A call on the update controller; nothing in builds without one.
    auto onUpdates = [this](void (UpdateController::*member)()) -> std::function<void()> {
        // The controller is looked up at each call because most of these callbacks are created
        // before updateCrash. The menu's busyStateChanged, for example, does nothing if it fires
        // before updateCrash is set, and reaches the controller afterwards. The member pointer is
        // copied into the closure, so only the shell has to stay alive.
        return [this, member] {
            if (UpdateController* controller = updateCrash ? updateCrash->updateController() : nullptr)
                (controller->*member)();
        };
    };

    // Made before the menu, which reaches it through a callback as soon as its rows are built.
    myTranscripts =
        std::make_unique<MyTranscriptsMenu>(MyTranscriptsMenu::Dependencies{.mainQueue = main,
                                                                            .sync = services.myTranscripts,
                                                                            .notifications = notifications,
                                                                            .workspace = opener});
    // Many hooks dereference components that do not exist yet, such as deviceToken, storageWiring
    // and settingsWindow, without checking them. They hold the shell and read the member when
    // called, so they work once the constructor has finished. Passing the components by value or
    // reference here would capture null pointers.
    statusMenu = std::make_unique<StatusMenu>(StatusMenu::Dependencies{
        .mainQueue = main,
        .clock = platform.clock,
        .settings = settings,
        .coordinator = coordinator,
        .commands = *owner.recordCommands_,
        .reachability = PublishedView(pollWorker.reachability()),
        .hasAttemptedPoll = PublishedView(pollWorker.hasAttemptedPoll()),
        .sleepBlocker = services.sleepBlocker,
        .hotKeys = *owner.hotKeys_,
        .callSession = *owner.callSession_,
        .notifications = notifications,
        .statusItem = *statusItem,
        .pasteboard = *pasteboard,
        .alerts = *owner.alerts_,
        .myTranscripts = [this]() -> MyTranscriptsMenu& { return *myTranscripts; },
        .serverLabel = AppConstants::serverLabel(platform.bundle),
        .customerEdition = AppConstants::isOstrineCompiled,
        .hooks = {
            .openPermissionsFromMenu = [this] { permissionsWiring->openPermissionsWindow(); },
            .openPairing = [this] { deviceToken->reopenOnboarding(); },
            .retryKeychainAccess = [this] { deviceToken->retryKeychainAccess(); },
            .updateFromMenu = [this] { updateCrash->updateFromMenu(); },
            .rollbackFromMenu = [this] { updateCrash->rollbackFromMenu(); },
            .storageNoticeClicked = [this] { storageWiring->storageNoticeClicked(); },
            .audioRetentionNoticeClicked = [this] { storageWiring->audioRetentionNoticeClicked(); },
            .terminate = [&owner] { owner.terminate(); },
            .showSettingsWindow = [this](const std::string& tab) { settingsWindow->openToTab(tab); },
            .activate = activate,
            .updatePauseReminder = [this](bool paused) { shortcuts->updatePauseReminder(paused); },
            .setCrashReporterRecording = [this](bool recording) { crashReporter->setRecording(recording); },
            .busyStateChanged = onUpdates(&UpdateController::busyStateChanged),
            .retryMigrationIfIdle = [this](Date now) { storage->retryMigrationIfIdle(now); },
            .refreshPermissions = [this] { refreshPermissions(); },
            .deadLetterCount = [&pollWorker] { return pollWorker.deadLetterCount(); },
            .retryDeadLetters = [&pollWorker] { return pollWorker.retryDeadLetters(); },
        },
    });
    // Builds the rows now, because the permissions, device token, shortcut, storage and update
    // components below are given single rows to show, hide or change. The launch sequence calls
    // buildMenu() again later, and the rows handed out here have to remain the ones in use.
    statusMenu->buildMenu();
    const StatusMenu::Items& items = statusMenu->items();

    // Holds the platform services that the permission models share. It has to come before the
    // first model, and it is used again by the crash wiring, the setup wizard and the settings
    // window, so it must stay alive as long as they do.
    permissionServices = std::make_unique<PermissionsServices>(
        PermissionsServices::Platform{
            .bundle = platform.bundle,
            .accessibility = platform.desktop.accessibility,
            .keyTaps = platform.system.keyTaps,
            .appleEvents = platform.desktop.appleEvents,
            .workspace = platform.desktop.workspace,
            .background = platform.serialQueue("com.velnor.app.permissions"),
            .privacy = platform.privacy,
            .distributedNotifications = platform.distributedNotifications,
            .relauncher = platform.relauncher,
            .codeSignatures = platform.codeSignatures,
            .settingsApplications = platform.settingsApplications,
        },
        main, notifications, opener, SystemAudioPermission::shared(), [&owner] { owner.terminate(); });
    // Takes the dictation switch as it stands at this moment. The wizard gets a separate model
    // from the same services.
    permissions = permissionServices->makeModel(services.standardDefaults, settings.dictationEnabled().get());
    // The model and the window are passed as callbacks, so the window is created only when
    // somebody asks for it. The wiring also receives two warning rows, which is why the menu comes
    // first. The wizard check goes to deviceToken, which is made right after this and must exist
    // before the check is used.
    permissionsWiring = std::make_unique<PermissionsWiring>(PermissionsWiring::Dependencies{
        .mainQueue = main,
        .clock = platform.clock,
        .background = platform.serialQueue("com.velnor.app.signature-check"),
        .settings = settings,
        .permissionsModel = [this]() -> PermissionsModel& { return permissionsModel(); },
        .permissionsWindow = [this]() -> PermissionsWindowController& { return permissionsWindow(); },
        .coordinator = coordinator,
        .signatureReader = permissionServices->signatureReader,
        .defaults = services.standardDefaults,
        .notificationCenter = NotificationCenter::defaultCenter(),
        .notifications = notifications,
        .permissionsWarningItem = items.permissionsWarningItem,
        .callDetectionWarningItem = items.callDetectionWarningItem,
        .callDetectionIssue = [&owner] { return owner.callRecording_->callDetectionIssue(); },
        .isUserBusy = isUserBusy,
        .isWizardVisible = [this] { return deviceToken->isWizardVisible(); },
        .dictation =
            {
                .isOff =
                    [&owner] {
                        // The state is read at each call. Recording and the processing of clips
                        // are separate questions below, because clips can still be in work when
                        // the state is no longer recording.
                        return owner.dictationController().state().get() == DictationController::State::off;
                    },
                .isRecording =
                    [&owner] {
                        return owner.dictationController().state().get() ==
                               DictationController::State::recording;
                    },
                .isProcessingClips = [&owner] { return owner.dictationController().isProcessingClips(); },
                .observeState =
                    [&owner](std::function<void()> changed) {
                        // Drops the state value and passes on only the fact that it changed; the
                        // receiver then asks isOff or isRecording for the current answer. The
                        // returned subscription belongs to the caller.
                        return owner.dictationController().state().observe(
                            [changed = std::move(changed)](DictationController::State) { changed(); });
                    },
                .missingPermissions = [this] { return missingDictationPermissions(); },
                .launchNotice =
                    [&owner](const std::vector<std::string>& names) {
                        // Turns the names from missingDictationPermissions() back into enum
                        // values. A name that cannot be converted is left out, so a spelling that
                        // differs between the two places would silently shorten the notice.
                        std::vector<DictationPermission> missing;
                        for (const std::string& name : names)
                            if (auto permission = dictationPermissionFromString(name))
                                missing.push_back(*permission);
                        // The switch and the state are read now and not when the wiring was built,
                        // so the notice fits the situation at the moment it is composed.
                        return DictationPermissionText::launchNotice(
                            owner.settings_->dictationEnabled().get(),
                            owner.dictationController().state().get(), missing);
                    },
            },
    });

    // Takes the keychain and pairing rows from the menu and calls back into the menu and the
    // permissions wiring. The pairing part does its background work on the global concurrent queue
    // at user-initiated priority.
    deviceToken = std::make_unique<DeviceTokenBootstrap>(DeviceTokenBootstrap::Dependencies{
        .mainQueue = main,
        .settings = settings,
        .serverClient = services.server,
        .pollWorker = pollWorker,
        .notificationCenter = NotificationCenter::defaultCenter(),
        .notifications = notifications,
        .alerts = *owner.alerts_,
        .pairingSettings = pairingSettings,
        .pairing = {main, ConcurrentQueue::global(Priority::userInitiated), pollWorker,
                    services.clientDiagnostics, opener},
        .deviceName = {},
        .keychainRetryItem = items.keychainRetryMenuItem,
        .pairingRequiredItem = items.pairingRequiredMenuItem,
        .updateUI =
            [this, coordinator] {
                // The coordinator is fetched once, so the state and the list of jobs given to the
                // menu come from the same object.
                MeetingCoordinator& meeting = coordinator();
                statusMenu->updateUI(meeting.state().get(), meeting.processingQueue().jobs().get());
            },
        .isUserBusy = isUserBusy,
        .schedulePermissionsAutoShow = [this] { permissionsWiring->schedulePermissionsAutoShow(); },
        .activate = activate,
        // Its own model over the standard defaults, dictation off until the step copies the switch.
        .makeWizardPermissions =
            [this, defaults = services.standardDefaults] {
                return permissionServices->makeModel(defaults, false);
            },
        .wizardDrawn = owner.options_.drawsSetupWizard,
    });

    // Handles the actions chosen on notifications with the same record commands, call session and
    // detector that the menu, sleep handling and termination use, so an action from a banner has
    // the same effect on the shared state.
    notificationActions = std::make_unique<NotificationActionWiring>(NotificationActionWiring::Dependencies{
        .mainQueue = main,
        .clock = platform.clock,
        .notifications = notifications,
        .commands = *owner.recordCommands_,
        .callSession = *owner.callSession_,
        .detector = *owner.callDetector_,
        .coordinator = coordinator,
        .reopenOnboarding = [this] { deviceToken->reopenOnboarding(); },
        .refreshPermissions = [this] { refreshPermissions(); },
    });

    // Receives the recording and pause rows so that the shortcut side can keep them current, and
    // the same hot key manager that the menu and the settings window use. Withdrawing a
    // notification is passed as a function, with force always given by the caller.
    shortcuts = std::make_unique<ShortcutWiring>(ShortcutWiring::Dependencies{
        .mainQueue = main,
        .settings = settings,
        .hotKeys = *owner.hotKeys_,
        .commands = *owner.recordCommands_,
        .coordinator = coordinator,
        .notifications = notifications,
        .withdraw = [&notifications](const std::string& id, const std::string& topic,
                                     const std::string& reason,
                                     bool force) { notifications.withdraw(id, topic, reason, force); },
        .recordingMenuItem = items.recordingMenuItem,
        .pauseMenuItem = items.pauseMenuItem,
        .triggerLongDictationCombo = [&owner] { owner.dictationController().triggerLongDictationCombo(); },
    });

    // Has to exist before the sweeper and the storage wiring, which use it during their own
    // construction. Planning, moving and checking each get their own serial queue, so a long move
    // does not make a check wait in line. The relocation gate is the one the sweeper and the
    // storage wiring also receive, which lets them all go by the same gate.
    storage = std::make_unique<StorageController>(
        services.storage,
        StorageController::Queues{services.pendingTranscripts, services.pendingAudioUploads,
                                  services.deadLetters},
        StorageController::workspaceOpener(opener),
        StorageController::Environment{main, platform.serialQueue("com.velnor.app.storage-plan"),
                                       platform.serialQueue("com.velnor.app.storage-moves"),
                                       platform.serialQueue("com.velnor.app.storage-checks"), platform.clock,
                                       services.relocationGate});
    sweeper = std::make_unique<OrphanRecordingSweeper>(OrphanRecordingSweeper::Environment{
        .mainQueue = main,
        .background = platform.serialQueue("com.velnor.app.orphan-sweep"),
        .fileSystem = platform.fileSystem,
        .relocationGate = services.relocationGate,
        .isReachable =
            [locations = storage->locations()](std::filesystem::path folder, Duration timeout) {
                // The closure holds a copy of the locations taken when the sweeper is made, so it
                // does not reach back into the storage controller. The folder is a by-value
                // parameter and can be moved on.
                return locations.isReachable(std::move(folder), timeout);
            },
    });
    // Without a path monitor the watcher stays null, and the storage wiring below receives that
    // null pointer. The watcher has to be made first, since the wiring takes the pointer only
    // once.
    if (platform.makePathMonitor)
        networkWatcher = std::make_unique<NetworkWatcher>(platform.makePathMonitor(),
                                                          platform.serialQueue(NetworkWatcher::queueLabel));
    // Whether a recording is stopping is read from owner.meeting_ directly: with no meeting stack
    // the answer is false, and asking does not go through the coordinator callback. The wiring
    // refers to the storage controller and the sweeper without owning them. It also gets the three
    // storage notice rows of the menu and whether the internal folder existed at launch, a fact
    // recorded earlier because it could not be found out afterwards.
    storageWiring = std::make_unique<StorageWiring>(StorageWiring::Dependencies{
        .mainQueue = main,
        .clock = platform.clock,
        .settings = settings,
        .storage = *storage,
        .coordinator = coordinator,
        .isStoppingRecording =
            [&owner] { return owner.meeting_ && owner.meeting_->coordinator.isStopping(); },
        .isDrainingQueues = [&pollWorker] { return pollWorker.isDrainingQueues(); },
        .requestExtraPoll = [&pollWorker](std::string_view reason, double delay,
                                          Date now) { pollWorker.requestExtraPoll(reason, delay, now); },
        .notifications = notifications,
        .pendingTranscripts = services.pendingTranscripts,
        .pendingAudioUploads = services.pendingAudioUploads,
        .deadLetters = services.deadLetters,
        .relocationGate = services.relocationGate,
        .sweeper = *sweeper,
        .retentionQueue = &platform.serialQueue("com.velnor.app.audio-retention"),
        .makeRetentionScheduler = {},
        .networkWatcher = networkWatcher.get(),
        .alerts = *owner.alerts_,
        .activate = activate,
        .openSettings = [this] { statusMenu->openSettings(); },
        .storageNoticeMenuItem = items.storageNoticeMenuItem,
        .recordingsFallbackMenuItem = items.recordingsFallbackMenuItem,
        .audioRetentionNoticeMenuItem = items.audioRetentionNoticeMenuItem,
        .internalFolderExistedAtLaunch = owner.internalFolderExistedAtLaunch_,
    });

    // Made before updateCrash, which takes a share in it. The menu hook created earlier finds it
    // through the shell.
    crashReporter = makeCrashReporter(services, main);
    // Keeps plain pointers to the signature and relaunch services inside permissionServices, so
    // that object must outlive this one. subscribeSystemCrashes may be an empty function here.
    // Recording, clip processing, an active call and queue draining are passed as separate
    // questions, all asked at the time of need, so that an update can wait for each of them.
    updateCrash = std::make_unique<UpdateCrashWiring>(UpdateCrashWiring::Dependencies{
        .mainQueue = main,
        .settings = settings,
        .serverDiagnosticsEnabled = pollWorker.diagnosticsEnabled(),
        .diagnostics = services.clientDiagnostics,
        .crashReporter = crashReporter,
        .pendingTranscripts = services.pendingTranscripts,
        .pendingAudioUploads = services.pendingAudioUploads,
        .sensitiveWords = {},
        .bundle = platform.bundle,
        .isCustomServerBuild = AppConstants::isCustomServerBuild(platform.bundle),
        .defaults = services.standardDefaults,
        .subscribeSystemCrashes = subscribeSystemCrashes(services, main),
        .notifications = notifications,
        .bannerActions = &notifications,
        .coordinator = coordinator,
        .isDictationRecording =
            [&owner] {
                return owner.dictationController().state().get() == DictationController::State::recording;
            },
        .isProcessingClips = [&owner] { return owner.dictationController().isProcessingClips(); },
        .observeDictationBusy =
            [&owner](std::function<void()> changed) {
                // As in the permissions wiring, the new state is not passed on; the receiver asks
                // again for what it needs.
                return owner.dictationController().state().observe(
                    [changed = std::move(changed)](DictationController::State) { changed(); });
            },
        .hasActiveCall = [&owner] { return owner.callDetector_->activeCall().has_value(); },
        .isDrainingQueues = [&pollWorker] { return pollWorker.isDrainingQueues(); },
        .session = platform.system.session,
        .makeUpdateController = {},
        .alerts = *owner.alerts_,
        .activate = activate,
        .updateMenuItem = items.updateMenuItem,
        .rollbackMenuItem = items.rollbackMenuItem,
        .updateFeed = &services.server,
        .diagnosticsSender = &services.server,
        .http = &platform.http,
        .folders = &platform.folders,
        .codeSignatures = &permissionServices->signatures,
        .relauncher = &permissionServices->relauncher,
        .temporaryFolder = services.temporaryFolder,
    });

    // An install waits for a drain in progress; its end may open the quiet window.
    pollWorker.onQueuesDrained = onUpdates(&UpdateController::quietWindowSourceChanged);

    // Gets access to the record commands, call session, detector and poll worker, since sleep and
    // wake touch all of them. Orphan sweeps go through the shell's own method, which adds the
    // current folders and delivery queues to the request. The update callbacks are safe to call in
    // builds without a controller because onUpdates then does nothing.
    sleepWake = std::make_unique<SleepWakeHandling>(SleepWakeHandling::Dependencies{
        .mainQueue = main,
        .clock = platform.clock,
        .sleepGate = services.sleepGate,
        .power = platform.system.power,
        .session = platform.system.session,
        .settings = settings,
        .coordinator = coordinator,
        .pollWorker = pollWorker,
        .detector = *owner.callDetector_,
        .callSession = *owner.callSession_,
        .commands = *owner.recordCommands_,
        .notifications = notifications,
        .sweepOrphans = [this](ProcessingQueue& queue, std::set<std::string> excluded,
                               Date now) { return sweepOrphans(queue, std::move(excluded), now); },
        .wokeFromSleep = onUpdates(&UpdateController::wokeFromSleep),
        .quietWindowSourceChanged = onUpdates(&UpdateController::quietWindowSourceChanged),
    });

    // Made after the components it shuts down, though it reaches most of them through callbacks.
    // The microphone monitor is an exception: its pointer is read once, here, so the monitor has
    // to be in its final place by now. hasCoordinator allows the sequence to find out whether a
    // meeting stack exists before it asks for the coordinator.
    termination = std::make_unique<TerminationSequence>(TerminationSequence::Dependencies{
        .mainQueue = main,
        .coordinator = coordinator,
        .hasCoordinator = [&owner] { return owner.meeting_ != nullptr; },
        .alerts = *owner.alerts_,
        .appleEvent = platform.system.appleEvent,
        .isSystemPoweringOff = [this] { return sleepWake->isSystemPoweringOff(); },
        .activate = activate,
        .replyToApplicationShouldTerminate = [&owner](bool terminate) { owner.replyToTerminate(terminate); },
        .shutDownDictation =
            [&owner](double waitForClips) {
                // Looks at the member and not at dictationController(), so a controller that was
                // never made is skipped. The waiting time for clips is chosen by the termination
                // sequence.
                if (owner.dictation_)
                    owner.dictation_->shutDown(waitForClips);
            },
        .removeObservers =
            [this] {
                deviceToken->removeObservers();
                permissionsWiring->removeObserver();
            },
        .stopPermissionsLiveUpdates = [this] { permissions->stopLiveUpdates(); },
        .detector = *owner.callDetector_,
        .monitor = owner.micActivityMonitor_.get(),
        .pollWorker = pollWorker,
        .installUpdateOnQuitIfSafe = onUpdates(&UpdateController::installOnQuitIfSafe),
        .stopUpdateController = onUpdates(&UpdateController::stop),
        .stopCrashReporter = [this] { crashReporter->stop(); },
        .unregisterCrashSubscriber = [this] { updateCrash->unregisterSystemCrashes(); },
        .endCrashReporterCleanly = [this] { crashReporter->endCleanly(); },
        .stopTimer = [this] { statusMenu->stopTimer(); },
        .hotKeys = *owner.hotKeys_,
        .cancelSubscriptions =
            [this, &owner] {
                // Each component ends its own.
                statusMenu->cancelSubscriptions();
                deviceToken->cancelSubscriptions();
                permissionsWiring->cancelSubscriptions();
                shortcuts->cancelSubscriptions();
                storageWiring->cancelSubscriptions();
                updateCrash->cancelSubscriptions();
                sleepWake->cancelSubscriptions();
                owner.callRecording_->cancelSubscriptions();
                // Ends the delegate's own observers after those of the components. These include
                // the dictation history and, if detection had not started at launch, the one
                // waiting for the setup to be completed.
                owner.subscriptions_.clear();
            },
    });
    // Only stores the factory. When the window is opened, that factory dereferences storage,
    // permissionServices and updateCrash, which have all been set by this point.
    settingsWindow = makeSettingsWindow();
}

// The hook captured this shell in the constructor. It is cleared in the destructor's body, which
// runs before any member is destroyed, so a drain that ends later finds no hook.
AppDelegate::Shell::~Shell() {
    // The poll worker outlives the shell its hook reaches.
    delegate.services_.pollWorker.onQueuesDrained = nullptr;
}

PermissionsModel& AppDelegate::Shell::permissionsModel() {
    return *permissions;
}

// Creates the controller on the first call and returns the same one afterwards. It refers to the
// permissions model made in the constructor, so it shows the same state that refreshPermissions()
// updates.
PermissionsWindowController& AppDelegate::Shell::permissionsWindow() {
    if (!permissionsWindowController)
        permissionsWindowController = std::make_unique<PermissionsWindowController>(
            *permissions, delegate.mainQueue_, [this] { delegate.activate(); },
            [&alerts = delegate.alerts()](std::string title, std::string message,
                                          std::vector<std::string> buttons) {
                // The window speaks of a title and a message, while an alert has a message and an
                // informative text, so the two move down by one place. The style is always a
                // warning, and the presenter's answer goes back to the window.
                return alerts.present(Alert{.style = Alert::Style::warning,
                                            .message = std::move(title),
                                            .informativeText = std::move(message),
                                            .buttons = std::move(buttons)});
            });
    return *permissionsWindowController;
}

// Lists what dictation still lacks, always with accessibility before microphone. Any status other
// than granted counts as missing, including one that has not been decided yet. With accessibility
// granted and the microphone not, the result is just "microphone". The launch notice converts
// these names back, so they have to match what dictationPermissionFromString accepts.
std::vector<std::string> AppDelegate::Shell::missingDictationPermissions() {
    std::vector<std::string> missing;
    if (permissions->status(PermissionKind::accessibility) != PermissionStatus::granted)
        missing.emplace_back("accessibility");
    if (permissions->status(PermissionKind::microphone) != PermissionStatus::granted)
        missing.emplace_back("microphone");
    return missing;
}

// Refreshes the model first, so that the optional hook already sees the new values. The hook adds
// to the refresh and does not replace it, unlike the launch hook.
void AppDelegate::Shell::refreshPermissions() {
    permissions->refresh();
    if (delegate.options_.refreshPermissions)
        delegate.options_.refreshPermissions();
}

void AppDelegate::Shell::openMicrophoneSettings() {
    permissionServices->settingsOpener.open(SystemSettingsPane::microphone);
}

// Fills in the request for the sweeper and returns its task without waiting for it. The folders
// are read from storage at each call, so a recordings folder changed since the last sweep is
// picked up. The three delivery queues go along so that the sweep can take account of recordings
// already on their way, and the excluded names come from the caller.
Task<int> AppDelegate::Shell::sweepOrphans(ProcessingQueue& queue, std::set<std::string> excludedBases,
                                           Date now) {
    const StorageLocations& locations = storage->locations();
    const AppServices& services = delegate.services_;
    // Narrowed to the posting interface, which is all the two banner callbacks need.
    NotificationPosting& notifications = services.notifications;
    return sweeper->sweep(OrphanRecordingSweeper::Request{
        .directory = locations.recordingsDirectory(),
        .extraDirectories = locations.extraSweepDirectories(),
        .into = queue,
        .now = now,
        .ttl = OrphanRecordingSweeper::standardTtl,
        .pendingTranscripts = services.pendingTranscripts,
        .pendingAudioUploads = services.pendingAudioUploads,
        .deadLetters = services.deadLetters,
        .excludingBases = std::move(excludedBases),
        .onGaveUp = OrphanRecordingSweeper::gaveUpBanner(notifications),
        .onQueueUnwritable = OrphanRecordingSweeper::queueUnwritableBanner(notifications),
    });
}

} // namespace velnor
