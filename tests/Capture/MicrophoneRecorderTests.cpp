/*
 * Follows the microphone recorder from opening to stop: choosing a device, retrying, restarting a
 * silent stream, moving to another device, converting the rate and giving up. Most tests share a
 * fixture that sets the callbacks, starts the recorder and then advances mock time, so buffers and
 * watchdog ticks come only during an advance. What the handlers receive collects in the fixture's
 * fields, and events are read back from the captured logs. One test repeats a rate change on real
 * threads, and the last one checks StallTracker alone.
 */
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SerialQueue.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// Holds the rig and everything the recorder's callbacks report. The fields are not cleared between
// starts, so a test that starts twice sees the sum of both runs.
class MicrophoneRecorderTest : public ::testing::Test {
protected:
    // The callbacks are set before start(), so an event raised during the opening is not missed.
    void start(std::optional<std::string> uid = std::nullopt) {
        rig.recorder->setOnDeviceLost([this](const std::string& reason) { lost.push_back(reason); });
        rig.recorder->setOnDeviceSwitched([this](const std::string& name) { switched.push_back(name); });
        rig.recorder->setOnUnresponsive([this] { ++unresponsive; });
        rig.recorder->start(uid, [this](const PcmBuffer& buffer, const std::optional<AudioTimeStamp>& time) {
            formats.push_back(buffer.format());
            frames += buffer.frameLength();
            // Inside a lambda ASSERT leaves only the handler: the rest of this buffer's checks are
            // skipped and the test goes on.
            ASSERT_TRUE(time && time->hasHostTime());
            // The first buffer has no predecessor. As lastHost is never reset, host times must
            // also keep growing across restarts and device changes.
            if (lastHost) {
                EXPECT_GT(time->hostTime, *lastHost);
            }
            lastHost = time->hostTime;
        });
    }
    // The default rate differs from the built-in microphone's 48000 Hz, so moving to this device
    // needs resampling; pass 48000 to avoid that.
    AudioDeviceID plugUsbMicrophone(double rate = 44100) {
        return rig.hardware->plug(
            {.uid = "USB-Mic-1", .name = "USB Microphone", .inputChannels = 1, .nominalRate = rate});
    }

    // Declared before the rig, so log capture starts before the recorder exists and ends after it
    // is gone.
    CaptureLogs logs;
    MicrophoneRig rig;
    std::vector<AudioStreamDescription> formats;
    std::uint64_t frames = 0;
    std::optional<std::uint64_t> lastHost;
    std::vector<std::string> lost;
    std::vector<std::string> switched;
    int unresponsive = 0;
};

TEST_F(MicrophoneRecorderTest, DeliversTapBuffersInTheOpenedFormatAndIgnoresASecondStart) {
    start();
    // This handler fails the test on its first buffer, which proves that the second start does not
    // replace the first one's handler.
    rig.recorder->start(std::nullopt, [](const PcmBuffer&, const std::optional<AudioTimeStamp>&) { FAIL(); });
    rig.scheduler.advance(1s);

    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats.front(), AudioStreamDescription::float32(48000, 1));
    // The device already runs at the delivered rate, so tap buffers arrive whole and the total is
    // a multiple of their size.
    EXPECT_EQ(frames % MicrophoneRecorder::kTapBufferSize, 0u);
    EXPECT_EQ(rig.recorder->format(), AudioStreamDescription::float32(48000, 1));
    EXPECT_EQ(rig.audioEngine.starts(), 1);
    EXPECT_EQ(rig.audioEngine.prepares(), 0) << "the first opening does not prepare";
    auto started = logs.named("micStart");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].context, (VelLog::Context{{"channels", "1"}, {"sampleRate", "48000"}}));
    EXPECT_EQ(logs.lines("microphone started: 48000 Hz, 1 ch"), 1u);
}

TEST_F(MicrophoneRecorderTest, ChoosesTheWantedDeviceUnlessItIsOurTapAggregate) {
    const AudioDeviceID usb = plugUsbMicrophone(48000);
    const AudioDeviceID aggregate =
        rig.hardware->plug({.uid = "com.velnor.app.tap-4F2A", .name = "Velnor Tap", .inputChannels = 2});
    struct Case {
        std::optional<std::string> uid;
        AudioDeviceID expected;
        std::size_t aggregateLines;
    };
    // Only asking for our aggregate by UID writes the log line. An unknown UID falls back to the
    // built-in microphone without it, just as giving no UID does.
    for (const Case& c : {Case{"USB-Mic-1", usb, 0}, Case{"com.velnor.app.tap-4F2A", rig.builtIn, 1},
                          Case{"No-Such-Device", rig.builtIn, 0}, Case{std::nullopt, rig.builtIn, 0}}) {
        SCOPED_TRACE(c.uid.value_or("<none>"));
        // Cleared for each case, because the line count below is compared per case.
        logs.sink.clear();
        start(c.uid);
        EXPECT_EQ(rig.engine.activeInputDevice(), c.expected);
        EXPECT_NE(rig.engine.activeInputDevice(), aggregate);
        EXPECT_EQ(logs.lines("агрегат tap'а"), c.aggregateLines);
        // Needed before the next case: a start while the recorder is running is ignored, and the
        // device would stay the same.
        rig.recorder->stop();
    }

    // Our aggregate as the system's default input: the real microphone all the same.
    rig.hardware->setDefaultInput(aggregate);
    start();
    EXPECT_NE(rig.engine.activeInputDevice(), aggregate);
    EXPECT_EQ(rig.engine.activeInputDevice(), rig.builtIn) << "the first listed input that is not ours";
}

