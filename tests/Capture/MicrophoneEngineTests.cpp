/*
 * Covers the choice of the real input device, the microphone permission question, and the way a
 * tap and its format are settled on an input node. The device and permission tests use simulated
 * hardware directly. The tap and format tests use FakeNode, which delivers no sound and only
 * counts installations, so a test can see which path was taken and whether the node was touched at
 * all. The last test goes through the whole MicrophoneRig.
 */
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Support/Async.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using sim::SimulatedAudioHardware;

TEST(InputDevicesTest, TheRealInputIsNeverOurTapAggregate) {
    struct Case {
        const char* name;
        bool aggregateIsDefault;
        bool firstHasUnreadableUID;
        const char* expected; // name of the chosen device
    };
    // With our aggregate as the default, the choice falls to the first listed input that is not
    // ours. Speakers have no input channels, so that is Built-in in the second case. In the third,
    // Mystery is plugged earlier and wins, because a UID that cannot be read does not mark a
    // device as ours.
    for (const Case& c : {Case{"default microphone", false, false, "Built-in"},
                          Case{"aggregate as default", true, false, "Built-in"},
                          Case{"unreadable UID first", true, true, "Mystery"}}) {
        SCOPED_TRACE(c.name);
        SimulatedAudioHardware hardware;
        hardware.plug({.uid = "Speakers", .name = "Speakers", .outputChannels = 2});
        if (c.firstHasUnreadableUID)
            hardware.plug({.uid = std::nullopt, .name = "Mystery", .inputChannels = 1});
        const AudioDeviceID aggregate =
            hardware.plug({.uid = "com.velnor.app.tapABC", .name = "Tap", .inputChannels = 2});
        const AudioDeviceID builtIn =
            hardware.plug({.uid = "Built-in", .name = "Built-in", .inputChannels = 1});
        // The default is set last because it needs the ids that plugging returned.
        hardware.setDefaultInput(c.aggregateIsDefault ? aggregate : builtIn);

        EXPECT_TRUE(InputDevices::isOurAggregate(hardware, aggregate));
        EXPECT_FALSE(InputDevices::isOurAggregate(hardware, builtIn));
        auto chosen = InputDevices::realInputDevice(hardware, hardware);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*hardware.deviceName(*chosen), c.expected);
    }
}

TEST(InputDevicesTest, LookupsFailSoftly) {
    SimulatedAudioHardware hardware;
    const AudioDeviceID mystery = hardware.plug({.uid = std::nullopt, .name = "Mystery", .inputChannels = 1});
    EXPECT_FALSE(InputDevices::isOurAggregate(hardware, mystery)) << "an unreadable UID is not ours";
    // The lookup goes by UID, so a device's name finds nothing.
    EXPECT_EQ(InputDevices::audioObjectID(hardware, "Mystery"), std::nullopt);
    EXPECT_FALSE(InputDevices::hasInput(hardware, 4242));
    // From here property reads fail: the device list comes back empty and no input is chosen,
    // without an exception.
    hardware.failPropertyReads(AudioHardwareStatus::unspecified);
    EXPECT_TRUE(InputDevices::allDevices(hardware).empty());
    EXPECT_EQ(InputDevices::realInputDevice(hardware, hardware), std::nullopt);
}

TEST(InputDevicesTest, AskingForTheMicrophoneShowsThePromptOnlyWhileUndecided) {
    ManualScheduler scheduler;
    SimulatedAudioHardware hardware;
    // Runs one permission question to its end; get() is called only after the scheduler has
    // nothing left to run.
    auto ask = [&] {
        auto handle = spawn(scheduler, InputDevices::ensureAuthorized(hardware));
        scheduler.runUntilIdle();
        EXPECT_TRUE(handle.isDone());
        return handle.get();
    };
    hardware.setAuthorization(CaptureAuthorizationStatus::notDetermined);
    hardware.scriptPromptAnswer(true, scheduler);
    EXPECT_TRUE(ask());
    // The granted answer sticks: the second question is answered yes while the prompt count stays
    // at 1.
    EXPECT_TRUE(ask());
    EXPECT_EQ(hardware.promptCount(), 1);
    // Both statuses count as decided, so the answer is no and no prompt appears.
    for (auto status : {CaptureAuthorizationStatus::denied, CaptureAuthorizationStatus::restricted}) {
        hardware.setAuthorization(status);
        EXPECT_FALSE(ask());
    }
    EXPECT_EQ(hardware.promptCount(), 1);

    // The answer may come much later; the question waits for it.
    SimulatedAudioHardware undecided;
    undecided.setAuthorization(CaptureAuthorizationStatus::notDetermined);
    auto handle = spawn(scheduler, InputDevices::ensureAuthorized(undecided));
    scheduler.runUntilIdle();
    EXPECT_FALSE(handle.isDone());
    undecided.answerPrompt(false);
    scheduler.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_FALSE(handle.get());
}

