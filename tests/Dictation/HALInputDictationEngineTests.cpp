/*
 * Checks the hardware-layer dictation engine against simulated devices and a simulated output
 * unit: the order of its calls, when it releases the unit, how each step fails and how a device
 * change halts it. A typical test picks a device, installs a tap, which builds the unit, starts it
 * and advances mock time so that cycles run. Buffers end in the fixture's counters and the unit's
 * calls in its journal, while failures are scripted ahead of the call that should meet them. The
 * last test puts the listener on a real queue, because the race it provokes needs two threads.
 */
#include "Dictation/DictationError.hpp"
#include "Dictation/DictationObservation.hpp"
#include "Dictation/Fixtures/DictationAudioRig.hpp"
#include "Dictation/HALInputDictationEngine.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Fixtures/PulseServer.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/SerialQueue.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Kind = DictationInputKind;
using Operation = OutputUnitModel::Operation;

// The hardware layer's engine on the simulated Mac, its unit's calls noted.
class HALInputEngineTest : public DictationAudioRig {
protected:
    // Both settings come before a test's first engine, so the journal starts with the creation of
    // its unit.
    void SetUp() override {
        backend = DictationAudioBackend::hal;
        units.keepJournal();
    }

    // Installs a tap that counts what reaches it.
    AudioStreamDescription tap(DictationAudioEngine& mic) {
        // The count runs on across engines and starts within a test, so later checks compare with
        // an earlier reading; frames and channels describe the last buffer alone.
        return mic.installTap([this](const PcmBuffer& buffer) {
            ++buffers;
            frames = buffer.frameLength();
            channels = buffer.channelCount();
        });
    }

    std::vector<std::string> journalSince(std::size_t from) const {
        // Kept in a local so that both iterators belong to the same vector. A start beyond the end
        // is cut to the size and gives an empty list.
        const auto all = units.journal();
        return {all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end()};
    }

    // The error a call throws, as the user's log would show it.
    template <class Call> std::pair<std::int64_t, std::string> thrown(Call call) {
        // Other exception types pass through and fail the test. When the call succeeds, code 0 and
        // the text make the mismatch readable.
        try {
            call();
        } catch (const Error& error) {
            return {error.code(), error.description()};
        }
        return {0, "nothing thrown"};
    }

    std::atomic<int> buffers{0};
    std::uint32_t frames = 0;
    std::uint32_t channels = 0;
};

TEST_F(HALInputEngineTest, TheUnitIsBuiltBoundAndCheckedInOrderAndStartsOnlyWhenAsked) {
    auto mic = engine();
    const auto format = tap(*mic);
    EXPECT_EQ(format, AudioStreamDescription::float32(48000, 1));
    // An entry names the call, the property, the scope and the element. On a HAL output unit
    // element 1 is the input side and element 0 the output side, so the format handed to the
    // client is set on the output scope of element 1.
    EXPECT_EQ(units.journal(), (std::vector<std::string>{
                                   "new",
                                   "set 2003 input 1",  // input on
                                   "set 2003 output 0", // output off
                                   "set 2000 global 0", // bind the chosen device
                                   "get 2000 global 0", // and read it back
                                   "get 8 input 1",     // the device's side
                                   "set 8 output 1",    // the client's side
                                   "set 14 global 0",   // 4096 frames a slice
                                   "set 2005 global 0", // the input callback
                               }));
    mic->prepare();
    EXPECT_EQ(units.journal().back(), "initialize") << "a built-in microphone is made ready ahead";
    // A second passes with the unit initialised but not started: being made ready must not open
    // the microphone.
    scheduler.advance(1s);
    EXPECT_EQ(units.starts(), 0);
    EXPECT_EQ(buffers, 0);

    // Only the entries from here on count, which shows that start() does not initialise a second
    // time.
    const auto started = units.journal().size();
    mic->start();
    EXPECT_EQ(journalSince(started), std::vector<std::string>{"start"}) << "initialised already";
    scheduler.advance(1s);
    EXPECT_GT(buffers, 0);
    EXPECT_EQ(frames, 512u);
    EXPECT_EQ(coreAudio.propertyListeners(), 3) << "alive, rate and streams, while it runs";
    mic->stop();
    EXPECT_EQ(coreAudio.propertyListeners(), 0);
    EXPECT_EQ(units.uninitializations(), 0) << "a built-in microphone stays initialised";
    EXPECT_FALSE(mic->isRunning());
}

