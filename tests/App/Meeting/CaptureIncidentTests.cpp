/*
 * Checks how a recording copes when something under it fails: the microphone vanishes, switches or
 * stalls, system audio stays silent, the disk fills up, or the sleep assertion is refused. A
 * typical test starts a recording, puts a fault into the simulated hardware or file system and
 * moves the mock clock. It then reads the outcome from the coordinator's state and from what the
 * fixture collected: banners, logged events, error reports and queued jobs. These collections grow
 * over a whole test, so a count covers all recordings made so far.
 */
#include "App/RecordingControlFixture.hpp"
#include "Platform/Audio/InputDevices.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// --- Incidents the capture engine reports while a recording runs ---

class CaptureIncidents : public RecordingControl {
protected:
    // ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper: the
    // test is marked failed, but its body runs on.
    void start() { ASSERT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio))); }
    // Takes every microphone away: the engine loses its stream.
    void loseTheMicrophone() { rig.hardware->unplug(rig.builtIn); }
    // Matches code, message and an empty context together, so a report that carried the reason or
    // other details in its context would not be counted.
    std::size_t captureFailedReports() {
        const auto sent = reports();
        return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const auto& r) {
            return r.code == ClientErrorCode::captureFailed && r.message == "capture lost mid-recording" &&
                   r.context.empty();
        }));
    }
};

TEST_F(CaptureIncidents, ALostStreamStopsTheRecordingOnceAndKeepsWhatWasRecorded) {
    start();
    rig.scheduler.advance(3s);

    loseTheMicrophone();
    rig.scheduler.advance(2s);

    EXPECT_EQ(state(), State::idle());
    const auto stopped = notifications.callsNamed("notifyCaptureStopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].args.at(0), "микрофон пропал (не осталось ни одного микрофона)");
    EXPECT_EQ(captureFailedReports(), 1u);
    // The log has to give the same text as the banner, while the stop request below carries the
    // short fixed code "captureLost".
    EXPECT_EQ(events("captureFailedMidRecording").at(0).context->at("reason"), stopped[0].args.at(0));
    EXPECT_EQ(events("stopRequested").at(0).context->at("reason"), "captureLost");
    const auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    // Three seconds were recorded before the loss; the tolerance of one allows for the time the
    // engine needs to notice it.
    EXPECT_NEAR(queued[0].duration, 3, 1);
    EXPECT_FALSE(assertionHeld());

    rig.scheduler.advance(10s);
    EXPECT_EQ(notifications.count("notifyCaptureStopped"), 1u) << "nothing more once stopped";
}

// A disk that fails while the start is under way: the microphone's late first delivery brings more
// failed writes than the limit, and the engine reports the lost stream as the start completes.
TEST_F(CaptureIncidents, AStreamLostWhileTheStartCompletesStopsTheFirstRecordingAndALaterOne) {
    const std::string reason = "не удаётся записывать на диск (Не удалось записать аудио (код -34))";
    // The start itself still succeeds. The first buffers come after 1.9 s, inside the 2 s advance,
    // so the writes fail and the recording is lost within this helper. The fault and the delay are
    // then taken back, so the manual recording further down runs on a working disk.
    auto startOnAFailingDisk = [&] {
        audioFiles.failAlways(sim::FaultInjectingExtAudioFileService::Call::write, -34);
        rig.audioEngine.setFirstBufferDelay(1900ms, true);
        EXPECT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)));
        rig.scheduler.advance(2s);
        audioFiles.failAlways(sim::FaultInjectingExtAudioFileService::Call::write, 0);
        rig.audioEngine.setFirstBufferDelay(0ms);
    };

    startOnAFailingDisk();
    EXPECT_FALSE(state().isRecording()) << "the first recording";
    EXPECT_EQ(notifications.callsNamed("notifyCaptureStopped").size(), 1u);
    EXPECT_EQ(systemLines("Recording stopped and enqueued"), 1u);
    EXPECT_FALSE(assertionHeld());

    // A recording that ran and stopped in between leaves no handler of its own behind to catch it.
    rig.scheduler.advance(1s);
    // This recording ends by hand and must add no banner and no error report, only a "manual" stop
    // between the two lost ones.
    ASSERT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)));
    rig.scheduler.advance(3s);
    run(coordinator->stopRecording("manual"));
    rig.scheduler.advance(1s);
    startOnAFailingDisk();
    EXPECT_FALSE(state().isRecording()) << "a later recording";
    EXPECT_FALSE(assertionHeld());

    const auto stopped = notifications.callsNamed("notifyCaptureStopped");
    // Three recordings ended but only two were lost, so two banners and two reports are expected
    // against three stop requests and three enqueued lines.
    ASSERT_EQ(stopped.size(), 2u);
    for (const auto& banner : stopped)
        EXPECT_EQ(banner.args.at(0), reason);
    EXPECT_EQ(captureFailedReports(), 2u);
    std::vector<std::string> reasons;
    for (const auto& event : events("stopRequested"))
        reasons.push_back(event.context->at("reason"));
    EXPECT_EQ(reasons, (std::vector<std::string>{"captureLost", "manual", "captureLost"}));
    EXPECT_EQ(systemLines("Recording stopped and enqueued"), 3u);
}

