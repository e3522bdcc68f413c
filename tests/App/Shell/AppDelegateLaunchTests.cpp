/*
 * Launches the application delegate against a simulated Mac, a test server and a clock the tests
 * move, then checks what the launch, pairing, setup and quit paths leave behind. A test builds the
 * environment, prepares server answers and settings, makes the delegate and calls
 * applicationDidFinishLaunching; that order matters because the launch acts on what it finds. Work
 * that ends later is awaited with settle, while pass lets time go by to show that nothing happens.
 * Fixture members such as steps, alerts and eventLoopExits collect what the delegate did.
 */
#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AppDelegateFixture.hpp"
#include "App/Shell/CallRecordingWiring.hpp"
#include "App/Shell/DeviceTokenBootstrap.hpp"
#include "App/Shell/PermissionsWiring.hpp"
#include "App/Shell/QuitGate.hpp"
#include "App/Shell/QuitRequests.hpp"
#include "App/Shell/SleepWakeHandling.hpp"
#include "App/Shell/StatusMenu.hpp"
#include "App/Shell/SystemSleepGate.hpp"
#include "Detection/CallDetector.hpp"
#include "Dictation/DictationController.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Onboarding/SetupWizardWindowController.hpp"
#include "Permissions/PermissionsView.hpp"
#include "Permissions/PermissionsWindowController.hpp"
#include "Platform/Menu.hpp"
#include "Platform/PrivacyAccess.hpp"
#include "Platform/StatusItem.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/NotificationCenter.hpp"
#include "Views/MenuBarIcon.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// The launch test compares the recorded steps with this list as a whole, so a step added, dropped
// or moved in the launch needs the same change here. The first entry is also the last one reached
// when the launch is rolled back.
const std::vector<std::string> launchSteps = {"setupCrashReporting",
                                              "observeAuthorizationNotices",
                                              "buildMenu",
                                              "observeState",
                                              "observeKeychainState",
                                              "registerGlobalHotKey",
                                              "configureNotifications",
                                              "configureStorage",
                                              "runLaunchMigration",
                                              "startMyTranscriptsMenu",
                                              "startDeviceTokenBootstrap",
                                              "setupUpdates",
                                              "setupSleepHandling",
                                              "setupWakeHandling",
                                              "startNetworkWatching",
                                              "setupScreenLockHandling",
                                              "applyLaunchAtLoginDefault",
                                              "setupDictationPermissionNotice",
                                              "setupPermissions"};

using DelegateLaunch = DelegateApp;

// Titles of the visible rows, separators as "-".
std::vector<std::string> visibleRows(const Menu& menu) {
    // A hidden row is left out altogether, so callers can't tell it from a row the menu does not
    // have. Hidden separators are left out too.
    std::vector<std::string> rows;
    for (const auto& item : menu.items())
        if (!item->isHidden())
            rows.push_back(item->isSeparator() ? "-" : item->title());
    return rows;
}

// Shared start for tests that need a user who is already set up. A test calls launch once per
// environment and usually letRequestsEnd before it quits or returns, so that requests started by
// the launch do not outlive the objects they report to.
class DelegateLaunchPaired : public DelegateApp {
protected:
    // A set-up user; paired when `token`.
    AppDelegate& launch(bool token) {
        // The environment has to exist before the delegate is made, and the server must hold its
        // public configuration before the launch asks for it. The mode "corporate" is also the
        // mark letRequestsEnd looks for.
        build();
        server.setPublicConfig(R"({"instance_mode":"corporate"})");
        AppDelegate& delegate = makeDelegate();
        SettingsManager& settings = delegate.settings();
        if (token) {
            // Storing the token is asynchronous. It is waited for here so that the launch already
            // finds the device paired; launching earlier would race the write and could take the
            // unpaired path.
            auto stored = spawn(clock(), settings.storeDeviceToken("device-token"));
            EXPECT_TRUE(settle([&] { return stored.isDone(); }, 5s));
            settings.userName().set("Анна");
        }
        // Set for both values of token: without one this is a user who finished the setup but has
        // no pairing, which differs from a first launch, where this flag is left alone.
        settings.setupCompleted().set(true);
        delegate.applicationDidFinishLaunching();
        return delegate;
    }

