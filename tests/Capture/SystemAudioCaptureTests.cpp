/*
 * Runs the capture engine against a simulated microphone, a simulated system-audio tap and a file
 * service that can be made to fail. One manual scheduler drives all of it, so an hour of recording
 * takes no real hour. A test starts a two-track recording, advances mock time while it causes
 * trouble, and then stops the engine. The outcome is read from the handler counters, from the
 * captured logs and from the lengths of both tracks, which have to match the pause-free timeline.
 */
#include "Capture/CaptureConfiguration.hpp"
#include "Capture/CaptureEngine.hpp"
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Capture/Fixtures/TapRig.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Sim/FaultInjectingExtAudioFileService.hpp"
#include "Support/Async.hpp"

#include <gtest/gtest.h>
#include <random>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Kind = CaptureEngine::State::Kind;
namespace fs = std::filesystem;

// Stands in for the permission service and counts how often the engine reports real sound.
class CountingPermission final : public SystemAudioPermissionChecking {
public:
    void setRecording(bool) override {}
    void noteObservedSound() override { ++observed; }
    int observed = 0;
};

// A meeting recorded as two tracks: the simulated microphone and the system-audio tap on the same
// simulated Mac and the same mock time.
class SystemAudioCaptureTest : public ::testing::Test {
protected:
    SystemAudioCaptureTest() {
        // Built in the constructor's body, when the rigs, the files and the timeline it is given
        // already exist.
        engine = std::make_shared<CaptureEngine>(mic.engineDependencies(
            engineQueue, timeline, files, [this] { return tapRig.make(); }, permission,
            home.path() / "Fallback"));
    }

    template <class T> T run(Task<T> task) { return mic.run(std::move(task)); }
    void start() {
        // The handlers are set once the start has completed. A test that calls start() twice sets
        // them again, while the counters keep their values from the first recording.
        run(engine->start(std::nullopt, home.path() / "Recordings", true));
        run(engine->setStreamFailedHandler(
            [this](const std::string& reason) { failures.push_back(reason); }));
        run(engine->setSystemAudioSuspectedHandler([this] { ++suspicions; }));
        run(engine->setMicrophoneUnresponsiveHandler([this] { ++unresponsive; }));
    }
    double timelineSeconds() const { return timeline->expectedSeconds(timeline->now()); }
    // Stops and checks both tracks against the timeline.
    void stopAndCompare(double tolerance) {
        // Read before the stop, so that mock time passing during the stop cannot add to the
        // expected length.
        const double expected = timelineSeconds();
        const auto [micTrack, systemTrack] = run(engine->stop());
        EXPECT_NEAR(trackSeconds(micTrack), expected, tolerance) << "microphone";
        EXPECT_NEAR(trackSeconds(systemTrack), expected, tolerance) << "system";
        EXPECT_TRUE(fs::exists(systemTrack.string() + ".done"));
    }
    void advance(Duration d) { mic.scheduler.advance(d); }

    CaptureLogs logs;
    TempHome home;
    SndfileExtAudioFileService realFiles;
    sim::FaultInjectingExtAudioFileService files{realFiles};
    MicrophoneRig mic;
    // Borrows the microphone rig's scheduler and hardware, so mic has to be declared first.
    // Sharing them puts both tracks on one clock and one set of devices.
    TapRig tapRig{mic.scheduler, *mic.hardware};
    CountingPermission permission;
    std::shared_ptr<RecordingTimeline> timeline =
        std::make_shared<RecordingTimeline>([this] { return mic.hostSeconds(); });
    Executor& engineQueue = mic.scheduler.makeExecutor("com.velnor.app.capture");
    std::shared_ptr<CaptureEngine> engine;
    std::vector<std::string> failures;
    int suspicions = 0;
    int unresponsive = 0;
};

TEST_F(SystemAudioCaptureTest, ATwoTrackRecordingSurvivesRouteChangesAndAServiceRestart) {
    start();
    advance(10s);
    const AudioDeviceID headset =
        mic.hardware->plug({.uid = "Headset", .name = "Headset", .outputChannels = 2, .nominalRate = 44100});
    mic.hardware->setDefaultOutput(headset);
    advance(10s);
    mic.hardware->setNominalRate(headset, 48000);
    advance(10s);
    tapRig.audio.restartAudioService();
    advance(10s);
    // One rebuild each for the new default output, its rate change and the service restart.
    EXPECT_EQ(logs.count("systemTapRebuildTook"), 3u);
    // The restart comes last and leaves the route as it was, so its rebuild has to be forced.
    EXPECT_EQ(logs.named("systemTapRouteChanged").back().context->at("forced"), "true");
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(suspicions, 0);
    stopAndCompare(0.2);
    EXPECT_EQ(permission.observed, 1) << "sound from the tap noted once";
    // None of the three counts can be negative, so a sum of zero means that each of them is zero.
    EXPECT_EQ(tapRig.audio.liveTaps() + tapRig.audio.aggregateDevices() + tapRig.audio.runningIOProcs(), 0);
}

TEST_F(SystemAudioCaptureTest, ATapThatReportsTheWrongRateIsMeasuredAndItsTrackKeepsTime) {
    // The speakers run at 44100 Hz while the tap claims 48000. Were the claim believed, 30 seconds
    // would bring 1,323,000 frames and be written as about 27.6 seconds, far outside the tolerance
    // of 0.2.
    mic.hardware->setNominalRate(tapRig.speakers(), 44100);
    tapRig.audio.setReportedRate(48000);
    start();
    advance(30s);
    const auto measured = logs.named("systemTapRateMeasured");
    ASSERT_EQ(measured.size(), 1u);
    EXPECT_EQ(measured[0].context->at("chosen"), "44100");
    EXPECT_EQ(measured[0].context->at("tapReports"), "48000");
    stopAndCompare(0.2);
}

