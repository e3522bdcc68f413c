/*
 * Checks the system-audio tap at three levels. Most of the tests run it on simulated Core Audio
 * with a manual scheduler, where callbacks, rebuilds and releases happen only as time is advanced.
 * One test uses real threads and queues to bring out deadlocks and late callbacks. The last group
 * replaces the Core Audio calls with a stub whose I/O procedure is called by hand, which gives
 * exact control over samples and stamps. In each group a Delivered object records what the tap
 * passes on, and the simulated object counts show whether the teardown was complete.
 */
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Capture/Fixtures/TapRig.hpp"
#include "Capture/SystemAudioFormat.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Platform/Audio/HostClock.hpp"
#include "Support/SerialQueue.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Operation = sim::SimulatedCoreAudio::Operation;

// What reached the tap's callback.
struct Delivered {
    std::vector<AudioStreamDescription> formats;
    std::vector<float> firstSamples;
    std::uint64_t frames = 0;
    // The handler keeps a pointer to this object, so the tap has to be stopped or released while
    // the object still exists.
    SystemAudioSource::SampleHandler handler() {
        return
            [this](const AudioBufferList& list, const AudioStreamDescription& format, const AudioTimeStamp&) {
                formats.push_back(format);
                // Needs a list with at least one filled buffer. The first sample is enough to tell
                // lists apart when a test fills each with its own number.
                firstSamples.push_back(static_cast<const float*>(list[0].data)[0]);
                frames += SystemAudioFormat::frameCount(list);
            };
    }
};

class SystemAudioTapTest : public ::testing::Test {
protected:
    std::string aggregateUID(const AudioPlistDictionary& d) { return *plistValue(d, "uid")->asString(); }

    CaptureLogs logs;
    ManualScheduler scheduler;
    std::unique_ptr<sim::SimulatedAudioHardware> hardware = sim::SimulatedAudioHardware::typicalMac();
    // The rig refers to the scheduler and the hardware, and the tap is made by the rig, so these
    // members have to stay in this order.
    TapRig rig{scheduler, *hardware};
    std::shared_ptr<SystemAudioTap> tap = rig.make();
    Delivered delivered;
};

TEST_F(SystemAudioTapTest, StartBuildsAPrivateTapOfEveryoneElseAndStartingAgainDoesNothing) {
    tap->start(delivered.handler());
    // The second start must not build a second tap; the count of created taps below stays at 1.
    tap->start(delivered.handler());
    EXPECT_EQ(rig.audio.createdTaps(), 1);
    EXPECT_TRUE(tap->isRunning());
    EXPECT_EQ(tap->format(), AudioStreamDescription::float32(48000, 2, false));
    EXPECT_TRUE(logs.sink.contains("system audio tap started: 48000 Hz, 2 ch"));
    EXPECT_EQ(logs.named("systemTapStarted").at(0).context,
              (VelLog::Context{{"tapReports", "48000"}, {"device", "48000"}, {"channels", "2"}}));

    const auto description = tap->tapDescription();
    EXPECT_EQ(description.name, "Velnor meeting capture");
    EXPECT_TRUE(description.isPrivate);
    EXPECT_EQ(description.muteBehavior, TapDescription::MuteBehavior::unmuted);
    // The listed processes are the ones left out, so the list holds just this application's own
    // audio object.
    EXPECT_EQ(description.processes, (std::vector<AudioObjectID>{*rig.api.processObject(TapRig::kOwnPID)}));
    const auto aggregate = SystemAudioTap::aggregateDescription(description);
    EXPECT_TRUE(aggregateUID(aggregate).starts_with("com.velnor.app.tap-"));
    // Each call gives a new UID, even for the same tap description, so a rebuilt aggregate device
    // does not collide with the one before it.
    EXPECT_NE(aggregateUID(aggregate), aggregateUID(SystemAudioTap::aggregateDescription(description)));
    // The aggregate device finds its tap through the UUID of the description; if the two differed,
    // the device would not contain this tap.
    EXPECT_EQ(
        *plistValue(*plistValue(aggregate, "taps")->asArray()->front().asDictionary(), "uid")->asString(),
        description.uuid);

    scheduler.advance(1s);
    // The margin of 1024 frames is about 21 ms at 48 kHz.
    EXPECT_NEAR(double(delivered.frames), 48000, 1024);
    EXPECT_TRUE(tap->hasHeardSound());
    tap->stop();
    EXPECT_TRUE(logs.sink.contains("system audio tap stopped"));
    EXPECT_EQ(rig.audio.liveTaps() + rig.audio.aggregateDevices() + rig.audio.runningIOProcs(), 0);
    // The listeners for route changes have to go as well, or a later change could still reach a
    // stopped tap.
    EXPECT_EQ(rig.audio.propertyListeners(), 0);
}

