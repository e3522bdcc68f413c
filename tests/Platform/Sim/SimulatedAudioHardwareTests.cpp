/*
 * Exercises the simulated audio devices and the engine that records from them. Plugging and
 * unplugging devices moves the default input; the engine follows it, stops when its device changes
 * and announces that on its delivery executor. Buffers reach the installed tap at the pace of the
 * scheduler, stamped with the host time of their first frame. Most tests drive a ManualScheduler,
 * so a change or a buffer shows up once the scheduler is advanced or drained; the last one uses a
 * real queue and clock to check the removal of a tap against a running callback.
 */
#include "Platform/Audio/HostClock.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Sim/Audio/SimulatedAudioEngine.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Support/Error.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SerialQueue.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <thread>

namespace velnor::sim {
namespace {

using namespace std::chrono_literals;
using Change = SimulatedAudioHardware::Change;

TEST(SimulatedAudioHardwareTest, DefaultDevicesFollowPluggingAsOnTheDesktop) {
    SimulatedAudioHardware hardware;
    std::vector<std::pair<Change, AudioDeviceID>> changes;
    auto observed =
        hardware.observe([&](Change change, AudioDeviceID device) { changes.emplace_back(change, device); });
    EXPECT_EQ(hardware.defaultDevice(AudioScope::input), kAudioObjectUnknown);
    // The first device with an input becomes the default input; later ones wait until it is
    // unplugged.
    const AudioDeviceID builtIn = hardware.plug({.uid = "BuiltIn", .name = "Built-in", .inputChannels = 1});
    const AudioDeviceID usb =
        hardware.plug({.uid = "USB", .name = "USB", .inputChannels = 2, .nominalRate = 44100});
    EXPECT_EQ(hardware.defaultDevice(AudioScope::input), builtIn) << "a second device does not take over";
    EXPECT_EQ(hardware.defaultAudioDeviceUID(), "BuiltIn");
    hardware.unplug(builtIn);
    EXPECT_EQ(hardware.defaultDevice(AudioScope::input), usb);
    EXPECT_EQ(changes.back(), std::pair(Change::defaultInput, usb));
    // The size is in bytes: one 4-byte stream identifier for the input side, not one per channel,
    // although the device has two. Without output channels there is no output stream and the size
    // is 0.
    EXPECT_EQ(hardware.streamListSize(usb, AudioScope::input), 4u);
    EXPECT_EQ(hardware.streamListSize(usb, AudioScope::output), 0u);
    // The identifier of an unplugged device is no longer an object, unlike the device without a
    // UID below, which exists but lacks the property.
    EXPECT_EQ(hardware.deviceUID(builtIn).status(), AudioHardwareStatus::badObject);
    EXPECT_TRUE(hardware.hasAudioDevice("USB"));
    EXPECT_FALSE(hardware.hasAudioDevice("BuiltIn"));
    hardware.plug({.uid = "Speakers", .name = "Speakers", .outputChannels = 2});
    hardware.plug({.uid = "Headset", .name = "Гарнитура", .inputChannels = 1});
    // Speakers is missing because it has no input channels.
    EXPECT_EQ(hardware.audioDevices(),
              (std::vector<CaptureDeviceInfo>{{"USB", "USB"}, {"Headset", "Гарнитура"}}))
        << "inputs only, in the order plugged";

    const AudioDeviceID mystery = hardware.plug({.uid = std::nullopt, .name = "Mystery", .inputChannels = 1});
    EXPECT_EQ(hardware.deviceUID(mystery).status(), AudioHardwareStatus::unknownProperty);
    // The override wins over the real default and need not match a plugged device.
    hardware.overrideDefaultCaptureUID("com.velnor.app.tap-1");
    EXPECT_EQ(hardware.defaultAudioDeviceUID(), "com.velnor.app.tap-1");
    // Kept for the end, because property reads fail from here on.
    hardware.failPropertyReads(AudioHardwareStatus::unspecified);
    EXPECT_EQ(hardware.devices().status(), AudioHardwareStatus::unspecified);
}

class SimulatedAudioEngineTest : public ::testing::Test {
protected:
    // The built-in device is plugged first and so becomes the default. The tests start on it at
    // 48000 Hz, with usb at 44100 Hz as the alternative.
    SimulatedAudioEngineTest() {
        builtIn = hardware.plug({.uid = "BuiltIn", .name = "Built-in", .inputChannels = 1});
        usb = hardware.plug({.uid = "USB", .name = "USB", .inputChannels = 1, .nominalRate = 44100});
        changes = engine.notifications().addObserver(std::string(kAudioEngineConfigurationChange), nullptr,
                                                     [this](const Notification&) {
                                                         EXPECT_TRUE(delivery.isCurrent());
                                                         ++changeNotes;
                                                     });
        scheduler.runUntilIdle(); // the engine was made before the devices: it took the new default
        // Drops the announcement caused by the plugging above, so the tests count from zero.
        changeNotes = 0;
    }
    // Records the stamp and one sample of each buffer. The format has to match the device's rate,
    // or the installation throws.
    void tap(AudioStreamDescription format = AudioStreamDescription::float32(48000, 1)) {
        engine.inputNode().installTapReportingError(
            4096, format, [this](const PcmBuffer& buffer, const AudioTimeStamp& time) {
                stamps.push_back(time.hostTime);
                // Looks at frame 100 instead of frame 0, since a tone may start at zero and would
                // then look like silence.
                peaks.push_back(std::abs(buffer.floatChannel(0)[100]));
                EXPECT_EQ(buffer.frameLength(), 4096u);
            });
    }
    double seconds() const { return toSeconds(scheduler.monotonicNow().time_since_epoch()); }