TEST_F(SystemAudioCaptureTest, DigitalSilenceFromTheStartIsReportedOnceAsARefusedPermission) {
    tapRig.audio.setPermissionDenied(true);
    start();
    advance(9s);
    EXPECT_EQ(suspicions, 0);
    advance(7s);
    EXPECT_EQ(suspicions, 1) << "at the third check at the latest";
    advance(60s);
    EXPECT_EQ(suspicions, 1);
    EXPECT_EQ(logs.count("systemAudioSuspectedBlocked"), 1u);
    EXPECT_EQ(logs.lines("permission likely refused"), 1u);
    run(engine->stop());
    // A stream of zeros must not be noted as observed sound, not even when the recording stops.
    EXPECT_EQ(permission.observed, 0);
}

TEST_F(SystemAudioCaptureTest, LateSoundNeverRaisesTheSuspicion) {
    tapRig.audio.setPermissionDenied(true);
    start();
    // Sound arrives 0.1 seconds before ten seconds of zeros are complete, the length at which the
    // tap starts to look refused.
    advance(9900ms);
    tapRig.audio.setPermissionDenied(false);
    advance(60s);
    EXPECT_EQ(suspicions, 0);
    EXPECT_EQ(permission.observed, 1) << "noted at a watchdog check";
    run(engine->stop());
    // The stop must not note the same sound a second time.
    EXPECT_EQ(permission.observed, 1);
}

TEST_F(SystemAudioCaptureTest, LostSystemWritesAndAnUnresponsiveMicrophoneReachTheOwnerOnce) {
    start();
    advance(1s);
    // The system track writes 512 frames per buffer, the microphone far fewer buffers: fail them all.
    files.failAlways(sim::FaultInjectingExtAudioFileService::Call::write, -34);
    advance(2s);
    ASSERT_EQ(failures.size(), 1u);
    // The text in brackets carries the status that was injected above, so the owner learns the
    // cause along with the failure.
    EXPECT_EQ(failures[0], "не удаётся записывать на диск (Не удалось записать аудио (код -34))");
    advance(5s);
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(logs.count("writeFailedStop"), 1u);
    // Status 0 means success, so writes work again for the stop and for the second recording.
    files.failAlways(sim::FaultInjectingExtAudioFileService::Call::write, 0);
    run(engine->stop());

    advance(1s);
    // The same engine records again after a failed recording. From here on the microphone is
    // stalled for two minutes, which must give one report and not a series.
    start();
    mic.audioEngine.setStalled(true);
    advance(120s);
    EXPECT_EQ(unresponsive, 1);
    EXPECT_EQ(logs.lines("microphone is not responding"), 1u);
    run(engine->stop());
}

// An hour in mock time with route changes, rate changes, service restarts, microphone stalls and
// pauses at random moments: both tracks stay on the timeline.
TEST_F(SystemAudioCaptureTest, AnHourOfRandomTroubleKeepsBothTracksOnTheTimeline) {
    tapRig.audio.setFramesPerBuffer(4096);
    tapRig.audio.setCallbackLateness(2ms, 10ms, 16);
    tapRig.audio.setProcessSignal(TapRig::kMeetingPID, sim::AudioSignal::speechLike());
    // With the headset at 44100 Hz this claim leaves two possible rates, so the tap has to measure
    // which one is real.
    tapRig.audio.setReportedRate(48000); // the headset's taps are measured
    const AudioDeviceID speakers = tapRig.speakers();
    const AudioDeviceID headset =
        mic.hardware->plug({.uid = "Headset", .name = "Headset", .outputChannels = 2, .nominalRate = 44100});
    // A fixed seed and plain remainders give the same sequence with every standard library; the
    // library's distributions may differ between implementations.
    std::mt19937 random(16);
    start();
    const auto end = mic.scheduler.monotonicNow() + 3600s;
    int pauses = 0;
    while (mic.scheduler.monotonicNow() < end) {
        // 20 to 119 seconds pass between two events.
        advance(std::chrono::seconds(20 + random() % 100));
        switch (random() % 5) {
        case 0:
            mic.hardware->setDefaultOutput(
                *mic.hardware->defaultDevice(AudioScope::output) == speakers ? headset : speakers);
            break;
        case 1:
            // The headset need not be the current output, so this can also change a device that
            // nobody is listening to.
            mic.hardware->setNominalRate(headset, random() % 2 ? 44100 : 48000);
            break;
        case 2:
            tapRig.audio.restartAudioService();
            break;
        case 3:
            mic.audioEngine.setStalled(true);
            advance(std::chrono::milliseconds(300 + random() % 2000));
            mic.audioEngine.setStalled(false);
            break;
        case 4:
            run(engine->pause());
            advance(std::chrono::seconds(5 + random() % 30));
            run(engine->resume());
            ++pauses;
            break;
        }
    }
    // Gives the last event time to settle before the tracks are compared.
    advance(5s);
    EXPECT_TRUE(failures.empty());
    EXPECT_GT(logs.count("systemTapRebuildTook"), 5u);
    EXPECT_GT(pauses, 0);
    // The tolerance is the same as for the short recordings: errors from single rebuilds, stalls
    // and pauses must not add up over the hour.
    stopAndCompare(0.2);
}

} // namespace
} // namespace velnor