    // The first poll and the configuration request end before the graph goes.
    void letRequestsEnd(AppDelegate& delegate) {
        // Two independent ends are awaited: the first poll attempt, whatever its outcome, and the
        // arrival of the server's mode in the settings. A timeout is recorded as a failure but
        // does not stop the test, so its remaining checks still run.
        EXPECT_TRUE(settle(
            [&] {
                return environment->pollWorker().hasAttemptedPoll().get() &&
                       delegate.settings().serverInstanceMode() == "corporate";
            },
            5s));
    }
};

TEST_F(DelegateLaunch, RunsEveryStepInOrderThroughTheComponents) {
    build();
    server.setPublicConfig(R"({"instance_mode":"corporate"})");
    AppDelegate& delegate = makeDelegate();
    delegate.settings().setupCompleted().set(true);
    delegate.applicationDidFinishLaunching();

    // Compares length, content and order at once; a step that ran twice would fail here as well.
    EXPECT_EQ(steps, launchSteps);
    EXPECT_EQ(delegate.phase(), AppDelegate::Phase::launched);

    // The status item shows the status menu with its rows.
    ASSERT_NE(delegate.statusItem(), nullptr);
    ASSERT_NE(delegate.statusItem()->menu(), nullptr);
    EXPECT_EQ(delegate.statusItem()->menu(), delegate.statusMenu().items().menu);
    // Runs what the launch left on the clock's queue, so that the rows are read after the menu has
    // caught up with the state.
    clock().runUntilIdle();
    const auto rows = visibleRows(*delegate.statusItem()->menu());
    // Checks presence only: further rows or another order pass. A row that exists but is hidden
    // counts as absent, because visibleRows drops it.
    for (const char* row : {"Начать запись", "Мои расшифровки", "Настройки...", "Выход"})
        EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row;
    EXPECT_FALSE(delegate.statusItem()->toolTip().empty());

    ASSERT_TRUE(delegate.mainMenu());
    EXPECT_EQ(delegate.mainMenu()->title, "Правка");
    std::vector<std::string> titles;
    // Each entry is flattened to title, action and key, so one comparison covers text, command,
    // shortcut and order. Undo, for example, becomes "Отменить undo: z", and a separator becomes
    // "-".
    for (const auto& entry : delegate.mainMenu()->entries)
        titles.push_back(entry.separator ? "-" : entry.title + " " + entry.action + " " + entry.key);
    EXPECT_EQ(titles, (std::vector<std::string>{"Отменить undo: z", "Повторить redo: z", "-",
                                                "Вырезать cut: x", "Копировать copy: c", "Вставить paste: v",
                                                "Выделить всё selectAll: a"}));
    // Entry 1 is redo, which shares the key "z" with undo in entry 0. The flattened strings leave
    // modifiers out, so the Shift that tells the two apart is checked separately.
    EXPECT_EQ(delegate.mainMenu()->entries[1].modifiers, MenuEntry::Modifier::commandShift);

    // The banners' answers reach the shell.
    NotificationManager& notifications = environment->notifications();
    // These five checks show that a handler is attached, not what it does when called.
    EXPECT_TRUE(notifications.onRecord.get());
    EXPECT_TRUE(notifications.onSkip.get());
    EXPECT_TRUE(notifications.onRequiresPairingClicked.get());
    EXPECT_TRUE(notifications.onRetryTranscription.get());
    EXPECT_TRUE(notifications.onFailureRecorded.get());
    // Sleep is held back for a recording's stop; the shortcuts are the system's.
    EXPECT_TRUE(environment->sleepGate().isRegistered());
    EXPECT_TRUE(simulated.hotKeys.hasHandler());
    EXPECT_TRUE(delegate.callRecording().isDetectionStarted());
    // Browser tabs are read on a queue of their own.
    const auto queues = simulated.serialQueueLabels();
    EXPECT_NE(std::find(queues.begin(), queues.end(), "velnor.detection.browsertabs"), queues.end());
    // The launch does not wait for the public configuration; it lands later.
    EXPECT_TRUE(settle([&] { return delegate.settings().serverInstanceMode() == "corporate"; }, 5s));
}

