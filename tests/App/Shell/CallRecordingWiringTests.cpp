/*
 * Checks how a detected call turns into a recording and how the call's end stops it or leaves it
 * running. A call arrives either through a simulated Zoom window that the detector has to notice,
 * or through callStarted and callEnded invoked directly, which skips detection. The outcome is
 * read from the coordinator's state, the session's origin, the logged lines and events, and the
 * captured notification calls. Those notification calls pile up over a test, so a later count
 * includes the earlier ones.
 */
#include "App/Shell/CallRecordingWiring.hpp"
#include "App/Shell/ShellServicesFixture.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Origin = CallSessionPolicy::RecordingOrigin;

// The real detector on the simulated desktop, the coordinator on the simulated capture stack, and
// the wiring between them, all on mock time.
class CallRecording : public ShellServices {
protected:
    // Each test begins with setup complete and both automatic start and automatic stop on, then
    // switches off what it needs off. Passing false for tokenRead leaves the device token unread
    // until the test stores one.
    explicit CallRecording(bool tokenRead = true)
        : ShellServices(tokenRead) {
        settings->setupCompleted().set(true);
        settings->autoRecordEnabled().set(true);
        settings->autoStopEnabled().set(true);
    }

    std::vector<std::string> banners() const { return notifications.names(); }
    std::size_t count(std::string_view banner) const { return notifications.callsNamed(banner).size(); }

    int warningRefreshes = 0;
    int permissionRefreshes = 0;
    // Declared after the two counters because its callbacks increment them: members are built in
    // declaration order and destroyed in reverse, so the counters outlive the wiring. The
    // coordinator is handed over as a function and dereferenced only when the wiring asks for it.
    CallRecordingWiring wiring{{.mainQueue = rig.scheduler,
                                .clock = rig.scheduler,
                                .settings = *settings,
                                .detector = detector,
                                .callSession = callSession,
                                .notifications = notifications,
                                .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
                                .commands = commands,
                                .refreshPermissions = [this] { ++permissionRefreshes; },
                                .refreshWarningItem = [this] { ++warningRefreshes; },
                                .logger = SystemLog("com.velnor.app", "AppDelegate", &systemLog)}};
};

TEST_F(CallRecording, AMeetingWindowRecordsByItselfAndItsEndStopsAndDeliversTheRecording) {
    wiring.startCallDetectionOncePermitted();
    const auto zoom = openZoomCall();
    pass(6s);
    ASSERT_TRUE(state().isRecording());
    EXPECT_EQ(callSession.origin(), Origin::autoStarted("us.zoom.xos"));
    ASSERT_EQ(count("notifyRecordingStarted"), 1u);
    EXPECT_EQ(notifications.callsNamed("notifyRecordingStarted")[0].args, std::vector<std::string>{"Zoom"});
    EXPECT_EQ(notifications.callsNamed("withdrawPrompt")[0].args,
              std::vector<std::string>{"recordingStarted"});

    pass(10s);
    // The window stays open and only its title changes, so the call has to be seen as over without
    // any window closing.
    desktop.showTitles(zoom, {"Zoom Workplace"});
    pass(40s); // the detector's grace period
    EXPECT_EQ(state(), State::idle());
    // The second argument ties the withdrawal to this call, "call:" followed by the app's
    // identifier.
    EXPECT_EQ(notifications.callsNamed("withdrawPrompt").back().args,
              (std::vector<std::string>{"callEnded", "call:us.zoom.xos"}));
    EXPECT_EQ(count("notifyRecordingStoppedAfterCall"), 1u);
    EXPECT_EQ(events("stopRequested").at(0).context->at("reason"), "callEnded");
    // Waits for both conditions: the transcript must have arrived before its body is read below,
    // and the job must have left the queue.
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return !server.transcripts().empty() && jobs().empty(); },
                                       serverCallBound));
    EXPECT_NE(server.transcripts()[0].body.find("добрый день"), std::string::npos);
}