// Nobody resumes the recording here, so the stop has to close the pause itself: 4 s recorded, then
// at least 3 s paused before the microphone goes. Without that the job would carry too little
// paused time and the paused flag would stay set.
TEST_F(CaptureIncidents, ALostStreamDuringAPauseCountsTheOpenPause) {
    start();
    rig.scheduler.advance(4s);
    runNow(coordinator->togglePause());
    rig.scheduler.advance(3s);

    loseTheMicrophone();
    rig.scheduler.advance(2s);

    EXPECT_EQ(state(), State::idle());
    const auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].pauseCount, 1);
    EXPECT_GE(queued[0].pausedSeconds, 3);
    EXPECT_FALSE(coordinator->isPaused().get());
}

TEST_F(CaptureIncidents, ASwitchedMicrophoneIsAnnouncedWithItsNameAndTheRecordingGoesOn) {
    start();
    // The new microphone is plugged in before the old one goes, so the engine has something to
    // switch to. In the other order no microphone would be left for a moment, which is the lost
    // stream of the first test.
    rig.hardware->plug({.uid = "USB-1", .name = "USB Microphone", .inputChannels = 1, .nominalRate = 44100});
    rig.hardware->unplug(rig.builtIn);
    rig.scheduler.advance(2s);
    rig.hardware->plug({.uid = "USB-2", .name = "Гарнитура", .inputChannels = 1, .nominalRate = 48000});
    rig.hardware->unplug(*InputDevices::audioObjectID(*rig.hardware, "USB-1"));
    rig.scheduler.advance(2s);

    const auto switched = notifications.callsNamed("notifyMicrophoneSwitched");
    ASSERT_EQ(switched.size(), 2u) << "the banner itself keeps to one a minute";
    EXPECT_EQ(switched[0].args.at(0), "USB Microphone");
    EXPECT_EQ(switched[1].args.at(0), "Гарнитура");
    EXPECT_NE(switched[0].args.at(1), switched[1].args.at(1)) << "each with the time of its switch";
    EXPECT_TRUE(state().isRecording());
}

// The tap is refused its permission rather than failing to start, so the suspicion can only arise
// while the recording runs. The 60 s give it time to be raised, and to be raised twice if it were
// repeated.
TEST_F(CaptureIncidents, SilentSystemAudioIsAnnouncedOnceAndTheRecordingGoesOn) {
    tapRig.audio.setPermissionDenied(true);
    start();
    rig.scheduler.advance(60s);
    EXPECT_EQ(notifications.count("notifySystemAudioSuspected"), 1u);
    EXPECT_TRUE(state().isRecording());
}

TEST_F(CaptureIncidents, ASystemAudioTapThatCannotStartLeavesAMicrophoneRecordingAndABanner) {
    // Only the next tap creation fails, with code -50. The banner is expected straight after the
    // start, with no clock step, because this failure is known at once, unlike silence.
    tapRig.audio.failNext(sim::SimulatedCoreAudio::Operation::createProcessTap, 1, -50);
    start();
    EXPECT_TRUE(state().isRecording());
    EXPECT_EQ(notifications.count("notifySystemAudioSuspected"), 1u);
    EXPECT_EQ(systemLines("system audio tap failed to start"), 1u);
}