TEST_F(MicrophoneRecorderTest, RetriesAFailingFirstOpeningWithGrowingPauses) {
    // Ten failures are more than the recorder uses up: one first attempt and three retries make
    // four.
    rig.audioEngine.failNextStarts(10, -10851);
    // The inner catch checks the kind and the text, then rethrows so that EXPECT_THROW can check
    // the type.
    EXPECT_THROW(
        try { start(); } catch (const CaptureEngineError& error) {
            EXPECT_EQ(error.kind(), CaptureEngineError::Kind::microphoneUnavailable);
            EXPECT_NE(error.description().find("Не удалось запустить звуковой движок"), std::string::npos);
            throw;
        },
        CaptureEngineError);
    EXPECT_EQ(rig.sleeps, (std::vector<Duration>{seconds(0.4), seconds(0.8), seconds(1.2)}));
    auto retries = logs.named("micStartRetry");
    ASSERT_EQ(retries.size(), 3u);
    for (std::size_t i = 0; i < retries.size(); ++i) {
        EXPECT_EQ(retries[i].level, VelLog::Level::warn);
        // Attempts are numbered from 1 in the log, while the loop counts from 0.
        EXPECT_EQ(retries[i].context->at("attempt"), std::to_string(i + 1));
        EXPECT_EQ(retries[i].context->at("oldSampleRate"), "48000");
        EXPECT_EQ(retries[i].context->at("newSampleRate"), "48000");
    }
    EXPECT_FALSE(rig.recorder->isRunning());
    EXPECT_FALSE(rig.audioEngine.hasTap()) << "a failed attempt removes its tap";

    // A device that comes up on the third attempt is used.
    rig.sleeps.clear();
    // This replaces the failures left over from above. Two fail, with pauses of 0.4 s and 0.8 s,
    // and the third attempt succeeds, hence two recorded sleeps.
    rig.audioEngine.failNextStarts(2, -10851);
    start();
    EXPECT_TRUE(rig.recorder->isRunning());
    EXPECT_EQ(rig.sleeps.size(), 2u);
}

TEST_F(MicrophoneRecorderTest, WithoutAnyInputDeviceMakesOneAttempt) {
    rig.hardware->unplug(rig.builtIn);
    try {
        start();
        FAIL() << "no microphone, no start";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.description(),
                  "Микрофон недоступен: микрофон не отдаёт формат — возможно, устройство отключено");
    }
    // A missing device is not retried: the absent format ends the opening before any pause and
    // before the engine is started.
    EXPECT_TRUE(rig.sleeps.empty());
    EXPECT_EQ(logs.lines("не нашёл ни одного входного устройства"), 1u);
    EXPECT_EQ(rig.audioEngine.starts(), 0);
}

TEST_F(MicrophoneRecorderTest, ASilentStreamIsRestartedAndReportedUnresponsiveOncePerStart) {
    start();
    rig.scheduler.advance(1s);
    rig.audioEngine.setStalled(true);
    // Stalled restarts come at most every 5 s (3 s grace + 2 s without a buffer); the first restart saw
    // the buffers of the first second, so the unresponsive report takes four.
    rig.scheduler.advance(21s);
    // The restarts come about 5, 10, 15 and 20 s into the stall. The first does not count as
    // empty; the next three do, and the third of them triggers the report with its count of 3.
    EXPECT_EQ(logs.count("micStall"), 4u);
    EXPECT_EQ(unresponsive, 1);
    auto report = logs.named("micUnresponsive");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].context, (VelLog::Context{{"restarts", "3"}}));
    // Logged after each restart although no buffer followed, so this event means a reopened engine
    // and not returned sound.
    EXPECT_EQ(logs.count("micResumed"), 4u);
    EXPECT_TRUE(switched.empty()) << "a restart on the same device is no switch";

    // Sound again clears the count, not the report: a new run of empty restarts reports nothing.
    rig.audioEngine.setStalled(false);
    rig.scheduler.advance(6s);
    rig.audioEngine.setStalled(true);
    // Long enough for about six more restarts, well over the three empty ones that would bring a
    // second report if sound had cleared the flag.
    rig.scheduler.advance(30s);
    EXPECT_EQ(unresponsive, 1);
    EXPECT_EQ(logs.count("micUnresponsive"), 1u);
    EXPECT_TRUE(rig.recorder->isRunning());
}