// An input node whose two sides the test sets.
class FakeNode final : public AudioInputNode {
public:
    // Both sides start out equal, so a test changes only the side it is about.
    AudioStreamDescription output = AudioStreamDescription::float32(48000, 1);
    AudioStreamDescription hardware = AudioStreamDescription::float32(48000, 1);
    // Which counter grows shows which of the two installation calls the engine chose.
    int plainInstalls = 0;
    int reportingInstalls = 0;
    std::function<void()> reportingFailure;

    AudioStreamDescription outputFormat() const override { return output; }
    AudioStreamDescription inputFormat() const override { return hardware; }
    void installTap(std::uint32_t, const AudioStreamDescription&, AudioTapBlock) override { ++plainInstalls; }
    void installTapReportingError(std::uint32_t, const AudioStreamDescription&, AudioTapBlock) override {
        ++reportingInstalls;
        // Runs after the count, so an installation that throws is still counted.
        if (reportingFailure)
            reportingFailure();
    }
    void removeTap() override {}
    bool hasAudioUnit() const override { return true; }
    OSStatus setCurrentDevice(AudioDeviceID) override { return 0; }
    AudioPropertyResult<AudioDeviceID> currentDevice() const override { return kAudioObjectUnknown; }
};

TEST(SystemMicrophoneEngineTest, OlderSystemsRefuseATapAtAnotherRateBeforeTouchingTheNode) {
    FakeNode node;
    // The system's major version is a parameter, so one test covers both paths: 15 checks the
    // rates and uses the plain call, 27 uses the reporting one.
    auto install = [&](int major, double requested) {
        SystemMicrophoneEngine::installTap(node, 4096, AudioStreamDescription::float32(requested, 1), {},
                                           major);
    };
    try {
        install(15, 44100);
        FAIL() << "a 48 kHz microphone cannot be tapped at 44.1 kHz";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.text(), "частота микрофона 48000 Гц не совпадает с форматом записи 44100 Гц");
    }
    // A count of zero proves that the rate check came before the installation.
    EXPECT_EQ(node.plainInstalls, 0);
    // With a hardware rate of 0 there is nothing to compare 44100 with, so the request that was
    // just refused now reaches the node.
    node.hardware.sampleRate = 0; // no usable device: passes
    install(15, 44100);
    EXPECT_EQ(node.plainInstalls, 1);

    // Newer systems report the installation's own error unchanged.
    node.reportingFailure = [] { throw Error("tap refused", std::string(ErrorDomain::osStatus), -10868); };
    try {
        install(27, 44100);
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), -10868);
    }
    EXPECT_EQ(node.reportingInstalls, 1);
}

TEST(SystemMicrophoneEngineTest, InputFormatTakesTheHardwareRateAndChannelsWithTheOutputSampleType) {
    FakeNode node;
    node.output = AudioStreamDescription::float32(48000, 1, false);
    node.hardware = AudioStreamDescription::int16(48000, 2, true);
    // Rate 48000 and 2 channels come from the int16 hardware side; the float samples and the final
    // false flag come from the output side.
    EXPECT_EQ(SystemMicrophoneEngine::inputFormat(node), AudioStreamDescription::float32(48000, 2, false));
    node.hardware = AudioStreamDescription::int16(44100, 1, true);
    EXPECT_EQ(SystemMicrophoneEngine::inputFormat(node), AudioStreamDescription::float32(44100, 1, false));
    // An empty description offers no rate or channels to take over, so the output format is used
    // whole.
    node.hardware = AudioStreamDescription{};
    EXPECT_EQ(SystemMicrophoneEngine::inputFormat(node), node.output) << "no usable hardware side";
}

TEST(SystemMicrophoneEngineTest, AnInputBoundToNoDeviceHasNoActiveDeviceOrName) {
    MicrophoneRig rig;
    EXPECT_EQ(rig.engine.activeInputDeviceName(), "MacBook Pro Microphone");
    // The built-in microphone is the rig's only input, so unplugging it leaves the engine's input
    // without a device.
    rig.hardware->unplug(rig.builtIn);
    EXPECT_EQ(rig.engine.activeInputDevice(), std::nullopt);
    EXPECT_EQ(rig.engine.activeInputDeviceName(), std::nullopt);
    rig.audioEngine.setHasAudioUnit(false);
    // No device has the id 12345 here; the call still returns 0 because it ends before any device
    // is set.
    EXPECT_EQ(rig.engine.selectInputDevice(12345), 0) << "without an audio unit nothing is written";
}

} // namespace
} // namespace velnor
