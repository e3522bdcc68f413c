/*
 * Drives a DictationController through start-up, permission changes, setting changes and shutdown,
 * and checks when it is armed and when it is merely waiting. The rig's make() builds the
 * controller, switchDictation() turns it on or off as the user would, and simulated permissions,
 * keyboard and power stand for the machine. Time is the scheduler's own, so a test changes one of
 * these, advances or drains the scheduler, and only then reads the state. State::off covers both
 * "switched off" and "switched on but not able to run"; isWaitingForPermissions() tells a
 * permission wait apart from the rest.
 */
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Dictation/DictationClipboardLease.hpp"
#include "Dictation/DictationController.hpp"
#include "Dictation/DictationHotkeyMonitor.hpp"
#include "Dictation/Fixtures/DictationControllerRig.hpp"
#include "Notifications/Fixtures/RecordingNotificationPosting.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Sim/InMemoryPasteboard.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Platform/Sim/SimulatedSessionState.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/SerialQueue.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using State = DictationController::State;

// A paste's lease: published, its keystroke sent.
Task<void> pasteLeased(std::shared_ptr<DictationClipboardLease>& lease, Pasteboard& pasteboard,
                       Executor& queue) {
    DictationClipboardLease::Options options{.text = "диктовка"};
    // The lease goes into the caller's variable, so the test can still inspect it once this
    // coroutine has ended. All three arguments are references and must outlive the coroutine.
    lease = co_await DictationClipboardLease::create(std::move(options), pasteboard, queue);
    // EXPECT rather than ASSERT: a fatal assertion expands to a plain return, which a coroutine
    // does not allow.
    EXPECT_TRUE(lease->publish());
    lease->markKeystroke(false);
}

class DictationControllerTest : public DictationControllerRig {};