TEST_F(CallRecording, WithoutAutomaticRecordingTheCallIsOfferedUnlessSomethingRecordsOrItWasSkipped) {
    settings->autoRecordEnabled().set(false);
    const DetectedCall zoom{"Zoom", "us.zoom.xos", std::nullopt, CallSource::window};
    wiring.callStarted(zoom);
    ASSERT_EQ(count("notifySpontaneousCall"), 1u);
    EXPECT_EQ(notifications.callsNamed("notifySpontaneousCall")[0].args,
              (std::vector<std::string>{"Zoom", "us.zoom.xos"}));

    // The skip is stored under the call's identity, so announcing the same call again yields a log
    // line instead of a second prompt.
    callSession.skip(zoom.identity(), rig.scheduler.now());
    wiring.callStarted(zoom);
    EXPECT_EQ(systemLines("spontaneous-call prompt suppressed — the user skipped this call"), 1u);

    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    // A different app, so the Zoom skip cannot be what silences this prompt; only the running
    // recording can.
    wiring.callStarted(DetectedCall{"Teams", "com.microsoft.teams2", std::nullopt, CallSource::window});
    EXPECT_EQ(systemLines("spontaneous-call prompt suppressed — already recording"), 1u);
    // Still one after three announced calls: the first was offered, the other two were suppressed.
    EXPECT_EQ(count("notifySpontaneousCall"), 1u);
    run(coordinator->stopRecording("manual"));
}

TEST_F(CallRecording, ABlockedOrFailedAutomaticStartIsToldAndLeavesTheOriginAlone) {
    const DetectedCall zoom{"Zoom", "us.zoom.xos", std::nullopt, CallSource::window};
    // With no model the start is refused, and the banner's second argument carries the reason.
    modelAvailable = false;
    wiring.callStarted(zoom);
    pass(1s);
    EXPECT_EQ(state(), State::idle());
    ASSERT_EQ(count("notifyRecordingFailed"), 1u);
    EXPECT_EQ(notifications.callsNamed("notifyRecordingFailed")[0].args.at(1), "модель не загружена");
    EXPECT_EQ(callSession.origin(), std::nullopt);

    modelAvailable = true;
    // The model is back, so this start gets as far as system audio and fails there with a
    // RecordingError. The failure count reaches 2, while permissions are refreshed once over both
    // attempts.
    systemAudio.verdict = SystemAudioProbeResult::denied();
    wiring.callStarted(zoom);
    pass(1s);
    EXPECT_EQ(state(), State::idle());
    ASSERT_EQ(count("notifyRecordingFailed"), 2u);
    EXPECT_EQ(notifications.callsNamed("notifyRecordingFailed")[1].args.at(2), "false");
    EXPECT_EQ(permissionRefreshes, 1);
    EXPECT_EQ(systemLines("auto-record failed: "), 1u);
    EXPECT_EQ(events("autoRecordFailed").at(0).context->at("error"), "RecordingError");
    // An origin left behind here would describe an automatic recording that never began.
    EXPECT_EQ(callSession.origin(), std::nullopt);
}

TEST_F(CallRecording, TheEndOfACallKeepsAManualRecordingAndSaysSo) {
    // Started by command, so the recording is the user's own. Automatic stop is still on from the
    // constructor, which means it is the recording's origin, not the setting, that keeps it
    // running when the call ends.
    commands.toggleRecording();
    pass(3s);
    ASSERT_TRUE(state().isRecording());
    const DetectedCall zoom{"Zoom", "us.zoom.xos", std::nullopt, CallSource::window};
    settings->autoRecordEnabled().set(false);
    wiring.callStarted(zoom);
    wiring.callEnded();
    pass(1s);
    EXPECT_TRUE(state().isRecording());
    EXPECT_EQ(count("notifyCallEndedRecordingContinues"), 1u);
    EXPECT_EQ(notifications.callsNamed("withdrawPrompt").back().args, std::vector<std::string>{"callEnded"})
        << "no ended call known: withdrawn whatever it belongs to";
    run(coordinator->stopRecording("manual"));
}