TEST_F(SystemAudioTapTest, AFailedStartReleasesWhatItMade) {
    // The failure comes when the tap exists but its aggregate device does not, so the tap is the
    // one thing to release.
    rig.audio.failNext(Operation::createAggregateDevice, 1, AudioHardwareStatus::unspecified);
    try {
        tap->start(delivered.handler());
        ADD_FAILURE() << "the start should fail";
    } catch (const CaptureEngineError& error) {
        EXPECT_TRUE(error.text().starts_with("создание агрегатного устройства")) << error.text();
    }
    EXPECT_EQ(rig.audio.liveTaps(), 0);
    EXPECT_EQ(tap->format(), std::nullopt);
    EXPECT_FALSE(tap->isRunning());

    // One step later both the tap and the aggregate device exist, and both have to be undone. That
    // this start gets so far also shows that the earlier failure left nothing in its way.
    rig.audio.failNext(Operation::deviceStart, 1, AudioHardwareStatus::unspecified);
    EXPECT_THROW(tap->start(delivered.handler()), CaptureEngineError);
    EXPECT_EQ(rig.audio.liveTaps() + rig.audio.aggregateDevices(), 0);
    tap->stop(); // safe when not running
}

TEST_F(SystemAudioTapTest, WithoutItsOwnAudioObjectTheTapIncludesThisApplication) {
    // With no audio object to name, the list of excluded processes stays empty and the tap hears
    // this application too.
    rig.audio.removeProcess(TapRig::kOwnPID);
    EXPECT_TRUE(tap->tapDescription().processes.empty());
}

TEST_F(SystemAudioTapTest, ARouteChangeRebuildsAndKeepsTheFirstFormat) {
    tap->start(delivered.handler());
    scheduler.advance(1s);
    const AudioDeviceID headset =
        hardware->plug({.uid = "Headset", .name = "Headset", .outputChannels = 2, .nominalRate = 44100});
    hardware->setDefaultOutput(headset);
    scheduler.advance(2s);
    // The plug alone does not change the default output, so one rebuild is expected for the two
    // steps together.
    EXPECT_EQ(tap->rebuildCount(), 1);
    EXPECT_EQ(logs.count("systemTapRebuildTook"), 1u);
    // A rebuild makes a new tap instead of moving the old one to the new device.
    EXPECT_EQ(rig.audio.createdTaps(), 2);
    // The headset runs at 44100 Hz, yet each list has to arrive in the format of the first start,
    // because the receiver was promised that format. The check for an empty list keeps the loop
    // from passing without having compared anything.
    ASSERT_FALSE(delivered.formats.empty());
    for (const auto& format : delivered.formats)
        EXPECT_EQ(format, AudioStreamDescription::float32(48000, 2, false));
    // About three seconds of 48 kHz frames, the rebuild's gap aside.
    EXPECT_NEAR(double(delivered.frames), 3 * 48000, 0.35 * 48000);
    tap->stop();
}

TEST_F(SystemAudioTapTest, ZerosFromTheStartLookLikeARefusedPermission) {
    // A refused permission raises no error: the start succeeds and the callbacks deliver zeros, so
    // the samples are the only sign of it.
    rig.audio.setPermissionDenied(true);
    tap->start(delivered.handler());
    scheduler.advance(9s);
    EXPECT_FALSE(tap->looksLikePermissionDenied());
    // 9 seconds of zeros are still too few, 10.1 seconds are enough.
    scheduler.advance(1100ms);
    EXPECT_TRUE(tap->looksLikePermissionDenied());
    EXPECT_FALSE(tap->hasHeardSound());
    // A tenth of a second of sound is enough to withdraw the suspicion.
    rig.audio.setPermissionDenied(false);
    scheduler.advance(100ms);
    EXPECT_TRUE(tap->hasHeardSound());
    EXPECT_FALSE(tap->looksLikePermissionDenied());
    tap->stop();
}