TEST_F(DictationControllerTest, StartUpAndSwitchingOnFollowTheSettingAndBothPermissions) {
    using A = CaptureAuthorization;
    struct Case {
        const char* name;
        bool enabled;
        bool trusted;
        A microphone;
        bool byUser; // switched on by the user after start-up, rather than found on at start-up
        State state;
        int accessibilityPrompts;
        std::size_t microphoneQuestions;
        // Tells the two kinds of off apart: the "off" row expects no wait, while a row that lacks
        // a permission expects off together with a wait.
        bool waits;
    };
    const Case cases[] = {
        {"off", false, true, A::authorized, false, State::off, 0, 0, false},
        {"on, both granted", true, true, A::authorized, false, State::idle, 0, 0, false},
        {"on, no Accessibility", true, false, A::authorized, false, State::off, 0, 0, true},
        {"on, microphone never asked", true, true, A::notDetermined, false, State::off, 0, 0, true},
        {"on, microphone denied", true, true, A::denied, false, State::off, 0, 0, true},
        {"on, microphone restricted", true, true, A::restricted, false, State::off, 0, 0, true},
        {"user: both granted", true, true, A::authorized, true, State::idle, 0, 0, false},
        {"user: no Accessibility", true, false, A::authorized, true, State::off, 1, 0, true},
        {"user: microphone never asked", true, true, A::notDetermined, true, State::off, 0, 1, true},
        {"user: microphone denied", true, true, A::denied, true, State::off, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The permissions object is shared by the rows, so its counts start from zero here;
        // otherwise the prompt from "user: no Accessibility" would be counted again in the rows
        // after it.
        permissions.accessibilityPromptsShown = 0;
        permissions.microphoneQuestions.clear();
        setTrusted(c.trusted);
        setMicrophone(c.microphone);
        // A byUser row starts switched off and is switched on afterwards. With the microphone
        // never asked, that path expects one question, whereas the same permissions found at
        // start-up expect none.
        make(c.byUser ? false : c.enabled);
        if (c.byUser)
            switchDictation(c.enabled);
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(armed(), c.state == State::idle);
        EXPECT_EQ(permissions.accessibilityPrompts(), c.accessibilityPrompts);
        EXPECT_EQ(permissions.microphoneQuestions.size(), c.microphoneQuestions);
        EXPECT_EQ(controller->isWaitingForPermissions(), c.waits);
        // The old controller goes before the next row builds its own, and the drain runs what it
        // left queued, so nothing from this row reaches the next one's counts.
        controller.reset();
        scheduler.runUntilIdle();
    }
}

TEST_F(DictationControllerTest, ArmingLeavesTheMicrophoneClosedAndPrewarmsTheModelOnce) {
    make(true);
    ASSERT_EQ(state(), State::idle);
    // Five simulated seconds leave room for delayed work, so a microphone opened late would show
    // up as well.
    scheduler.advance(std::chrono::seconds(5));
    EXPECT_FALSE(controller->recorder().isRecording());
    EXPECT_EQ(units.starts(), 0) << "armed, the microphone stays closed until a key press";
    EXPECT_EQ(modelLoads, 1);
    switchDictation(false);
    switchDictation(true);
    scheduler.runUntilIdle();
    EXPECT_EQ(modelLoads, 1) << "one prewarm per launch";

    // A wake while armed loads the model again; a wake while off does not.
    power.injectWake();
    scheduler.runUntilIdle();
    EXPECT_EQ(modelLoads, 2);
    // Switched off, the second wake must leave the count at 2: one load from the prewarm and one
    // from the wake while armed.
    switchDictation(false);
    power.injectWake();
    scheduler.runUntilIdle();
    EXPECT_EQ(modelLoads, 2);
}

TEST_F(DictationControllerTest, TheWaitTicksEveryTwoSecondsSilentlyAndArmsOnceAccessibilityIsGranted) {
    setTrusted(false);
    make(true);
    EXPECT_EQ(state(), State::off);
    // Counted after make(), because start-up may check Accessibility itself; only the ticks that
    // follow are measured against this number.
    const auto checks = permissions.accessibilityChecks.size();
    scheduler.advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(permissions.accessibilityChecks.size(), checks) << "no tick before 2 s";
    scheduler.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(permissions.accessibilityChecks.size(), checks + 1);
    // The first tick came at 2 s; four more seconds bring those at 4 s and 6 s, three in all.
    scheduler.advance(std::chrono::seconds(4));
    EXPECT_EQ(permissions.accessibilityChecks.size(), checks + 3);
    EXPECT_EQ(permissions.accessibilityPrompts(), 0) << "ticks never prompt";

    setTrusted(true);
    scheduler.advance(std::chrono::seconds(2));
    EXPECT_EQ(state(), State::idle);
    EXPECT_FALSE(controller->isWaitingForPermissions());
    EXPECT_EQ(log.events("dictationPermissionMissing").size(), 0u);
}

TEST_F(DictationControllerTest, AMicrophoneNeverAskedWaitsForTheUserAndTheirSwitchOnAsksOnce) {
    setMicrophone(CaptureAuthorization::notDetermined);
    make(true);
    // Ten seconds hold five of the two-second ticks, each a chance to ask by mistake.
    scheduler.advance(std::chrono::seconds(10));
    EXPECT_EQ(state(), State::off);
    EXPECT_TRUE(permissions.microphoneQuestions.empty()) << "never asked at start-up or by a tick";

    // Granted some other way (the settings' button): the next tick arms.
    setMicrophone(CaptureAuthorization::authorized);
    scheduler.advance(std::chrono::seconds(2));
    EXPECT_EQ(state(), State::idle);
}

TEST_F(DictationControllerTest, AccessibilityGrantedAfterTheUsersSwitchOnBringsUpTheMicrophoneQuestion) {
    setTrusted(false);
    setMicrophone(CaptureAuthorization::notDetermined);
    make(false);
    switchDictation(true);
    // With both permissions missing, Accessibility goes first. The microphone question is held
    // back until a tick finds Accessibility granted, so the user does not face two requests at
    // once.
    EXPECT_EQ(permissions.accessibilityPrompts(), 1);
    EXPECT_TRUE(permissions.microphoneQuestions.empty());

    setTrusted(true);
    scheduler.advance(std::chrono::seconds(2));
    ASSERT_EQ(permissions.microphoneQuestions.size(), 1u);
    // Three more ticks pass with the question unanswered, and none may add a second one.
    scheduler.advance(std::chrono::seconds(6));
    EXPECT_EQ(permissions.microphoneQuestions.size(), 1u) << "asked once while the question is on screen";

    permissions.answerMicrophone(true);
    scheduler.runUntilIdle();
    EXPECT_EQ(state(), State::idle);
}

TEST_F(DictationControllerTest, ARefusedMicrophoneKeepsWaitingAndALaterGrantArmsWithinATick) {
    setMicrophone(CaptureAuthorization::notDetermined);
    make(false);
    switchDictation(true);
    ASSERT_EQ(permissions.microphoneQuestions.size(), 1u);
    permissions.answerMicrophone(false);
    // Answering takes the question off the list, so an empty list after three more ticks shows
    // that no new one was put.
    scheduler.advance(std::chrono::seconds(6));
    EXPECT_EQ(state(), State::off);
    EXPECT_TRUE(controller->isWaitingForPermissions());
    EXPECT_TRUE(permissions.microphoneQuestions.empty()) << "a refusal is not asked again";

    setMicrophone(CaptureAuthorization::authorized); // granted in System Settings
    scheduler.advance(std::chrono::seconds(2));
    EXPECT_EQ(state(), State::idle);
}

TEST_F(DictationControllerTest, AMicrophoneAnswerArrivingAfterTheSwitchWentOffIsIgnored) {
    setMicrophone(CaptureAuthorization::notDetermined);
    make(false);
    switchDictation(true);
    // The question is still open when dictation goes off. The grant that follows must be weighed
    // against the current setting, or it would start the key monitor for a user who has just
    // switched dictation off.
    switchDictation(false);
    permissions.answerMicrophone(true);
    scheduler.advance(std::chrono::seconds(4));
    EXPECT_EQ(state(), State::off);
    EXPECT_FALSE(controller->monitor().isRunning());
    EXPECT_FALSE(controller->isWaitingForPermissions());
}

TEST_F(DictationControllerTest, ADeniedMicrophoneIsReportedAtEverySwitchOnButNotByTicks) {
    setMicrophone(CaptureAuthorization::restricted);
    make(true);
    // Start-up with the setting on counts as a switch-on and makes the single report; the three
    // ticks in these six seconds add none.
    scheduler.advance(std::chrono::seconds(6));
    ASSERT_EQ(errors->reports.size(), 1u);
    EXPECT_EQ(errors->reports[0].code, ClientErrorCode::permissionMissing);
    EXPECT_EQ(errors->reports[0].message, "microphone not authorized");
    EXPECT_EQ(errors->reports[0].context,
              (std::map<std::string, std::string>{
                  {"permission", "microphone"}, {"for", "dictation"}, {"status", "restricted"}}));
    setMicrophone(CaptureAuthorization::denied);
    // Off and on again is a new switch-on, hence a second report, and it carries the status as it
    // is now, not the one from start-up.
    switchDictation(false);
    switchDictation(true);
    ASSERT_EQ(errors->reports.size(), 2u);
    EXPECT_EQ(errors->reports[1].context.at("status"), "denied");
}

TEST_F(DictationControllerTest, LosingAccessibilityDisarmsShowsTheBannerAndReArmsWhenItReturns) {
    make(true);
    ASSERT_EQ(state(), State::idle);
    keyboard.setTrusted(false); // the monitor's watchdog notices
    {
        // The keyboard and the permission checks hold separate flags, and both must drop. Were
        // this one left true, the next check would find Accessibility granted and could arm again
        // before the assertions.
        std::lock_guard lock(permissions.mutex);
        permissions.trusted = false;
    }
    scheduler.advance(std::chrono::seconds(2));
    // The keyboard side settles first and the scheduler is drained after it, so whatever the
    // monitor hands over has been handled before the state is read.
    keyboard.settle();
    scheduler.runUntilIdle();
    EXPECT_EQ(state(), State::off);
    EXPECT_FALSE(controller->recorder().isArmed());
    ASSERT_EQ(banners(), 1u);
    EXPECT_EQ(notifications.callsNamed("notifyDictationUnavailable")[0].args[0],
              "Пропал доступ «Универсальный доступ» — диктовка выключена, пока он не вернётся");
    EXPECT_EQ(log.events("dictationAccessibilityLost").size(), 1u);
    EXPECT_TRUE(controller->isWaitingForPermissions());

    setTrusted(true);
    // One tick of the wait is enough to arm again, and the user gets no Accessibility prompt for
    // it.
    scheduler.advance(std::chrono::seconds(2));
    EXPECT_EQ(state(), State::idle);
    EXPECT_TRUE(armed());
    EXPECT_EQ(permissions.accessibilityPrompts(), 0);
}

TEST_F(DictationControllerTest, AccessibilityLostWhileOffChangesNothing) {
    // The denied microphone keeps the controller off although the setting is on. Nothing is armed,
    // so losing Accessibility has nothing to take away and calls for no banner or log event.
    setMicrophone(CaptureAuthorization::denied);
    make(true);
    setTrusted(false);
    scheduler.advance(std::chrono::seconds(4));
    keyboard.settle();
    scheduler.runUntilIdle();
    EXPECT_EQ(banners(), 0u);
    EXPECT_EQ(log.events("dictationAccessibilityLost").size(), 0u);
}

TEST_F(DictationControllerTest, KeyShortcutAndMicrophoneSettingsReachTheMonitorAndTheRecorder) {
    make(true);
    const auto f5 = *DictationHotkey::fromRawValue("key:96");
    settings.dictationHotkey().set(f5);
    // A changed setting reaches the controller as queued work, so each change here is followed by
    // a drain before the monitor is read.
    scheduler.runUntilIdle();
    EXPECT_EQ(controller->monitor().hotkey(), f5);
    EXPECT_TRUE(controller->monitor().isRunning());

    // A shortcut built on the dictation key hands its second key to the monitor as comboKeyCode(),
    // here 36; the standalone one below resets that to -1.
    settings.longDictationShortcut().set(LongDictationShortcut::withDictationKey(36));
    scheduler.runUntilIdle();
    EXPECT_EQ(controller->monitor().comboKeyCode(), 36);
    settings.longDictationShortcut().set(
        LongDictationShortcut::standalone(*AppShortcut::fromRawValue("cg:6400:49")));
    scheduler.runUntilIdle();
    EXPECT_EQ(controller->monitor().comboKeyCode(), -1) << "a standalone shortcut has no combination";

    settings.dictationMicrophonePolicy().set(DictationMicrophonePolicy::system);
    scheduler.runUntilIdle();
    EXPECT_EQ(controller->microphonePolicy(), DictationMicrophonePolicy::system);

    // A key change while off is stored and starts nothing.
    switchDictation(false);
    const auto f6 = *DictationHotkey::fromRawValue("key:97");
    settings.dictationHotkey().set(f6);
    scheduler.runUntilIdle();
    EXPECT_EQ(controller->monitor().hotkey(), f6);
    // The new key is already in the monitor, so a later switch-on would use it, yet storing it
    // must not start the monitor.
    EXPECT_FALSE(controller->monitor().isRunning());
}

TEST_F(DictationControllerTest, AKeyChangeWhoseTapCannotRestartTurnsDictationOffUntilSwitchedAgain) {
    make(true);
    // Ten failures rather than one, so that a few retries within the six seconds below would fail
    // too. Both permissions stay granted, which is why no permission wait may begin.
    keyboard.failCreations(10);
    settings.dictationHotkey().set(*DictationHotkey::fromRawValue("key:96"));
    scheduler.advance(std::chrono::seconds(6));
    EXPECT_EQ(state(), State::off);
    EXPECT_FALSE(controller->recorder().isArmed());
    EXPECT_FALSE(controller->isWaitingForPermissions()) << "nothing re-arms by itself";
}

TEST_F(DictationControllerTest, StoredSettingsOfTheWrongTypeTakeTheirDefaults) {
    auto store = std::make_shared<InMemoryDefaultsStore>();
    UserDefaults defaults("dictation-controller-bad-values", store);
    // The one valid value: it lets the controller arm, so the defaults are checked on a running
    // monitor. The others are a number for the key, a boolean for the shortcut, and a string that
    // names no policy.
    defaults.set("dictationEnabled", true);
    defaults.set("dictationHotkey", std::int64_t{61});
    defaults.set("longDictationShortcut", true);
    defaults.set("dictationMicrophonePolicy", std::string("nonsense"));
    // A separate manager over its own in-memory store keeps these values out of the rig's
    // settings, while the client and scheduler are shared.
    SettingsManager bad{defaults, std::nullopt, std::make_shared<tokentest::ScriptedTokenStore>(), false,
                        client,   scheduler,    scheduler.makeExecutor("com.velnor.token-io.bad"), scheduler};
    make(bad);
    ASSERT_EQ(state(), State::idle);
    EXPECT_EQ(controller->monitor().hotkey(), DictationHotkey::defaultKey());
    EXPECT_EQ(controller->monitor().comboKeyCode(), 49);
    EXPECT_EQ(controller->microphonePolicy(), DictationMicrophonePolicy::builtInIfBluetooth);
    // The controller belongs to the fixture and would outlive the local settings manager it was
    // built on, so it is destroyed here, before that manager goes out of scope.
    controller.reset();
}

TEST_F(DictationControllerTest, KeyTapThatCannotStartLeavesTheRecorderDisarmedWithoutWaitOrBanner) {
    // Only the first creation fails. An immediate retry would succeed and show up as idle, so off
    // also means that none was made.
    keyboard.failCreations(1);
    make(true);
    EXPECT_EQ(state(), State::off);
    EXPECT_FALSE(controller->recorder().isArmed());
    EXPECT_FALSE(controller->isWaitingForPermissions());
    EXPECT_EQ(banners(), 0u);
}

TEST_F(DictationControllerTest, SwitchingOffStopsTheKeysDrainsTheControlQueueAndDisarms) {
    make(true);
    std::atomic<bool> ran{false};
    control.post([&] {
        // This sleep is real time on the control queue, not scheduler time, and the flag is atomic
        // because it is written there. A switch-off that did not wait for the queue would return
        // with it still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ran = true;
    });
    switchDictation(false);
    EXPECT_TRUE(ran) << "an action queued before the switch-off runs before the recorder is disarmed";
    EXPECT_EQ(state(), State::off);
    EXPECT_FALSE(controller->monitor().isRunning());
    EXPECT_FALSE(controller->recorder().isArmed());
}

TEST_F(DictationControllerTest, ShutDownWithNothingInFlightReturnsAtOnceAndLogsNothing) {
    make(true);
    // With no clip in flight the limit of 3 is not used at all: even the simulated clock must
    // stand still.
    const auto before = scheduler.monotonicNow();
    controller->shutDown(3);
    EXPECT_EQ(scheduler.monotonicNow(), before);
    EXPECT_EQ(state(), State::off);
    EXPECT_FALSE(armed());
    EXPECT_EQ(log.events("dictationShutdown").size(), 0u);
}

TEST_F(DictationControllerTest, ShutDownWaitsForClipsInFlightThenSettlesALeaseOpenedMeanwhile) {
    make(true);
    // Nothing in this test takes the clip back, so shutDown uses up its whole limit, which the
    // elapsed time of 3 to 3.1 seconds confirms.
    controller->clipsOnTheirWay().add(1);
    sim::InMemoryPasteboard pasteboard;
    // Known contents to compare with at the end: the lease publishes its own text over them, and
    // settling it must bring them back.
    pasteboard.setString("the user's own copy");
    // A paste of a clip finishing during the wait.
    std::shared_ptr<DictationClipboardLease> lease;
    // One second falls inside the three-second wait, so the lease does not exist yet when shutDown
    // begins. It is found only if queued work keeps running during the wait and leases are looked
    // for after it.
    scheduler.postAfter(std::chrono::seconds(1),
                        [&] { spawn(scheduler, pasteLeased(lease, pasteboard, scheduler)); });
    const auto before = scheduler.monotonicNow();
    controller->shutDown(3);
    EXPECT_GE(scheduler.monotonicNow() - before, std::chrono::seconds(3));
    EXPECT_LT(scheduler.monotonicNow() - before, std::chrono::milliseconds(3100));
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->isFinished()) << "settled before the process goes";
    EXPECT_EQ(DictationClipboardLease::active(), nullptr);
    EXPECT_EQ(pasteboard.string(), "the user's own copy");
    const auto shutdown = log.only("dictationShutdown");
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->context->at("clipsLeft"), "0");

    // Nothing arms after the quit.
    switchDictation(false);
    // Off first, then on, makes this a real change of the setting, the same step that arms a
    // controller that has not been shut down.
    switchDictation(true);
    EXPECT_EQ(state(), State::off);
}

} // namespace
} // namespace velnor