// Bluetooth and unknown inputs are released at every stop and never initialised ahead; the others stay
// initialised between clips.
TEST_F(HALInputEngineTest, OnlyLongWindowInputsAreReleasedAtStop) {
    // A PCI device counts as other and stays initialised, while a device that reports no transport
    // counts as unknown and is treated like Bluetooth.
    const struct {
        std::optional<std::uint32_t> transport;
        Kind kind;
        bool released;
    } rows[] = {
        {AudioTransportType::builtIn, Kind::builtIn, false},
        {AudioTransportType::usb, Kind::usb, false},
        {AudioTransportType::pci, Kind::other, false},
        {AudioTransportType::bluetooth, Kind::bluetooth, true},
        {std::nullopt, Kind::unknown, true},
    };
    // The system policy takes the default input as it is. A policy that avoids Bluetooth could put
    // the built-in microphone in place of the Bluetooth row.
    policy = DictationMicrophonePolicy::system;
    for (const auto& row : rows) {
        const AudioDeviceID device = hardware->plug({.uid = std::string(toString(row.kind)),
                                                     .name = "m",
                                                     .inputChannels = 1,
                                                     .transportType = row.transport});
        hardware->setDefaultInput(device);
        auto mic = engine();
        tap(*mic);
        // The counters run on from row to row, so each row is judged by the difference from its
        // own beginning.
        const int initialized = units.initializations();
        const int uninitialized = units.uninitializations();
        mic->prepare();
        EXPECT_EQ(units.initializations() - initialized, row.released ? 0 : 1) << toString(row.kind);
        // Two clips, traced: a released input initialises at both starts and uninitialises at both
        // stops, 2 and 2. A kept one was initialised once by prepare() and is not let go, 1 and 0.
        for (int clip = 0; clip < 2; ++clip) {
            mic->start();
            mic->stop();
        }
        EXPECT_EQ(units.uninitializations() - uninitialized, row.released ? 2 : 0) << toString(row.kind);
        EXPECT_EQ(units.initializations() - initialized, row.released ? 2 : 1) << toString(row.kind);
        EXPECT_EQ(mic->probeInput().kind, row.kind);
    }
}

TEST_F(HALInputEngineTest, TheClientFormatKeepsAtMostTwoChannelsAtTheDeviceRate) {
    // Pairs of device channels and client channels: one and two pass unchanged, four are cut to
    // two.
    for (auto [input, client] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {2, 2}, {4, 2}}) {
        // The rate differs from the 48000 used by the built-in microphone, so the expected format
        // shows that it comes from the device.
        const AudioDeviceID device = hardware->plug(
            {.uid = "m" + std::to_string(input), .name = "m", .inputChannels = input, .nominalRate = 44100});
        hardware->setDefaultInput(device);
        auto mic = engine();
        EXPECT_EQ(tap(*mic), AudioStreamDescription::float32(44100, client));
        mic->start();
        scheduler.advance(100ms);
        // Read from a delivered buffer, so the format that installTap() promised is also the one
        // that arrives.
        EXPECT_EQ(channels, client);
        EXPECT_EQ(mic->probeInput().hwChannels, input) << "the device's own count";
    }
}

TEST_F(HALInputEngineTest, ARenderOfNoFramesOrMoreThanTheScratchHoldsDeliversNothing) {
    // Both sizes lie outside the 1 to 4096 frames that a slice may have.
    for (std::uint32_t cycle : {0u, 8192u}) {
        units.setFramesPerCycle(cycle);
        auto mic = engine();
        tap(*mic);
        mic->start();
        scheduler.advance(1s);
        // Without this check a unit that never ran would pass as well, since it delivers no
        // buffers either.
        EXPECT_GT(units.cycles(), 0u);
        EXPECT_EQ(buffers, 0) << cycle;
    }

    // The context answers those cycles with the unit's status for too many frames, before any render.
    auto scratch =
        PcmBuffer::make(AudioStreamDescription::float32(48000, 1), HALInputDictationEngine::kMaxFrames);
    HALInputDictationEngine::RenderContext context(units, nullptr, std::move(*scratch), hal.captureQueue,
                                                   scheduler, Kind::builtIn);
    // With capture begun, the status below is due to the frame count and not to a context that is
    // not capturing.
    context.beginCapture();
    AudioUnitRenderActionFlags flags = 0;
    const AudioTimeStamp time;
    // 4097 is the first size beyond the limit; zero gets the same answer as too many.
    for (std::uint32_t cycle : {0u, 4097u, 8192u})
        EXPECT_EQ(HALInputDictationEngine::RenderContext::renderCallback(&context, &flags, &time, 1, cycle,
                                                                         nullptr),
                  AudioUnitStatus::tooManyFramesToProcess)
            << cycle;
}