TEST_F(MicrophoneRecorderTest, UnpluggingMovesToAnotherDeviceAndKeepsTheDeliveredFormat) {
    // Plugged in before the start but not the default, so recording begins on the built-in
    // microphone and this one is the only place left to go.
    plugUsbMicrophone(44100);
    start();
    rig.scheduler.advance(1s);
    rig.hardware->unplug(rig.builtIn);
    rig.scheduler.advance(2s);

    EXPECT_EQ(switched, (std::vector<std::string>{"USB Microphone"}));
    auto moved = logs.named("micSwitched");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].context->at("resampled"), "yes");
    EXPECT_EQ(moved[0].context->at("sampleRate"), "44100");
    EXPECT_EQ(moved[0].context->at("device"), "USB Microphone");
    EXPECT_EQ(logs.count("micConfigChanged"), 1u);
    EXPECT_EQ(logs.lines("resampling 44100 Hz → 48000 Hz"), 1u);
    for (const auto& format : formats)
        ASSERT_EQ(format, AudioStreamDescription::float32(48000, 1));
    // format() follows the current device, here 44100 Hz, while the buffers handed to the callback
    // keep the 48000 Hz of the first opening.
    EXPECT_EQ(rig.recorder->format(), AudioStreamDescription::float32(44100, 1));
    // About two seconds of 48 kHz audio came after the move.
    const std::uint64_t before = frames;
    rig.scheduler.advance(2s);
    // Two seconds at 44100 Hz are 88200 frames, which resampling turns into about 96000.
    // Unconverted they would give 88200 / 48000 = 1.84 and miss the 0.1 tolerance.
    EXPECT_NEAR(double(frames - before) / 48000, 2.0, 0.1);
}

TEST_F(MicrophoneRecorderTest, ARateChangeOnTheSameDeviceRevivesTheStreamThroughTheConverter) {
    start();
    rig.scheduler.advance(1s);
    // The device stays the same and only its rate changes, so the log shows a resumed stream and
    // the switch callback stays quiet.
    rig.hardware->setNominalRate(rig.builtIn, 44100);
    rig.scheduler.advance(2s);

    EXPECT_EQ(logs.count("micResumed"), 1u);
    EXPECT_EQ(logs.count("micSwitched"), 0u);
    EXPECT_TRUE(switched.empty());
    EXPECT_EQ(rig.audioEngine.prepares(), 1) << "a restart prepares the engine";
    EXPECT_EQ(formats.back(), AudioStreamDescription::float32(48000, 1));
}

TEST_F(MicrophoneRecorderTest, AConfigurationChangeThatLeavesTheDeviceRunningChangesNothing) {
    start();
    rig.scheduler.advance(1s);
    // Only the notification is posted and the hardware is untouched. The recorder finds its stream
    // still running and leaves it alone, so the engine's start count stays at 1.
    rig.audioEngine.notifications().post(std::string(kAudioEngineConfigurationChange));
    rig.scheduler.advance(1s);
    EXPECT_EQ(logs.lines("audio configuration changed, microphone unaffected"), 1u);
    EXPECT_EQ(logs.count("micConfigChanged"), 0u);
    EXPECT_EQ(rig.audioEngine.starts(), 1);
}

TEST_F(MicrophoneRecorderTest, LosingTheLastMicrophoneGivesUp) {
    start();
    rig.scheduler.advance(1s);
    rig.hardware->unplug(rig.builtIn);
    rig.scheduler.advance(10s);

    EXPECT_EQ(lost, (std::vector<std::string>{"не осталось ни одного микрофона"}));
    EXPECT_EQ(logs.count("micNoDeviceLeft"), 1u);
    EXPECT_FALSE(rig.recorder->isRunning());
    EXPECT_EQ(rig.scheduler.pendingTimers(), 0u) << "no watchdog left";
    // The recorder has already given up, so this call finds nothing to stop and logs no stop line.
    rig.recorder->stop();
    EXPECT_EQ(logs.lines("microphone stopped"), 0u);
}