TEST_F(DelegateLaunch, ARollBackAtCrashReportingEndsTheLaunchThere) {
    build();
    // Has to be set before the launch begins, since the very first step is where the launch is cut
    // short.
    rollBack = true;
    AppDelegate& delegate = makeDelegate();
    delegate.settings().setupCompleted().set(true);
    delegate.applicationDidFinishLaunching();

    // The step that decided on the roll-back is itself recorded, so the list holds one entry and
    // not none. The later checks show that neither menus, polling nor call detection came up.
    EXPECT_EQ(steps, std::vector<std::string>{"setupCrashReporting"});
    EXPECT_EQ(delegate.phase(), AppDelegate::Phase::launchAborted);
    EXPECT_EQ(delegate.statusItem(), nullptr);
    EXPECT_FALSE(delegate.mainMenu());
    EXPECT_FALSE(environment->pollWorker().isScheduled());
    EXPECT_FALSE(delegate.callRecording().isDetectionStarted());
    // The start is logged even though the launch was aborted, and just once.
    EXPECT_EQ(events("appStart").size(), 1u);
}

TEST_F(DelegateLaunch, TheStartRecordNamesTheVersionOrAQuestionMark) {
    server.setPublicConfig(R"({"instance_mode":"corporate"})");
    // The order of the two values matters to the counts below: the log is shared, so the launch
    // with version keys finds one start record and the launch without them finds two.
    for (const bool versionKeys : {true, false}) {
        SCOPED_TRACE(versionKeys);
        build(versionKeys);
        AppDelegate& delegate = makeDelegate();
        delegate.applicationDidFinishLaunching();
        // The graph goes only after the configuration request and the token read it started have ended.
        ASSERT_TRUE(settle(
            [&] {
                return delegate.settings().serverInstanceMode() == "corporate" &&
                       !delegate.deviceTokenBootstrap().tokenBootstrapInFlight();
            },
            5s));
        // Both launches write to this run's one log file.
        const auto started = events("appStart");
        // The newest record is the last one, so back() belongs to the launch of this pass. In the
        // second pass the count of 2 proves that it is a fresh record and not the first launch's
        // "2.4.1" read again.
        ASSERT_EQ(started.size(), versionKeys ? 1u : 2u);
        EXPECT_EQ(started.back().context->at("version"), versionKeys ? "2.4.1" : "?");
        EXPECT_EQ(started.back().context->at("build"), versionKeys ? "318" : "?");
        // Ends this pass's object graph before build makes the next one; the settle above made
        // sure that its requests were over.
        environment.reset();
    }
}

TEST_F(DelegateLaunchPaired, APairedDeviceStartsThePollWorkerAndArmsThePermissionsWindow) {
    AppDelegate& delegate = launch(/*token=*/true);
    EXPECT_TRUE(settle([&] { return environment->pollWorker().isScheduled(); }, 5s));
    // With a pairing in place the launch arms the permissions window and opens no wizard. The
    // unpaired launch further down expects the reverse on both points.
    EXPECT_TRUE(delegate.permissionsWiring().didSchedulePermissionsAutoShow());
    EXPECT_EQ(delegate.deviceTokenBootstrap().onboardingWindowController(), nullptr);
    letRequestsEnd(delegate);

    // The coordinator is made once, whoever asks first.
    MeetingCoordinator& made = delegate.coordinator();
    delegate.isUserBusy();
    // Compares addresses, so a second coordinator would be noticed even if its state were equal.
    EXPECT_EQ(&delegate.coordinator(), &made);
    EXPECT_EQ(delegate.dictationController().state().get(), DictationController::State::off);

    // Becoming active re-reads the permissions.
    const int before = permissionRefreshes;
    // Measured against the count taken just before, because the launch may have refreshed the
    // permissions already; becoming active must add exactly one.
    delegate.applicationDidBecomeActive();
    EXPECT_EQ(permissionRefreshes, before + 1);
}

