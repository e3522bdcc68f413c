/*
 * Runs the whole application graph in mock time through calls and recordings, and checks what the
 * coordinator, the call session, the banners and the test server see. The fixture's constructor
 * writes two voice files, attaches them to the simulated microphone and to a meeting process, and
 * builds the graph; each test then calls `launch` before anything else. Operations are spawned on
 * the mock clock, so they progress while `settle` or `pass` moves it, and a result is read after
 * the wait has succeeded. Tests that record end by draining the processing queue.
 */
#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Meeting/RecordingError.hpp"
#include "App/Shell/AppDelegateFixture.hpp"
#include "Detection/CallDetector.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Permissions/SystemAudioPermission.hpp"
#include "Platform/Sim/Audio/AudioSignal.hpp"
#include "Platform/Sim/SimulatedNotificationCenter.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Origin = CallSessionPolicy::RecordingOrigin;

// The simulated devices play at 48 kHz and take a file's samples as they are.
sim::AudioSignal deviceSignal(const fs::path& file, const speechtest::Samples& at16k) {
    // Integer division, so the upsampling is exact when the speech rate divides 48000: at 16000
    // the factor is 3.
    constexpr int factor = 48000 / speechtest::rate;
    speechtest::Samples out(at16k.size() * factor);
    for (std::size_t i = 0; i < at16k.size(); ++i) {
        // Linear interpolation towards the next sample: with a factor of 3, the samples 0 and 0.3
        // become 0, 0.1, 0.2 and then 0.3. The last sample has no successor, so it is repeated
        // instead of reading past the end.
        const float next = i + 1 < at16k.size() ? at16k[i + 1] : at16k[i];
        for (int k = 0; k < factor; ++k)
            out[i * factor + k] = at16k[i] + (next - at16k[i]) * float(k) / float(factor);
    }
    speechtest::writeWav(file, out, 48000, 1);
    return sim::AudioSignal::file(file);
}

// A paired, set-up user on the simulated Mac: the microphone hears the low voice and a meeting
// application plays the bright one; the token bootstrap starts the poll worker.
class DelegateRecording : public DelegateApp {
protected:
    static constexpr std::int32_t meetingPID = 4242;

    DelegateRecording() {
        using namespace speechtest;
        // Both files have the same layout, 0.5 of silence, 2.0 of voice and 1.5 of silence, so the
        // two voices cover the same stretch of their files.
        simulated.microphoneSignal = deviceSignal(simulated.home.path() / "mic.wav",
                                                  joined({silence(0.5), lowVoice(2.0), silence(1.5)}));
        simulated.coreAudio.addProcess(meetingPID,
                                       deviceSignal(simulated.home.path() / "system.wav",
                                                    joined({silence(0.5), brightVoice(2.0), silence(1.5)})));
        build();
        // `environment` is null until `build()` has run, so this has to come last.
        environment->server().configure(server.baseURL(), "device-token");
    }

    // Stores the token and the settings before the launch call, so the delegate starts as that of
    // a user who is already set up. Automatic stop is on in every test; `autoRecord` alone varies.
    AppDelegate& launch(bool autoRecord) {
        AppDelegate& delegate = makeDelegate();
        SettingsManager& settings = delegate.settings();
        auto stored = spawn(clock(), settings.storeDeviceToken("device-token"));
        // Storing is asynchronous on the mock clock: without moving time here, the launch could
        // begin before the token is in place.
        EXPECT_TRUE(settle([&] { return stored.isDone(); }, 5s));
        settings.userName().set("Анна");
        settings.setupCompleted().set(true);
        settings.autoRecordEnabled().set(autoRecord);
        settings.autoStopEnabled().set(true);
        delegate.applicationDidFinishLaunching();
        // The first poll attempt shows that the token start-up has got through to the poll worker.
        EXPECT_TRUE(settle([&] { return environment->pollWorker().hasAttemptedPoll().get(); }, 5s));
        return delegate;
    }

    // Shows two window titles and returns the process id, so a test can end the call either by
    // withdrawing the meeting title or by quitting the application.
    std::int32_t openZoomCall() {
        const auto zoom = simulated.workspace.launch("us.zoom.xos");
        simulated.workspace.showTitles(zoom, {"Zoom Workplace", "Zoom Meeting"});
        return zoom;
    }