TEST_F(HALInputEngineTest, ABindTheUnitDoesNotKeepFailsAndLeavesNoUnit) {
    TempHome home;
    tokentest::LogCapture log{home.path() / "velnor.log"};
    const AudioDeviceID other = plugHeadset();
    // The bind call itself succeeds here. Only the device read back afterwards differs, and the
    // engine has to compare the two to notice.
    units.readBackAs(other);
    auto mic = engine();
    EXPECT_EQ(thrown([&] { tap(*mic); }),
              (std::pair<std::int64_t, std::string>{-10879, "device not bound failed (-10879)"}));
    EXPECT_EQ(log.only("dictationBindFailed")->context,
              (VelLog::Context{{"backend", "hal"}, {"reason", "notBound"}}));
    EXPECT_EQ(units.liveUnits(), 0);
    EXPECT_THROW(mic->start(), DictationError) << "nothing was built";

    // A device that died before the bind.
    units.readBackAs(std::nullopt);
    // The unit reads back truthfully again, so this failure comes from the bind call and carries
    // the hardware's status.
    hardware->setAlive(builtIn, false);
    EXPECT_EQ(thrown([&] { tap(*mic); }).second,
              "bind input device failed (" + std::to_string(AudioHardwareStatus::badDevice) + ")");
    // The log still holds the first failure, so the new one is at index 1. It carries a status and
    // the target's type where the first carried a reason.
    const auto failures = log.events("dictationBindFailed");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[1].context,
              (VelLog::Context{{"status", std::to_string(AudioHardwareStatus::badDevice)},
                               {"backend", "hal"},
                               {"targetType", "builtIn"}}));
    EXPECT_EQ(units.liveUnits(), 0);
}

// Each failing step names itself; any failure after the unit was made disposes of it.
TEST_F(HALInputEngineTest, EveryFailingStepThrowsItsNameAndStatusAndLeavesNoUnit) {
    // The skips follow the build order of the first test. Among the set calls 0 and 1 switch input
    // and output, 2 binds the device, 3 sets the client format, 4 the maximum slice and 5 the
    // callback; among the get calls 0 reads the device back and 1 reads its format.
    const struct {
        Operation operation;
        int skip; // calls of that kind that go through first
        std::string text;
    } rows[] = {
        {Operation::findComponent, 0, "no HAL output component failed (-10879)"},
        {Operation::instanceNew, 0, "create unit failed (-50)"},
        {Operation::setProperty, 0, "configure unit failed (-50)"},
        {Operation::setProperty, 1, "configure unit failed (-50)"},
        {Operation::setProperty, 2, "bind input device failed (-50)"},
        {Operation::getProperty, 0, "read bound device failed (-50)"},
        {Operation::getProperty, 1, "read device format failed (-50)"},
        {Operation::setProperty, 3, "set client format failed (-50)"},
        {Operation::setProperty, 5, "set input callback failed (-50)"},
    };
    for (const auto& row : rows) {
        auto mic = engine();
        units.failNext(row.operation, 1, AudioStatus::paramError, row.skip);
        EXPECT_EQ(thrown([&] { tap(*mic); }).second, row.text);
        // Holds in every row, both where no unit was made yet and where a half-built one had to be
        // disposed of.
        EXPECT_EQ(units.liveUnits(), 0) << row.text;
    }

    // A maximum slice the unit refuses is no failure.
    auto mic = engine();
    // Skipping four set calls lands on the maximum slice, the one setting the build can do
    // without.
    units.failNext(Operation::setProperty, 1, AudioStatus::paramError, 4);
    EXPECT_NO_THROW(tap(*mic));
}