// The permissions the shell shows are the simulated Mac's own: a refused microphone is missing,
// warned about in the menu, and the permissions window opens by itself after launch.
TEST_F(DelegateLaunchPaired, ARefusedMicrophoneOnTheMacShowsInTheMenuAndOpensThePermissionsWindow) {
    // Refused before the launch, so that the delegate's first reading of the permissions already
    // finds the microphone missing.
    simulated.privacy.setMicrophoneAuthorization(CaptureAuthorization::denied);
    AppDelegate& delegate = launch(/*token=*/true);
    EXPECT_TRUE(settle([&] { return delegate.permissionsWiring().isPermissionsWindowVisible(); }, 5s));
    MenuItem& warning = *delegate.statusMenu().items().permissionsWarningItem;
    EXPECT_FALSE(warning.isHidden());
    // The number in the title counts missing permissions; refusing the microphone alone gives 1.
    EXPECT_EQ(warning.title(), "⚠️ Разрешения: не выдано 1");
    letRequestsEnd(delegate);

    // The menu's item opens the same window again once it was closed.
    PermissionsWindowController& window = delegate.permissionsWiring().permissionsWindow();
    window.close();
    // Stands in for a click on the menu item. The window is expected on the next line with no
    // settle between, so the item has to open it within the call.
    warning.perform();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.window()->title(), "Разрешения Velnor");

    simulated.privacy.setMicrophoneAuthorization(CaptureAuthorization::authorized);
    // The grant on the simulated Mac is followed by becoming active, which makes the shell read
    // the permissions again. The menu may catch up a little later, hence the settle.
    delegate.applicationDidBecomeActive();
    EXPECT_TRUE(settle([&] { return warning.isHidden(); }, 5s));
}

TEST_F(DelegateLaunchPaired, AnUnpairedDeviceOpensTheWizardAndStillPolls) {
    AppDelegate& delegate = launch(/*token=*/false);
    EXPECT_TRUE(
        settle([&] { return delegate.deviceTokenBootstrap().onboardingWindowController() != nullptr; }, 5s));
    EXPECT_TRUE(environment->pollWorker().isScheduled());
    EXPECT_FALSE(delegate.permissionsWiring().didSchedulePermissionsAutoShow());
    letRequestsEnd(delegate);
}

TEST_F(DelegateLaunchPaired, WhereNothingDrawsTheWizardItOpensOffScreen) {
    // Must precede the launch, which is what opens the wizard. The controller is still created, so
    // the pairing flow exists, but it must not report a visible window.
    drawsSetupWizard = false;
    AppDelegate& delegate = launch(/*token=*/false);
    EXPECT_TRUE(
        settle([&] { return delegate.deviceTokenBootstrap().onboardingWindowController() != nullptr; }, 5s));
    EXPECT_FALSE(delegate.deviceTokenBootstrap().isWizardVisible());
    letRequestsEnd(delegate);
}