TEST_F(SystemAudioTapTest, SilenceAfterSoundForcesARebuildAndItsEndIsLogged) {
    tap->start(delivered.handler());
    // Plays the part of the periodic check: advances in steps of five seconds and asks the tap
    // after each, so a span of 65 seconds makes 13 checks.
    auto check = [&](Duration span) {
        for (auto end = scheduler.monotonicNow() + span; scheduler.monotonicNow() < end;) {
            scheduler.advance(5s);
            tap->checkSilenceAfterSound();
        }
    };
    // Sound has to be heard first; otherwise the zeros would count as silence from the start,
    // which is a different case.
    check(10s);
    rig.audio.setProcessSignal(TapRig::kMeetingPID, sim::AudioSignal::silence());
    rig.audio.setProcessSignal(TapRig::kOwnPID, sim::AudioSignal::silence());
    check(65s);
    const auto silence = logs.named("systemSilenceAfterSound");
    // One warning for the whole span, although the check ran many times during the silence.
    ASSERT_EQ(silence.size(), 1u);
    EXPECT_EQ(silence[0].context->at("rebuildAttempt"), "1");
    EXPECT_EQ(silence[0].level, VelLog::Level::warn);
    EXPECT_EQ(tap->rebuildCount(), 1) << "forced, although the route did not change";
    EXPECT_FALSE(tap->looksLikePermissionDenied() && !tap->hasHeardSound());

    // Sound that returns closes the episode, and the record tells how many rebuilds were tried
    // during it.
    rig.audio.setProcessSignal(TapRig::kMeetingPID, sim::AudioSignal::sine());
    check(10s);
    const auto recovered = logs.named("systemSilenceRecovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].context->at("rebuilds"), "1");
    tap->stop();
}

TEST_F(SystemAudioTapTest, AReleasedTapTearsDownOnItsReleaseQueueAndCallsNothingMore) {
    tap->start(delivered.handler());
    scheduler.advance(100ms);
    const std::uint64_t frames = delivered.frames;
    // Drops the test's reference without a stop. The teardown is handed to the release queue,
    // which runs only when the scheduler advances, so the simulated tap is still alive right after
    // this.
    tap.reset();
    EXPECT_EQ(rig.audio.liveTaps(), 1) << "not on the releasing thread";
    scheduler.advance(1s);
    // Equal counts show that no callback got through between the release and the teardown.
    EXPECT_EQ(delivered.frames, frames);
    EXPECT_EQ(rig.audio.liveTaps() + rig.audio.aggregateDevices(), 0);
    EXPECT_EQ(rig.audio.propertyListeners(), 0);
}

// Waits for a condition that real threads bring about; false after `limit`.
bool eventually(const std::function<bool()>& condition, Duration limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // limit is.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The I/O thread, the route-listener queue, the rebuild queue and the caller's thread all at once: a
// rebuild or a stop under the tap's lock must never wait on a callback that waits on it.
TEST(SystemAudioTapRealTimeTest, RebuildsAndStopRaceSafelyWithTheIOThread) {
    // Real clock and real queues from here on: nothing is advanced by hand, and each step has to
    // be waited for.
    auto hardware = sim::SimulatedAudioHardware::typicalMac();
    sim::SimulatedCoreAudio audio(*hardware, SystemClock::instance());
    audio.addProcess(TapRig::kMeetingPID, sim::AudioSignal::noise());
    SystemCoreAudioTapAPI api(audio);
    SerialQueue routeQueue(SystemOutputRoutes::kQueueLabel, Priority::utility);
    SystemOutputRoutes routes(audio, routeQueue);
    DispatchRebuildQueue rebuildQueue;
    SerialQueue releaseQueue("com.velnor.app.systemaudiotap.deinit-teardown");
    std::atomic<std::uint64_t> frames{0};
    // Written by the test's thread and read on the I/O thread, hence atomic. It is set only after
    // stop() has returned, so a callback that sees it true has come too late.
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    // Declared after the API, the routes and the queues it uses, so it is destroyed before them.
    // The short rebuild timing keeps the waits below brief.
    auto tap = std::make_shared<SystemAudioTap>(SystemAudioTap::Dependencies{
        .api = api,
        .routes = routes,
        .rebuildQueue = rebuildQueue,
        .rebuildTiming =
            {.debounce = 0.01, .attemptSpacing = 0.01, .attemptsPerBurst = 3, .burstSpacing = 0.05},
        .ownPID = TapRig::kOwnPID,
        .clock = SystemClock::instance(),
        .releaseQueue = releaseQueue,
    });
    tap->start([&](const AudioBufferList& list, const AudioStreamDescription&, const AudioTimeStamp&) {
        if (stopped.load())
            ++afterStop;
        frames += SystemAudioFormat::frameCount(list);
    });
    // The route must change while callbacks are running, or there would be no race to test.
    ASSERT_TRUE(eventually([&] { return frames.load() > 0; }));
    const AudioDeviceID headset =
        hardware->plug({.uid = "Headset", .name = "Headset", .outputChannels = 2, .nominalRate = 44100});
    hardware->setDefaultOutput(headset);
    // At least one, not exactly one: with real threads a single change may lead to more than one
    // rebuild.
    ASSERT_TRUE(eventually([&] { return tap->rebuildCount() >= 1; }));
    audio.restartAudioService();
    ASSERT_TRUE(eventually([&] { return tap->rebuildCount() >= 2; }));
    // Taken after the second rebuild was counted, so that a further rise can be waited for.
    const std::uint64_t before = frames.load();
    ASSERT_TRUE(eventually([&] { return frames.load() > before; })) << "the rebuilt tap delivers";
    // The order matters. With the flag set before the stop, a callback that was still allowed
    // would be counted as late.
    tap->stop();
    stopped.store(true);
    tap.reset();
    EXPECT_EQ(afterStop.load(), 0);
    EXPECT_EQ(audio.liveTaps() + audio.aggregateDevices() + audio.runningIOProcs(), 0);
}

// A tap API whose I/O procedure the test calls by hand.
class HandDrivenAPI final : public CoreAudioTapAPI {
public:
    AudioObjectID createProcessTap(const TapDescription&) override { return 1; }
    void destroyProcessTap(AudioObjectID) override {}
    AudioObjectID createAggregateDevice(const AudioPlistDictionary&) override { return 2; }
    void destroyAggregateDevice(AudioObjectID) override {}
    // Read when the tap starts, so a test that wants another format has to change the field before
    // that.
    AudioStreamDescription inputFormat(AudioObjectID) override { return reported; }
    AudioDeviceIOProcID createIOProc(AudioObjectID, IOHandler h) override {
        // Kept so that deliver() can call it. It is cleared again when the I/O procedure is
        // destroyed, so deliver() belongs between the tap's start and its stop.
        handler = std::move(h);
        return {3};
    }
    void start(AudioObjectID, AudioDeviceIOProcID) override {}
    void stop(AudioObjectID, AudioDeviceIOProcID) override { stopped = true; }
    void destroyIOProc(AudioDeviceIOProcID, AudioObjectID) override { handler = nullptr; }
    OSStatus rewriteTapDescription(AudioObjectID) override { return 0; }
    std::optional<AudioObjectID> processObject(std::int32_t) override { return std::nullopt; }

    // Passes the samples as one buffer of interleaved stereo: 1024 floats are 4096 bytes or 512
    // frames. The handler runs on the calling thread, so its effects can be checked as soon as
    // this returns.
    void deliver(std::vector<float>& samples, double host) {
        AudioBufferList list;
        list.push({2, static_cast<std::uint32_t>(samples.size() * 4), samples.data()});
        const auto stamp = AudioTimeStamp::atHostTime(HostClock::fromSeconds(host));
        handler(&list, &stamp);
    }

    AudioStreamDescription reported = AudioStreamDescription::float32(48000, 2, true);
    IOHandler handler;
    bool stopped = false;
};

// A route that never signals a change, so no rebuild comes from it. Its 44100 Hz differ from the
// 48000 Hz the stub reports, which makes the tap hold buffers and measure unless a test removes
// the route.
class FixedRoutes final : public OutputRouteProviding {
public:
    std::optional<OutputRoute> currentRoute() override { return route; }
    std::optional<StopAction> observe(Signal) override { return std::nullopt; }
    std::optional<OutputRoute> route = OutputRoute{"Speakers", 44100};
};

// One scheduler serves as clock, rebuild queue and release queue. The tests never advance it, so
// whatever they see was done within the calls they made themselves.
class HandDrivenTapTest : public ::testing::Test {
protected:
    CaptureLogs logs;
    ManualScheduler scheduler;
    HandDrivenAPI api;
    FixedRoutes routes;
    ExecutorRebuildQueue rebuildQueue{scheduler};
    std::shared_ptr<SystemAudioTap> tap =
        std::make_shared<SystemAudioTap>(SystemAudioTap::Dependencies{.api = api,
                                                                      .routes = routes,
                                                                      .rebuildQueue = rebuildQueue,
                                                                      .rebuildTiming = {},
                                                                      .ownPID = 1,
                                                                      .clock = scheduler,
                                                                      .releaseQueue = scheduler});
    Delivered delivered;
};

TEST_F(HandDrivenTapTest, StopDeliversHeldBuffersBeforeItReturns) {
    tap->start(delivered.handler());
    // Three lists of 512 frames, 10 ms apart, cover far too little time to settle the rate.
    std::vector<float> samples(1024);
    for (int i = 0; i < 3; ++i) {
        std::fill(samples.begin(), samples.end(), float(i + 1));
        api.deliver(samples, 10 + i * 0.01);
    }
    EXPECT_TRUE(delivered.firstSamples.empty()) << "held while the rate is measured";
    tap->stop();
    EXPECT_TRUE(api.stopped);
    // Checked without advancing the scheduler: the held lists have to come out in order during the
    // stop itself, or the end of a short recording would be lost.
    EXPECT_EQ(delivered.firstSamples, (std::vector<float>{1, 2, 3}));
}

TEST_F(HandDrivenTapTest, OnlyExactZerosAreSilenceAndFramesCountInDeliveryFrames) {
    routes.route.reset(); // no second candidate: nothing is held
    tap->start(delivered.handler());
    // 4800 stereo frames are 0.1 seconds at 48 kHz, so the hundred lists below make exactly ten
    // seconds.
    std::vector<float> samples(2 * 4800, 0.0f);
    // Negative zero equals zero as a number but has other bits; a comparison of bytes would take
    // it for sound.
    samples[7] = -0.0f;
    for (int i = 0; i < 100; ++i)
        api.deliver(samples, 10 + i * 0.1);
    EXPECT_DOUBLE_EQ(tap->secondsCaptured(), 10.0);
    EXPECT_TRUE(tap->looksLikePermissionDenied());
    EXPECT_FALSE(tap->hasHeardSound());
    // NaN is not equal to zero, so it counts as sound: the question is whether the samples are
    // exact zeros, not whether they are audible.
    samples[9] = std::numeric_limits<float>::quiet_NaN();
    api.deliver(samples, 20);
    EXPECT_TRUE(tap->hasHeardSound());
    EXPECT_FALSE(tap->looksLikePermissionDenied());
    tap->stop();
}

TEST_F(HandDrivenTapTest, AFormatNoDeliveryCanConvertFailsTheStart) {
    api.reported.formatID = 0x61616320; // 'aac ': the device-rate candidate would need a converter
    try {
        tap->start(delivered.handler());
        ADD_FAILURE() << "the start should fail";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.text(), "не удалось согласовать формат перехвата");
    }
    // A start that fails over the format leaves the tap as a failed device call does: not running
    // and with no format.
    EXPECT_FALSE(tap->isRunning());
    EXPECT_EQ(tap->format(), std::nullopt);
}

} // namespace
} // namespace velnor