    ManualScheduler scheduler;
    Executor& delivery = scheduler.makeExecutor("sim.audio.delivery");
    SimulatedAudioHardware hardware;
    AudioDeviceID builtIn = 0;
    AudioDeviceID usb = 0;
    // Built from the hardware, the delivery executor and the scheduler, so it is declared after
    // them. The subscription comes after the engine and therefore ends before it.
    SimulatedAudioEngine engine{hardware, delivery, scheduler};
    Subscription changes;
    int changeNotes = 0;
    std::vector<std::uint64_t> stamps;
    std::vector<float> peaks;
};

TEST_F(SimulatedAudioEngineTest, DeliversBuffersPacedByTheClockWithTheHostTimeOfTheirFirstFrame) {
    tap();
    const double started = seconds();
    engine.start();
    scheduler.advance(1s);
    // 48000 / 4096 is about 11.7, and a buffer is delivered once it is full, so one second brings
    // 11.
    ASSERT_EQ(stamps.size(), 11u); // 48000 / 4096 per second
    // The first buffer arrives about 85 ms after the start but is stamped with the start itself,
    // the time of its first frame.
    EXPECT_NEAR(HostClock::toSeconds(stamps[0]), started, 1e-6);
    for (std::size_t i = 1; i < stamps.size(); ++i)
        EXPECT_NEAR(HostClock::toSeconds(stamps[i] - stamps[i - 1]), 4096.0 / 48000, 1e-6);
    EXPECT_GT(peaks[0], 0) << "the default signal is a tone";

    engine.setSignal(builtIn, AudioSignal::silence());
    engine.setStalled(true);
    scheduler.advance(1s);
    EXPECT_EQ(stamps.size(), 11u) << "stalled: running, nothing delivered";
    EXPECT_TRUE(engine.isRunning());
    engine.setStalled(false);
    scheduler.advance(1s);
    // The silence was set before the stall, so the buffers after it carry zeros instead of the
    // tone.
    EXPECT_EQ(peaks.back(), 0.0f);
}

TEST_F(SimulatedAudioEngineTest, ALateFirstBufferCanBringItsBacklogAtOnce) {
    tap();
    engine.setFirstBufferDelay(1s, true);
    const double started = seconds();
    engine.start();
    scheduler.advance(1000ms);
    EXPECT_TRUE(stamps.empty());
    scheduler.advance(90ms);
    // A buffer lasts about 85.3 ms. Eleven whole ones fit into the delayed second, and one more,
    // begun at 1.0 s and full at 1.085 s, falls within the 1.09 s advanced: 11 + 1 = 12.
    ASSERT_EQ(stamps.size(), 12u); // the backlog of the second and the buffer that was due
    EXPECT_NEAR(HostClock::toSeconds(stamps.back()), started + 1.0, 0.001);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
}

TEST_F(SimulatedAudioEngineTest, ConfigurationChangesStopTheEngineAndAreAnnounced) {
    tap();
    engine.start();
    // The engine stops within this call, whereas the announcement waits for the delivery executor.
    hardware.setNominalRate(builtIn, 44100);
    EXPECT_FALSE(engine.isRunning());
    EXPECT_EQ(changeNotes, 0) << "announced from the delivery thread, not the caller's";
    scheduler.runUntilIdle();
    EXPECT_EQ(changeNotes, 1);
    EXPECT_EQ(engine.inputNode().inputFormat().sampleRate, 44100);

    // A selected device is kept when the default changes, and left for the default when unplugged.
    ASSERT_EQ(engine.inputNode().setCurrentDevice(builtIn), 0);
    // The engine was given builtIn explicitly, so a new default does not concern it and the count
    // stays at 1.
    hardware.setDefaultInput(usb);
    scheduler.runUntilIdle();
    EXPECT_EQ(changeNotes, 1);
    EXPECT_EQ(engine.inputNode().currentDevice(), builtIn);
    // The engine has not been restarted since the rate change, so a device change is announced
    // even while it is stopped.
    hardware.unplug(builtIn);
    scheduler.runUntilIdle();
    EXPECT_EQ(changeNotes, 2);
    EXPECT_EQ(engine.inputNode().currentDevice(), usb);
    // With no input left the engine has no device and a rate of 0, and starting it throws.
    hardware.unplug(usb);
    scheduler.runUntilIdle();
    EXPECT_EQ(engine.inputNode().currentDevice(), kAudioObjectUnknown);
    EXPECT_EQ(engine.inputNode().inputFormat().sampleRate, 0);
    EXPECT_THROW(engine.start(), Error);
}

TEST_F(SimulatedAudioEngineTest, TapsAndStartsFailAsTold) {
    EXPECT_THROW(
        engine.inputNode().installTapReportingError(4096, AudioStreamDescription::float32(44100, 1), {}),
        Error);
    // The same mismatch of 44100 against the device's 48000 does not throw here; it is counted as
    // a fault and leaves no tap behind.
    engine.inputNode().installTap(4096, AudioStreamDescription::float32(44100, 1), {});
    EXPECT_EQ(engine.tapFaults(), 1);
    EXPECT_FALSE(engine.hasTap());
    // The count of 1 is used up by the next installation, so the second tap() succeeds.
    // failNextStarts works the same way for start().
    engine.failNextTapInstalls(1, -10851);
    EXPECT_THROW(tap(), Error);
    tap();
    engine.failNextStarts(1, -10875);
    EXPECT_THROW(engine.start(), Error);
    engine.start();
    EXPECT_TRUE(engine.isRunning());
}

TEST_F(SimulatedAudioEngineTest, PlaysAWavFile) {
    TempHome home;
    const auto file = home.path() / "voice.wav";
    {
        SndfileExtAudioFileService service;
        auto created = service.create(file, AudioFileType::wav, AudioStreamDescription::int16(48000, 1));
        ASSERT_EQ(created.status, 0);
        auto pcm = PcmBuffer::make(AudioStreamDescription::float32(48000, 1), 8192);
        // 8192 frames of a constant level make exactly two tap buffers, so the sample that is
        // checked does not depend on its position.
        std::fill_n(pcm->floatChannel(0), 8192, 0.5f);
        pcm->setFrameLength(8192);
        ASSERT_EQ(created.file->setClientFormat(pcm->format()), 0);
        ASSERT_EQ(created.file->write(8192, pcm->bufferList()), 0);
        // The file has to be finished before the engine plays it, so that its header and samples
        // are complete on disk.
        ASSERT_EQ(created.file->dispose(), 0);
    }
    engine.setSignal(builtIn, AudioSignal::file(file));
    tap();
    engine.start();
    scheduler.advance(200ms);
    ASSERT_FALSE(peaks.empty());
    // Going through 16-bit samples shifts 0.5 by no more than about 1/32768, far inside the
    // tolerance.
    EXPECT_NEAR(peaks[0], 0.5f, 1e-3);
}

TEST(SimulatedAudioEngineRealTimeTest, RemovingTheTapWaitsForTheCallInFlight) {
    SimulatedAudioHardware hardware;
    hardware.plug({.uid = "BuiltIn", .name = "Built-in", .inputChannels = 1});
    SerialQueue delivery("sim.audio.delivery");
    SimulatedAudioEngine engine(hardware, delivery, SystemClock::instance());
    std::mutex mutex;
    std::condition_variable entered;
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    // 256 frames last about 5.3 ms and the callback sleeps 5 ms, so it is running nearly all the
    // time and removeTap is likely to meet a call in flight.
    engine.inputNode().installTapReportingError(256, AudioStreamDescription::float32(48000, 1),
                                                [&](const PcmBuffer&, const AudioTimeStamp&) {
                                                    // Set before the count is raised, so whoever sees a
                                                    // call counted knows that the callback was entered.
                                                    inside = true;
                                                    ++calls;
                                                    entered.notify_all();
                                                    std::this_thread::sleep_for(5ms);
                                                    inside = false;
                                                });
    engine.start();
    {
        std::unique_lock lock(mutex);
        // The limit makes a silent engine fail the test instead of hanging it.
        ASSERT_TRUE(entered.wait_for(lock, 5s, [&] { return calls.load() > 0; }));
    }
    engine.inputNode().removeTap();
    // Had removeTap returned during a call, inside could still be true, and the callback would be
    // using state its owner thinks is free.
    EXPECT_FALSE(inside.load());
    const int after = calls.load();
    // Lets work already queued run to its end; the unchanged count then shows that none of it
    // reached the removed tap.
    delivery.syncWait(5s);
    EXPECT_EQ(calls.load(), after);
    engine.stop();
}

} // namespace
} // namespace velnor::sim