// A first launch, driven through the wizard's view as a user drives it: a name, the code, the
// permissions step and "Начать работу"; only then does call detection run.
TEST_F(DelegateLaunchPaired, AFirstLaunchStartsCallDetectionOnlyOnceTheWizardIsFinished) {
    using Ids = SetupWizardView::Ids;
    // The shared launch helper is not used here because it marks the setup as completed, and this
    // test needs that mark to come from the wizard's last button.
    build();
    server.setPublicConfig(R"({"instance_mode":"corporate"})");
    server.addPairingCode("482913", true);
    AppDelegate& delegate = makeDelegate();
    delegate.applicationDidFinishLaunching();
    DeviceTokenBootstrap& bootstrap = delegate.deviceTokenBootstrap();
    ASSERT_TRUE(settle([&] { return bootstrap.onboardingWindowController() != nullptr; }, 5s));
    SetupWizardWindowController& wizard = *bootstrap.onboardingWindowController();
    // The screen and the step are asked for anew at each use, because pressing a button can change
    // both. A view kept from an earlier step could lack the next step's fields.
    const auto screen = [&] { return wizard.window().content(); };
    const auto step = [&] { return wizard.flow().step().get().kind; };
    using Kind = PairingFlow::Step::Kind;

    ASSERT_TRUE(typeInto(screen(), Ids::nameField, "Анна"));
    ASSERT_TRUE(pressNode(screen(), Ids::nameContinue));
    // The name is handled within the press, so the step is checked at once. The code goes to the
    // server, so the move to the permissions step below has to be awaited.
    ASSERT_EQ(step(), Kind::enterCode);
    ASSERT_TRUE(typeInto(screen(), Ids::codeField, "482913"));
    ASSERT_TRUE(pressNode(screen(), Ids::connect));
    ASSERT_TRUE(settle([&] { return step() == Kind::permissions; }, 10s));
    EXPECT_TRUE(delegate.settings().isPaired().get());
    // Paired, but not set up: nothing listens for calls yet.
    pass(1s);
    // The second that passed gives detection the time to start wrongly; checking straight after
    // pairing could miss a delayed start.
    EXPECT_FALSE(delegate.callDetector().isRunning());

    ASSERT_TRUE(pressNode(screen(), PermissionsView::continueID));
    ASSERT_EQ(step(), Kind::done);
    ASSERT_TRUE(pressNode(screen(), Ids::start));
    EXPECT_TRUE(delegate.settings().setupCompleted().get());
    // The last button completes the setup, and that, not the pairing, is what starts detection.
    EXPECT_TRUE(settle([&] { return delegate.callDetector().isRunning(); }, 1s));
    EXPECT_FALSE(bootstrap.isWizardVisible());
    letRequestsEnd(delegate);
}

TEST_F(DelegateLaunchPaired, AQuitWithoutRecordingStopsTheServicesAndEndsTheLoopOnce) {
    AppDelegate& delegate = launch(/*token=*/true);
    ASSERT_TRUE(settle([&] { return environment->pollWorker().isScheduled(); }, 5s));
    letRequestsEnd(delegate);
    // Guards the check for zero registrations after the quit, which would prove nothing if no
    // shortcut had been registered.
    ASSERT_GT(simulated.hotKeys.registrationCount(), 0u);

    // With no recording to stop, the quit finishes inside this call, so the checks below follow
    // without waiting.
    delegate.terminate();
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_TRUE(delegate.hasTerminated());
    EXPECT_EQ(eventLoopExits, 1);
    EXPECT_FALSE(environment->pollWorker().isScheduled());
    EXPECT_FALSE(delegate.callDetector().isRunning());
    EXPECT_EQ(simulated.hotKeys.registrationCount(), 0u);
    // Later requests find the application gone.
    delegate.terminate();
    delegate.applicationWillTerminate();
    EXPECT_EQ(eventLoopExits, 1);
    EXPECT_EQ(events("appStop").size(), 1u);
}