TEST_F(HALInputEngineTest, AFailedStartLeavesTheUnitBuiltAndNotRunning) {
    auto mic = engine();
    tap(*mic);
    // Two failures are scripted: prepare() uses up the first without a word, and start() meets the
    // second and throws.
    units.failNext(Operation::initialize, 2, AudioStatus::paramError);
    mic->prepare(); // swallowed
    EXPECT_EQ(thrown([&] { mic->start(); }).second, "initialize failed (-50)");
    // Initialising works now, so this attempt gets one step further and fails in the start call
    // itself.
    units.failNext(Operation::start, 1, -10875);
    EXPECT_EQ(thrown([&] { mic->start(); }),
              (std::pair<std::int64_t, std::string>{-10875, "start failed (-10875)"}));
    EXPECT_FALSE(mic->isRunning());
    EXPECT_EQ(units.liveUnits(), 1);
    // The unit survived both failures, so a retry needs no new tap.
    mic->start();
    scheduler.advance(100ms);
    EXPECT_GT(buffers, 0);
}

TEST_F(HALInputEngineTest, ADeviceWithoutRateIsNoInput) {
    const AudioDeviceID dead =
        hardware->plug({.uid = "z", .name = "z", .inputChannels = 1, .nominalRate = 0});
    hardware->setDefaultInput(dead);
    auto mic = engine();
    // Caught here and not through thrown(), which keeps the code and the text but not the kind.
    try {
        tap(*mic);
        ADD_FAILURE() << "installed on a device without rate";
    } catch (const DictationError& error) {
        EXPECT_EQ(error.kind(), DictationError::Kind::noInputDevice);
    }
    EXPECT_EQ(units.liveUnits(), 0);
}

// Unplugging, a rate change and a change of the streams each halt a running unit and tell the recorder
// once; nothing follows on the device any more.
TEST_F(HALInputEngineTest, ADeviceChangeUnderARunningUnitHaltsItAndTellsOnce) {
    const std::vector<std::pair<std::string, std::function<void(AudioDeviceID)>>> changes{
        {"unplugged", [&](AudioDeviceID d) { hardware->unplug(d); }},
        {"rate", [&](AudioDeviceID d) { hardware->setNominalRate(d, 44100); }},
        {"streams", [&](AudioDeviceID d) { hardware->setInputChannels(d, 2); }},
        {"dead", [&](AudioDeviceID d) { hardware->setAlive(d, false); }},
    };
    for (const auto& [name, change] : changes) {
        // Each change gets a device of its own, since the one before may be unplugged, dead or
        // altered.
        const AudioDeviceID usb = hardware->plug({.uid = "usb-" + name,
                                                  .name = "USB",
                                                  .inputChannels = 1,
                                                  .transportType = AudioTransportType::usb});
        hardware->setDefaultInput(usb);
        auto mic = engine();
        tap(*mic);
        int told = 0;
        // The handle is held because dropping it ends the observation.
        auto observation = mic->observeConfigurationChange([&] { ++told; });
        mic->start();
        scheduler.advance(100ms);
        change(usb);
        // The notice may travel through queued work, which has to run before it is counted.
        scheduler.runUntilIdle();
        EXPECT_EQ(told, 1) << name;
        EXPECT_FALSE(mic->isRunning()) << name;
        const int heard = buffers;
        // A further change on the same device, which must go unheard now that the unit has halted.
        hardware->setNominalRate(usb, 32000);
        scheduler.advance(1s);
        EXPECT_EQ(told, 1) << name << ": a stopped unit listens no more";
        EXPECT_EQ(buffers, heard) << name;
        mic->stop();
        hardware->setDefaultInput(builtIn);
    }
}