    // The property yields a pointer-like handle to a predicate; it is dereferenced and then
    // called, so a predicate must already be set.
    bool quietPeriod() { return (*environment->notifications().isQuietPeriod.get())(); }
    bool recordingActive() { return (*environment->notifications().isRecordingActive.get())(); }
};

TEST_F(DelegateRecording, AMeetingCallRecordsByItselfStopsAfterItAndTheTranscriptReachesTheServer) {
    AppDelegate& delegate = launch(/*autoRecord=*/true);
    MeetingCoordinator& coordinator = delegate.coordinator();

    const auto zoom = openZoomCall();
    ASSERT_TRUE(settle([&] { return coordinator.state().get().isRecording(); }, 15s));
    EXPECT_EQ(delegate.callSession().origin(), Origin::autoStarted("us.zoom.xos"));
    EXPECT_TRUE(delegate.isUserBusy());
    EXPECT_TRUE(recordingActive());

    // Longer than the four seconds of each voice file (0.5 + 2.0 + 1.5).
    pass(5s);
    // Zoom keeps running with its other window; the call's end has to be noticed from the missing
    // meeting title.
    simulated.workspace.showTitles(zoom, {"Zoom Workplace"});
    // The detector's grace period, then the stop.
    ASSERT_TRUE(settle([&] { return !coordinator.state().get().isRecording(); }, 60s));
    // A failed recording would also satisfy the wait above, so the error state is ruled out
    // separately.
    EXPECT_FALSE(coordinator.state().get().isError()) << coordinator.state().get().message;
    EXPECT_FALSE(quietPeriod());

    // Waits for both conditions: the transcript has arrived, which makes index 0 below valid, and
    // no job is left in the queue.
    ASSERT_TRUE(settle(
        [&] { return !server.transcripts().empty() && coordinator.processingQueue().jobs().get().empty(); },
        10min));
    const std::string body = server.transcripts()[0].body;
    EXPECT_NE(body.find("привет"), std::string::npos) << body;
    EXPECT_NE(body.find("пока"), std::string::npos) << body;
}

// The probe asks the simulated hardware, whose refusal makes a start fail before anything records.
TEST_F(DelegateRecording, ARefusedSystemAudioPermissionStopsTheStartAndAGrantedOneRecords) {
    AppDelegate& delegate = launch(/*autoRecord=*/false);
    MeetingCoordinator& coordinator = delegate.coordinator();
    simulated.coreAudio.setPermissionDenied(true);
    auto refused = spawn(clock(), coordinator.startRecording(SystemAudioStartMode::withSystemAudio));
    ASSERT_TRUE(settle([&] { return refused.isDone(); }, 15s));
    // Must stop the test when there is no error, because rethrowing a null exception pointer is
    // undefined behaviour.
    ASSERT_TRUE(refused.error());
    try {
        std::rethrow_exception(refused.error());
    } catch (const RecordingError& error) {
        EXPECT_EQ(error.kind(), RecordingError::Kind::systemAudioDenied);
    }
    EXPECT_FALSE(coordinator.state().get().isRecording());
    EXPECT_EQ(SystemAudioPermission::shared().known(), SystemAudioProbeResult::denied());
    // The refused probe must not leave a tap behind on the simulated hardware.
    EXPECT_EQ(simulated.coreAudio.liveTaps(), 0);

    // The same delegate tries again, so the denial remembered from the first attempt must not
    // block a later start.
    simulated.coreAudio.setPermissionDenied(false);
    auto started = spawn(clock(), coordinator.startRecording(SystemAudioStartMode::withSystemAudio));
    ASSERT_TRUE(settle([&] { return started.isDone(); }, 15s));
    EXPECT_FALSE(started.error());
    EXPECT_TRUE(coordinator.state().get().isRecording());
    EXPECT_EQ(SystemAudioPermission::shared().known(), SystemAudioProbeResult::granted());
    EXPECT_TRUE(SystemAudioPermission::shared().isRecording());
    pass(3s);
    auto stopped = spawn(clock(), coordinator.stopRecording("manual"));
    ASSERT_TRUE(settle([&] { return stopped.isDone(); }, 15s));
    EXPECT_FALSE(SystemAudioPermission::shared().isRecording());
    EXPECT_TRUE(settle([&] { return coordinator.processingQueue().jobs().get().empty(); }, 10min));
}