TEST_F(DelegateLaunchPaired, AQuitDuringARecordingAsksThenStopsItBeforeTheLoopEnds) {
    AppDelegate& delegate = launch(/*token=*/true);
    ASSERT_TRUE(settle([&] { return environment->pollWorker().isScheduled(); }, 5s));
    MeetingCoordinator& coordinator = delegate.coordinator();
    auto started = spawn(clock(), coordinator.startRecording(SystemAudioStartMode::withSystemAudio));
    ASSERT_TRUE(settle([&] { return started.isDone(); }, 15s));
    ASSERT_TRUE(coordinator.state().get().isRecording());
    pass(2s);

    // "Продолжить запись" keeps the application.
    alerts->answers = {1, 0};
    // The scripted answers are used in order: this quit takes 1, which keeps the recording, and
    // the next takes 0, which stops it and quits.
    delegate.terminate();
    pass(1s);
    EXPECT_EQ(alerts->shown.size(), 1u);
    EXPECT_FALSE(delegate.hasTerminated());
    EXPECT_TRUE(coordinator.state().get().isRecording());

    // "Остановить запись и выйти": the recording is stopped and queued, then the loop ends.
    delegate.terminate();
    // The call returns while the recording is still being stopped; a loop ended already at this
    // point could cut off the stop before its job is queued.
    EXPECT_EQ(eventLoopExits, 0);
    ASSERT_TRUE(settle([&] { return eventLoopExits == 1; }, 10s));
    EXPECT_EQ(alerts->shown.size(), 2u);
    EXPECT_FALSE(coordinator.state().get().isRecording());
    EXPECT_EQ(coordinator.processingQueue().jobs().get().size(), 1u);
    EXPECT_FALSE(environment->pollWorker().isScheduled());
}