TEST_F(HALInputEngineTest, TheFirstBufferOfEachStartIsLoggedWithItsDelay) {
    TempHome home;
    tokentest::LogCapture log{home.path() / "velnor.log"};
    // Delays the unit's first cycle after a start, so that the logged delay is a known number.
    units.setStartLatency(200ms);
    auto mic = engine();
    tap(*mic);
    mic->prepare();
    mic->start();
    scheduler.advance(1s);
    mic->stop();
    // This idle second must not enter the second delay: both events show the same value, so each
    // is measured from its own start.
    scheduler.advance(1s);
    mic->start();
    scheduler.advance(1s);
    // 200 ms plus 512 / 48000 s makes about 210.7 ms, which is logged as 210, not rounded up to
    // 211.
    const auto logged = log.events("dictationFirstBuffer");
    ASSERT_EQ(logged.size(), 2u) << "one per start, however many buffers";
    // 200 ms to the start of the first cycle, and 512 frames at 48 kHz to its end.
    for (const auto& event : logged)
        EXPECT_EQ(event.context, (VelLog::Context{{"ms", "210"}, {"type", "builtIn"}}));
}

TEST_F(HALInputEngineTest, NothingReachesTheHandlerAfterStopOrFromAFailedRender) {
    auto mic = engine();
    tap(*mic);
    mic->start();
    scheduler.advance(100ms);
    mic->stop();
    const int stopped = buffers;
    // A cycle that arrives when the unit is already stopped; the engine has to drop it.
    units.deliverStrayCycle();
    scheduler.runUntilIdle();
    EXPECT_EQ(buffers, stopped) << "a late cycle after stop";

    // A failing render loses its own cycle only.
    mic->start();
    scheduler.runUntilIdle();
    const auto cyclesBefore = units.cycles();
    const int before = buffers;
    units.failNext(Operation::render, 1, AudioStatus::paramError);
    scheduler.advance(200ms);
    // The failed render counts as a cycle but yields no buffer: 18 cycles would bring 17 buffers.
    EXPECT_EQ(std::uint64_t(buffers - before), units.cycles() - cyclesBefore - 1);

    // After removeTap the unit still runs, and what it captures is dropped until the next tap.
    mic->removeTap();
    const int removed = buffers;
    scheduler.advance(200ms);
    EXPECT_TRUE(mic->isRunning());
    EXPECT_EQ(buffers, removed);
}

TEST_F(HALInputEngineTest, ADeadEngineRunsAndDeliversNothing) {
    // Takes away the microphone's signal while the device itself stays alive.
    units.setSignal(builtIn, std::nullopt);
    auto mic = engine();
    tap(*mic);
    mic->start();
    scheduler.advance(3s);
    // isRunning() speaks of the unit and says nothing about whether sound arrives.
    EXPECT_TRUE(mic->isRunning());
    EXPECT_EQ(buffers, 0);
}

// A device change already running on the listener queue while a rebuild disposes of the unit it stops:
// the rebuild waits for it. The stop takes its time, so the disposal would come first otherwise.
TEST_F(HALInputEngineTest, ADeviceChangeRacingARebuildNeverStopsADisposedUnit) {
    // A real thread in place of the mock listener queue, so that a device change can overlap the
    // rebuild on the test's thread.
    SerialQueue listener("com.velnor.dictation.hal.listener", Priority::utility);
    HALInputPlatform threaded{units, coreAudio, scheduler, listener, hal.captureQueue};
    HALInputDictationEngine mic(platform.devices, threaded, [] { return DictationMicrophonePolicy::system; });
    units.slowStopsOn(listener, 2ms);
    std::atomic<int> told{0};
    auto observation = mic.observeConfigurationChange([&] { ++told; });
    for (int round = 0; round < 50; ++round) {
        tap(mic);
        mic.start();
        // The rate alternates so that each round is a real change: round 0 goes from 48000 to
        // 44100, round 1 back again.
        hardware->setNominalRate(builtIn, round % 2 ? 48000 : 44100);
        // Waits until the change is stopping the unit. The second condition covers a stop that was
        // over before the poll could see it.
        ASSERT_TRUE(eventually([&] { return units.slowStopsRunning() > 0 || told.load() > round; }));
        tap(mic); // rebuild: tears the unit down under the change
        // Exactly one notice a round, and waiting for it keeps one round's change out of the next.
        ASSERT_TRUE(eventually([&] { return told.load() == round + 1; }));
    }
    // Two taps a round build a hundred units in all, and only the last may be left.
    EXPECT_EQ(units.liveUnits(), 1);
}

} // namespace
} // namespace velnor