TEST_F(MicrophoneRecorderTest, AFailedRestartGivesUpWithItsReason) {
    plugUsbMicrophone(48000);
    start();
    rig.scheduler.advance(1s);
    // Armed after the first opening, so it hits the restart. One failure is enough to give up
    // there, unlike the first opening: a second attempt would have succeeded.
    rig.audioEngine.failNextStarts(1, -10851);
    rig.hardware->unplug(rig.builtIn);
    rig.scheduler.advance(2s);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].find("Не удалось запустить звуковой движок"), std::string::npos);
    EXPECT_EQ(logs.count("micSwitchFailed"), 1u);
    EXPECT_FALSE(rig.recorder->isRunning());
}

TEST_F(MicrophoneRecorderTest, StoppingStopsTheEngineAndTheWatchdog) {
    start();
    rig.scheduler.advance(1s);
    rig.recorder->stop();
    EXPECT_FALSE(rig.audioEngine.isRunning());
    EXPECT_FALSE(rig.audioEngine.hasTap());
    const std::uint64_t delivered = rig.audioEngine.buffersDelivered();
    // A stalled stream is restarted after about 5 s, so a watchdog still alive would have logged a
    // stall within these 10 s.
    rig.scheduler.advance(10s);
    EXPECT_EQ(rig.audioEngine.buffersDelivered(), delivered);
    EXPECT_EQ(logs.count("micStall"), 0u);
    EXPECT_EQ(logs.lines("microphone stopped"), 1u);
}

// The same recorder on real threads: the engine's delivery thread, the control queue and the thread
// that changes the hardware. Waits for buffers, never for a timer.
TEST(MicrophoneRecorderRealTimeTest, SurvivesARateChangeAcrossItsThreads) {
    auto hardware = sim::SimulatedAudioHardware::typicalMac();
    const AudioDeviceID builtIn = *InputDevices::audioObjectID(*hardware, "BuiltInMicrophoneDevice");
    SerialQueue delivery("sim.audio.delivery");
    SerialQueue control(std::string(MicrophoneRecorder::kControlQueueLabel), Priority::userInitiated);
    sim::SimulatedAudioEngine audioEngine(*hardware, delivery, SystemClock::instance());
    SystemMicrophoneEngine engine(audioEngine, *hardware, MicrophoneRig::kSystemMajorVersion);
    auto recorder = std::make_shared<MicrophoneRecorder>(
        engine, MicrophoneDevices::system(*hardware, *hardware), MicrophoneRecorder::defaultRetryDelays(),
        control, SystemClock::instance());
    // Guards rates, which the handler fills on another thread while the test reads it.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<double> rates;
    recorder->start(std::nullopt, [&](const PcmBuffer& buffer, const std::optional<AudioTimeStamp>&) {
        std::lock_guard lock(mutex);
        rates.push_back(buffer.format().sampleRate);
        arrived.notify_all();
    });
    // Waits until the total since the start reaches count, not for that many new buffers; false
    // means 10 s passed without it.
    auto waitFor = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 10s, [&] { return rates.size() >= count; });
    };
    ASSERT_TRUE(waitFor(2));
    hardware->setNominalRate(builtIn, 44100);
    std::size_t before;
    {
        // The total is read under the lock, and the wait below then asks for three buffers beyond
        // it.
        std::lock_guard lock(mutex);
        before = rates.size();
    }
    ASSERT_TRUE(waitFor(before + 3)) << "the stream came back after the change";
    // Stopped before the lock is taken, because a handler still at work needs the same mutex. It
    // also has to happen before the end of the test, since the handler refers to locals that are
    // destroyed there.
    recorder->stop();
    std::lock_guard lock(mutex);
    // Every buffer, before and after the change, has the 48000 Hz of the first opening; only the
    // recorder's own format moves to 44100.
    EXPECT_TRUE(std::all_of(rates.begin(), rates.end(), [](double rate) { return rate == 48000; }));
    EXPECT_EQ(recorder->format()->sampleRate, 44100);
}

// The argument tells whether sound came before the restart: zero counts as empty, and the third
// empty one in a row returns true.
TEST(StallTrackerTest, ReportsTheThirdEmptyRestartOnceUntilReset) {
    StallTracker tracker;
    EXPECT_FALSE(tracker.noteRestart(0));
    EXPECT_FALSE(tracker.noteRestart(0));
    EXPECT_TRUE(tracker.noteRestart(0));
    EXPECT_FALSE(tracker.noteRestart(0));
    // A restart that did see buffers sets the count back to 0 but keeps the reported flag, so only
    // reset() allows another report.
    EXPECT_FALSE(tracker.noteRestart(5));
    EXPECT_EQ(tracker.emptyRestarts, 0);
    EXPECT_TRUE(tracker.reported);
    tracker.reset();
    // Both calls run, because the first returns false and || goes on to the second. They bring the
    // count to two, and the next call makes three.
    EXPECT_FALSE(tracker.noteRestart(0) || tracker.noteRestart(0));
    EXPECT_TRUE(tracker.noteRestart(0));
}

} // namespace
} // namespace velnor