// Termination ends every in-process observer and subscription of the shell: nothing it posts or
// changes later reaches a component.
TEST_F(DelegateLaunchPaired, AfterTerminationNoObserverOrSubscriptionOfTheShellReacts) {
    AppDelegate& delegate = launch(/*token=*/true);
    ASSERT_TRUE(settle([&] { return environment->pollWorker().isScheduled(); }, 5s));
    letRequestsEnd(delegate);
    SettingsManager& settings = delegate.settings();
    const StatusMenu::Items& items = delegate.statusMenu().items();
    delegate.terminate();
    ASSERT_TRUE(delegate.hasTerminated());

    // The closure holds a view of the name and makes a string only when it posts, so the name
    // passed in must outlive the table of cases.
    const auto post = [](std::string_view name) {
        return [name] { NotificationCenter::defaultCenter().post(std::string(name)); };
    };
    // Read after the termination, as the baseline for the case that clears the user name: a
    // subscription still alive would change this title.
    const std::string statusLine = items.statusMenuItem->title();
    // Pairs a trigger with the condition a live observer would break. For Zoom, the setting is
    // switched off, yet the detector must still list the service as watched.
    struct Case {
        const char* name;
        std::function<void()> trigger;
        std::function<bool()> unchanged;
    };
    const Case cases[] = {
        {"needs reauthorization", post(velnorNeedsReauthorization),
         [&] {
             return items.pairingRequiredMenuItem->isHidden() &&
                    delegate.deviceTokenBootstrap().onboardingWindowController() == nullptr;
         }},
        {"device revoked", post(velnorDeviceRevoked), [&] { return settings.isPaired().get(); }},
        {"open the permissions window", post(velnorOpenPermissionsWindow),
         [&] { return !delegate.permissionsWiring().isPermissionsWindowVisible(); }},
        {"retention notice pending", [&] { settings.audioRetentionNoticePending().set(true); },
         [&] { return items.audioRetentionNoticeMenuItem->isHidden(); }},
        {"user name cleared", [&] { settings.userName().set(""); },
         [&] { return items.statusMenuItem->title() == statusLine; }},
        {"Zoom no longer watched", [&] { settings.watchZoom().set(false); },
         [&] { return delegate.callDetector().isWatched(CallService::zoom); }},
        {"power-off announced", [&] { simulated.power.injectPowerOff(); },
         [&] { return !delegate.sleepWake().isSystemPoweringOff(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The condition must hold before the trigger too, otherwise the check afterwards could not
        // be put down to the trigger. The cases share one delegate, so settings changed by one
        // stay changed for the next.
        ASSERT_TRUE(c.unchanged());
        c.trigger();
        pass(1s);
        EXPECT_TRUE(c.unchanged());
    }
}

// Quit requests as the entry point hands them over (SIGINT the user's, SIGTERM the system's), while a
// meeting records: however many came before and however they were answered, the quit that ends the
// application stops the recording and queues it first.
TEST_F(DelegateLaunchPaired, EveryQuitThatEndsTheApplicationQueuesTheRunningRecording) {
    using Source = QuitRequests::Source;
    struct Case {
        const char* name;
        std::vector<Source> requests;
        // The quit question stays up until the end; otherwise it is answered "Продолжить запись".
        bool questionStaysUp;
        // The requests come one after the other before any is handled.
        bool backToBack;
        // How many quit questions the whole sequence may show. A user's request asks while a
        // recording runs, a system request does not: user, user, system with "keep" answers gives
        // 2, and three system requests give 0.
        std::size_t questions;
    };
    const Case cases[] = {
        {"SIGINT kept recording, then SIGTERM", {Source::user, Source::system}, false, false, 1},
        {"SIGINT kept recording twice, then SIGTERM",
         {Source::user, Source::user, Source::system},
         false,
         false,
         2},
        {"SIGINT twice while the question is up", {Source::user, Source::user}, true, false, 1},
        {"SIGTERM three times at once", {Source::system, Source::system, Source::system}, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The earlier case's graph goes first, before the presenter and the counter it reported to
        // are replaced. Both belong to the fixture and would otherwise carry their values into
        // this case.
        environment.reset();
        eventLoopExits = 0;
        alerts = std::make_shared<ScriptedAlertPresenter>();
        alerts->hold = c.questionStaysUp;
        AppDelegate& delegate = launch(/*token=*/true);
        ASSERT_TRUE(settle([&] { return environment->pollWorker().isScheduled(); }, 5s));
        letRequestsEnd(delegate);
        MeetingCoordinator& coordinator = delegate.coordinator();
        auto started = spawn(clock(), coordinator.startRecording(SystemAudioStartMode::withSystemAudio));
        ASSERT_TRUE(settle([&] { return started.isDone(); }, 15s));
        ASSERT_TRUE(coordinator.state().get().isRecording());
        pass(2s);
        // The launch's sweep has queued again what the quit of the case before left queued.
        const std::size_t queuedBefore = coordinator.processingQueue().jobs().get().size();

        // Counts stops made through QuitRequests itself, apart from eventLoopExits, which counts
        // those of the delegate. The case expects 0 here and 1 there: the delegate must end the
        // loop, as it is the one that queues the recording first.
        int loopStops = 0;
        QuitRequests quits({.mainQueue = clock(),
                            .delegate = &delegate,
                            .stopEventLoop = [&] { ++loopStops; },
                            .asSystemQuit =
                                [this](const std::function<void()>& handle) {
                                    // The log-out event is present only while the system's request
                                    // is being handled. Clearing it afterwards keeps a later user
                                    // request from looking like a log-out.
                                    simulated.appleEvent.set(
                                        CurrentAppleEvent::Descriptor{QuitReason::reallyLogOut});
                                    handle();
                                    simulated.appleEvent.set(std::nullopt);
                                }});
        for (const Source source : c.requests) {
            // In a back-to-back case no time passes between requests, so all of them are waiting
            // before the first is handled. Otherwise the pause lets each be handled, and its
            // question shown, before the next arrives.
            quits.request(source);
            if (!c.backToBack)
                pass(1s);
        }
        EXPECT_TRUE(settle([&] { return eventLoopExits > 0; }, 10s));
        EXPECT_EQ(alerts->shown.size(), c.questions);
        EXPECT_TRUE(delegate.hasTerminated());
        EXPECT_FALSE(coordinator.state().get().isRecording());
        // Counted from the number before the quit, since earlier cases may have left jobs: with 1
        // queued before, 2 are expected. More would mean that repeated requests queued the same
        // recording again.
        EXPECT_EQ(coordinator.processingQueue().jobs().get().size(), queuedBefore + 1)
            << "the recording was queued";
        // A question still up is answered after the end: nothing more happens.
        alerts->answer(0);
        pass(1s);
        // The late 0 is the answer that stops and quits, so a question still connected to the
        // delegate could end the loop a second time.
        EXPECT_EQ(eventLoopExits, 1);
        EXPECT_EQ(loopStops, 0);
    }
}

} // namespace
} // namespace velnor