TEST_F(CaptureIncidents, AnUnresponsiveMicrophoneIsAnnouncedWithoutStoppingTheRecording) {
    start();
    rig.scheduler.advance(1s);
    // The input stalls after a second of normal delivery. No device is lost, so this must end in a
    // warning and not in the stop that a lost stream brings.
    rig.audioEngine.setStalled(true);
    rig.scheduler.advance(21s);

    EXPECT_EQ(notifications.count("notifyMicrophoneNotResponding"), 1u);
    EXPECT_EQ(events("micNotResponding").size(), 1u);
    EXPECT_TRUE(state().isRecording());
    EXPECT_TRUE(assertionHeld());
}

// --- The disk-space watch ---

class DiskSpaceWatch : public RecordingControl {
protected:
    // Free space is set 4096 bytes above the available space so that the two can't be confused.
    // With 2147483647 available, free is 2147487743, so a watch that read the free figure would
    // miss the warning.
    void setAvailable(std::uint64_t bytes) {
        files.setSpace(recordings,
                       VolumeSpace{.capacity = 1ull << 40, .free = bytes + 4096, .available = bytes});
    }
    std::vector<RecordingNotificationPosting::Call> lowSpaceBanners() {
        return notifications.callsNamed("notifyLowDiskSpace");
    }
};

TEST_F(DiskSpaceWatch, TheStartWarnsBelowTwoGibibytesAndStartsAnyway) {
    struct Case {
        std::uint64_t available;
        bool warns;
    };
    // Two gibibytes are 2 x 1024 x 1024 x 1024 = 2147483648 bytes. Exactly that much gives no
    // warning; one byte less does.
    for (const Case c : {Case{2'147'483'648, false}, Case{2'147'483'647, true}}) {
        SCOPED_TRACE(c.available);
        setAvailable(c.available);
        const auto before = lowSpaceBanners().size();
        EXPECT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)));
        const auto banners = lowSpaceBanners();
        ASSERT_EQ(banners.size() - before, c.warns ? 1u : 0u);
        if (c.warns) {
            // The second argument is "false" for a warning at the start and "true" when low space
            // stops the recording, as in the critical case below.
            EXPECT_EQ(banners.back().args, (std::vector<std::string>{"2147483647", "false"}));
        }
        run(coordinator->stopRecording("manual"));
    }
}

TEST_F(DiskSpaceWatch, AnUnreadableVolumeGivesNoWarningAndNoStop) {
    files.fail(sim::FileOperation::space, recordings, EIO);
    EXPECT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)));
    // Passes come a minute apart, so 130 s take in two of them besides the measurement at the
    // start.
    rig.scheduler.advance(130s);
    EXPECT_TRUE(lowSpaceBanners().empty());
    EXPECT_TRUE(state().isRecording());
}