TEST_F(DelegateRecording, TheUserIsBusyDuringACallOrAPausedRecordingButNotWhileOnlyProcessing) {
    AppDelegate& delegate = launch(/*autoRecord=*/false);
    MeetingCoordinator& coordinator = delegate.coordinator();
    EXPECT_FALSE(delegate.isUserBusy());

    // A detected call that nothing records.
    const auto zoom = openZoomCall();
    ASSERT_TRUE(settle([&] { return delegate.callDetector().activeCall().has_value(); }, 15s));
    EXPECT_FALSE(coordinator.state().get().isRecording());
    EXPECT_TRUE(delegate.isUserBusy());
    EXPECT_TRUE(quietPeriod());
    // A detected call alone makes the period quiet; the recording predicate stays false until
    // something records.
    EXPECT_FALSE(recordingActive());
    // Quitting the application is the other way a call ends; the 60 s limit below leaves room for
    // the detector's grace period.
    simulated.workspace.quit(zoom);
    ASSERT_TRUE(settle([&] { return !delegate.callDetector().activeCall().has_value(); }, 60s));
    EXPECT_FALSE(delegate.isUserBusy());
    EXPECT_FALSE(quietPeriod());

    // A paused recording.
    auto started = spawn(clock(), coordinator.startRecording(SystemAudioStartMode::withSystemAudio));
    ASSERT_TRUE(settle([&] { return started.isDone(); }, 15s));
    pass(3s);
    auto paused = spawn(clock(), coordinator.togglePause());
    ASSERT_TRUE(settle([&] { return paused.isDone(); }, 5s));
    ASSERT_TRUE(coordinator.isPaused().get());
    // A pause does not end the recording, so both the busy state and the recording predicate must
    // hold.
    EXPECT_TRUE(delegate.isUserBusy());
    EXPECT_TRUE(recordingActive());

    // Processing only.
    auto stopped = spawn(clock(), coordinator.stopRecording("manual"));
    ASSERT_TRUE(settle([&] { return stopped.isDone(); }, 15s));
    // Checked before the queue is drained, so jobs still being processed must not count as busy.
    EXPECT_FALSE(delegate.isUserBusy());
    EXPECT_FALSE(recordingActive());
    EXPECT_TRUE(settle([&] { return coordinator.processingQueue().jobs().get().empty(); }, 10min));
}

TEST_F(DelegateRecording, WithoutAutomaticRecordingThePromptBannerRecordsWhenAnswered) {
    AppDelegate& delegate = launch(/*autoRecord=*/false);
    MeetingCoordinator& coordinator = delegate.coordinator();
    sim::SimulatedNotificationCenter& centre = *environment->desktopNotificationCenter();
    // Looks among the banners delivered at this moment, so it serves both to await the prompt and
    // to check later that it has gone.
    const auto prompted = [&] {
        for (const auto& banner : centre.delivered())
            if (banner.request.identifier == "prompt")
                return true;
        return false;
    };

    openZoomCall();
    ASSERT_TRUE(settle([&] { return prompted(); }, 15s));
    EXPECT_FALSE(coordinator.state().get().isRecording());

    // The click's result is kept and read once recording has begun, since answering needs the mock
    // clock to move.
    auto answered = centre.click("prompt");
    ASSERT_TRUE(settle([&] { return coordinator.state().get().isRecording(); }, 15s));
    EXPECT_EQ(answered.get(), sim::SimulatedNotificationCenter::ClickResult::completed);
    // The origin tells a recording accepted from the banner apart from one that started by itself.
    EXPECT_EQ(delegate.callSession().origin(), Origin::prompted("us.zoom.xos"));
    EXPECT_FALSE(prompted());

    pass(3s);
    auto stopped = spawn(clock(), coordinator.stopRecording("manual"));
    ASSERT_TRUE(settle([&] { return stopped.isDone(); }, 15s));
    EXPECT_TRUE(settle([&] { return coordinator.processingQueue().jobs().get().empty(); }, 10min));
}

} // namespace
} // namespace velnor