TEST_F(CallRecording, AFailedStopAfterACallIsToldAsAFailureNotAsSaved) {
    const DetectedCall zoom{"Zoom", "us.zoom.xos", std::nullopt, CallSource::window};
    wiring.callStarted(zoom);
    pass(3s);
    ASSERT_TRUE(state().isRecording());
    // Stopping the engine directly leaves the coordinator believing it still records, so the
    // failure appears only when callEnded makes it stop.
    run(engine->stop()); // the engine no longer records: the coordinator's stop will fail
    wiring.callEnded();
    pass(1s);
    EXPECT_EQ(count("notifyRecordingStoppedAfterCall"), 0u);
    // A failed stop has its own banner; the one counted here is used for failed starts.
    EXPECT_EQ(count("notifyRecordingFailed"), 0u);
    ASSERT_EQ(count("notifyRecordingStopFailed"), 1u);
    EXPECT_EQ(notifications.callsNamed("notifyRecordingStopFailed")[0].args.at(0),
              CaptureEngineError::notRecording().description());
    EXPECT_TRUE(jobs().empty());
}

class CallDuringTokenRead : public CallRecording {
protected:
    CallDuringTokenRead()
        : CallRecording(false) {}
};

TEST_F(CallDuringTokenRead, TheCallRecordsOnceTheDeviceTokenHasBeenRead) {
    wiring.startCallDetectionOncePermitted();
    openZoomCall();
    pass(6s);
    // The call was noticed while the token was still unread, so its start was refused and reported
    // once.
    ASSERT_EQ(commands.recordBlockReason(), RecordBlockReason::of(RecordBlockReason::Kind::checkingPairing));
    EXPECT_EQ(state(), State::idle());
    ASSERT_EQ(count("notifyRecordingFailed"), 1u);
    EXPECT_EQ(notifications.callsNamed("notifyRecordingFailed")[0].args.at(1), "привязка ещё проверяется");

    // The window is still open and no new call is announced by the test: storing the token alone
    // has to bring the refused call back.
    run(settings->storeDeviceToken("device-token"));
    pass(3s);
    EXPECT_TRUE(state().isRecording());
    EXPECT_EQ(callSession.origin(), Origin::autoStarted("us.zoom.xos"));
    EXPECT_EQ(count("notifyRecordingStarted"), 1u);

    // Storing the token a second time must not replay the call, so the started banner stays at
    // one.
    run(settings->storeDeviceToken("device-token"));
    pass(3s);
    EXPECT_EQ(count("notifyRecordingStarted"), 1u) << "once for that call";
    run(coordinator->stopRecording("manual"));
}

TEST_F(CallRecording, SetupIncompleteStartsDetectionOnceWhenItCompletes) {
    settings->setupCompleted().set(false);
    wiring.startCallDetectionOncePermitted();
    openZoomCall();
    pass(6s);
    EXPECT_FALSE(wiring.isDetectionStarted());
    EXPECT_EQ(state(), State::idle());

    settings->setupCompleted().set(true);
    // The window opened before setup was complete is still there, so detection picks it up once it
    // starts.
    pass(6s);
    EXPECT_TRUE(wiring.isDetectionStarted());
    EXPECT_TRUE(state().isRecording());
    settings->setupCompleted().set(false);
    settings->setupCompleted().set(true);
    pass(1s);
    run(coordinator->stopRecording("manual"));
}

TEST_F(CallRecording, DetectionHealthIsWrittenToTheSettingsAndTheWarning) {
    DetectionHealth health;
    health.accessibilityMissing = true;
    // Consent that is still needed is not consent denied: the denied setting stays false, yet the
    // issue carries both flags. The two problems together cause a single refresh of the warning
    // item.
    health.automationConsentNeeded = {BrowserRef{"com.google.Chrome", "Google Chrome"}};
    wiring.updateCallDetectionWarning(health);
    EXPECT_TRUE(settings->callDetectionAccessibilityMissing().get());
    EXPECT_FALSE(settings->callDetectionAutomationDenied().get());
    EXPECT_EQ(wiring.callDetectionIssue(), (CallRecordingWiring::Issue{true, true}));
    EXPECT_EQ(warningRefreshes, 1);
}

} // namespace
} // namespace velnor