TEST_F(DiskSpaceWatch, AVolumeThatDoesNotAnswerHoldsUpTheStartForThreeSecondsAtMost) {
    // Measuring moves to a real executor here, because a hung call would otherwise block the
    // thread that drives the mock clock.
    coordinator = makeCoordinator(realMeasuring);
    files.hang(sim::FileOperation::space, recordings);

    auto starting = spawn(rig.scheduler, coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.runUntilIdle();
    // The clock may move only once the measurement is really stuck; before that, the test would
    // not be timing a volume that gives no answer.
    ASSERT_TRUE(files.waitForHungCalls(1));
    rig.scheduler.advance(2900ms);
    EXPECT_TRUE(coordinator->isStartingRecording());
    // Small steps let the start finish on its own, and the limit of 2000 makes a start that never
    // ends fail at the next line instead of looping forever.
    for (int i = 0; i < 2000 && !starting.isDone(); ++i)
        rig.scheduler.advance(10ms);
    ASSERT_TRUE(starting.isDone());
    EXPECT_TRUE(starting.get());
    EXPECT_TRUE(lowSpaceBanners().empty());

    files.releaseHung();
    // The empty task takes the same executor as the released measurement, to let the late answer
    // come through before the scheduler is drained and the banners are checked.
    syncWait(
        realMeasuring, []() -> Task<void> { co_return; }(), serverCallBound);
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(lowSpaceBanners().empty()) << "a late answer is dropped";
}

TEST_F(DiskSpaceWatch, CriticallyLowSpaceStopsTheRecordingAtTheNextPass) {
    // This is 500 x 1048576 bytes: below the two gibibytes of the start warning, yet just enough
    // to go on. One byte less, set further down, is critical.
    setAvailable(524'288'000);
    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.advance(65s);
    EXPECT_TRUE(state().isRecording()) << "500 MiB are still enough";
    ASSERT_EQ(lowSpaceBanners().size(), 1u) << "the start's warning";
    EXPECT_EQ(lowSpaceBanners()[0].args, (std::vector<std::string>{"524288000", "false"}));

    setAvailable(524'287'999);
    // The clock goes from 65 s to 125 s, which takes in the pass at 120 s, the first to see the
    // lower figure.
    rig.scheduler.advance(60s);

    EXPECT_EQ(state(), State::idle());
    const auto banners = lowSpaceBanners();
    ASSERT_EQ(banners.size(), 2u);
    EXPECT_EQ(banners[1].args, (std::vector<std::string>{"524287999", "true"}));
    EXPECT_EQ(events("diskSpaceCritical").at(0).context, (VelLog::Context{{"bytes", "524287999"}}));
    EXPECT_EQ(events("stopRequested").at(0).context->at("reason"), "diskSpaceCritical");
    EXPECT_EQ(jobs().size(), 1u);

    const auto measured = files.callCount(sim::FileOperation::space);
    rig.scheduler.advance(300s);
    EXPECT_EQ(files.callCount(sim::FileOperation::space), measured) << "no passes after the critical stop";
    EXPECT_EQ(lowSpaceBanners().size(), 2u);

    // Eight gibibytes are above both limits, so this recording neither warns nor stops. A watch
    // left over from the earlier recording would show as a second measurement within the 61 s.
    setAvailable(1ull << 33);
    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    const auto atStart = files.callCount(sim::FileOperation::space);
    rig.scheduler.advance(61s);
    EXPECT_EQ(files.callCount(sim::FileOperation::space), atStart + 1)
        << "the next recording has a fresh watch";
}

TEST_F(DiskSpaceWatch, AStopDuringTheWaitEndsTheWatchWithoutMeasuring) {
    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    // Thirty seconds is halfway to the first pass. The 120 s after the stop would take in two
    // passes if the watch were still alive.
    rig.scheduler.advance(30s);
    run(coordinator->stopRecording("manual"));
    const auto measured = files.callCount(sim::FileOperation::space);
    rig.scheduler.advance(120s);
    EXPECT_EQ(files.callCount(sim::FileOperation::space), measured);
}

// --- The sleep assertion ---

TEST_F(RecordingControl, TheRecordingAssertionIsHeldFromTheStartUntilTheStop) {
    EXPECT_FALSE(assertionHeld());
    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    const auto held = powerAssertions.held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, PowerAssertions::preventUserIdleSystemSleep);
    EXPECT_EQ(held[0].level, PowerAssertions::levelOn);
    EXPECT_EQ(held[0].name, "Velnor: recording in progress");
    runNow(coordinator->togglePause());
    EXPECT_TRUE(assertionHeld()) << "a paused recording still holds it";
    run(coordinator->stopRecording("manual"));
    // Looks at the whole list rather than at the recording's own assertion, so one created twice
    // and released once would show up.
    EXPECT_TRUE(powerAssertions.held().empty());
}

// The assertion only keeps the Mac from idle sleep, so a refusal is logged once and the recording
// runs without it.
TEST_F(RecordingControl, ARefusedAssertionDoesNotStopTheRecording) {
    powerAssertions.failCreates(PowerAssertions::generalError);
    EXPECT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)));
    EXPECT_TRUE(state().isRecording());
    EXPECT_TRUE(powerAssertions.held().empty());
    EXPECT_EQ(systemLines("sleep assertion 'recording' failed"), 1u);
}

} // namespace
} // namespace velnor
