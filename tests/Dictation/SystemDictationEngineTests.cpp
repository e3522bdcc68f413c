/*
 * Checks microphone capture for dictation on simulated hardware, with time driven by hand. The
 * parameterised tests run once per back end and spell out where the two differ, in buffer size and
 * channel count. The others cover what surrounds an engine: default-input and wake listeners,
 * fallbacks for unreadable devices, the choice of back end and the microphone permission. Tests
 * start an engine or change a device, let the scheduler run, and then check what was delivered.
 */
#include "Dictation/DictationError.hpp"
#include "Dictation/DictationObservation.hpp"
#include "Dictation/Fixtures/DictationAudioRig.hpp"
#include "Dictation/SystemDictationAudio.hpp"
#include "Dictation/SystemDictationEngine.hpp"
#include "Platform/Audio/CaptureDevices.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Sim/Audio/SimulatedAudioEngine.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"
#include "Platform/Sim/SimulatedLid.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Support/ManualScheduler.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Kind = DictationInputKind;
using Policy = DictationMicrophonePolicy;

// The engine contract, on both back ends: the audio engine's, and the hardware layer's output unit.
class DictationEngineContract : public DictationAudioRig,
                                public ::testing::WithParamInterface<DictationAudioBackend> {
protected:
    // Runs before the test body, so the engines made there follow the parameter.
    void SetUp() override { backend = GetParam(); }
    bool hal() const { return GetParam() == DictationAudioBackend::hal; }
};

// The back end's name becomes the test's suffix, so toString must give distinct names made of
// characters GoogleTest accepts: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, DictationEngineContract,
                         ::testing::Values(DictationAudioBackend::avAudioEngine, DictationAudioBackend::hal),
                         [](const auto& info) { return std::string(toString(info.param)); });

TEST_P(DictationEngineContract, BuffersFlowOnlyBetweenStartAndStopAndNotAfterTheTapIsRemoved) {
    auto mic = engine();
    std::atomic<int> buffers{0};
    std::uint32_t frames = 0;
    const auto format = mic->installTap([&](const PcmBuffer& buffer) {
        ++buffers;
        frames = buffer.frameLength();
    });
    EXPECT_EQ(format.sampleRate, 48000);
    mic->prepare();
    EXPECT_TRUE(mic->probeInput().hasInput());
    // The tap is installed, the engine prepared and the input probed, yet a whole simulated second
    // must bring nothing: it is start that opens the flow.
    scheduler.advance(1s);
    EXPECT_EQ(buffers, 0) << "nothing before start";

    mic->start();
    EXPECT_TRUE(mic->isRunning());
    scheduler.advance(1s);
    EXPECT_GT(buffers, 0);
    // The audio engine's tap is 4096 frames; the unit hands on each I/O cycle as it comes.
    EXPECT_EQ(frames, hal() ? 512u : SystemDictationEngine::kTapFrames);

    mic->stop();
    // Read after stop has returned, so that buffers delivered up to then do not count against it.
    const int stopped = buffers;
    scheduler.advance(1s);
    EXPECT_EQ(buffers, stopped);
    mic->removeTap();
    // Starting without a tap must be allowed; the count staying put shows that the old callback is
    // no longer reached.
    mic->start();
    scheduler.advance(1s);
    EXPECT_EQ(buffers, stopped) << "a removed tap hears nothing";
}

// The audio engine taps in the input's own format; the unit's client format keeps at most 2 channels.
TEST_P(DictationEngineContract, AFourChannelMicrophoneGivesItsOwnOrTwoChannels) {
    // The rate differs from the 48000 Hz expected of the default microphone above, so values from
    // the wrong device would show.
    const AudioDeviceID array =
        hardware->plug({.uid = "Array", .name = "Array", .inputChannels = 4, .nominalRate = 44100});
    hardware->setDefaultInput(array);
    auto mic = engine();
    std::uint32_t channels = 0;
    const auto format = mic->installTap([&](const PcmBuffer& buffer) { channels = buffer.channelCount(); });
    mic->start();
    scheduler.advance(1s);
    // The format announced by installTap and the buffers that arrive later have to agree on the
    // channel count.
    EXPECT_EQ(format.channelsPerFrame, hal() ? 2u : 4u);
    EXPECT_EQ(channels, hal() ? 2u : 4u);
    // The probe describes the device and not the tap: it reports four channels even on the back
    // end that delivers two.
    EXPECT_EQ(mic->probeInput(), (DictationInputSnapshot{array, 44100, 44100, 4, Kind::builtIn}));
}

TEST_P(DictationEngineContract, OneConfigurationChangePerDeviceChangeAndNoneAfterRelease) {
    auto mic = engine();
    mic->installTap([](const PcmBuffer&) {});
    int changes = 0;
    auto observation = mic->observeConfigurationChange([&] { ++changes; });
    mic->start();
    // The change is reported through the scheduler, so it has to run until idle before the count
    // means anything.
    hardware->setNominalRate(builtIn, 44100);
    scheduler.runUntilIdle();
    EXPECT_EQ(changes, 1);
    // A configuration change leaves the engine stopped; whoever observes it has to call start
    // again.
    EXPECT_FALSE(mic->isRunning());

    // Dropping the handle ends the observation. The engine is then restarted and the rate really
    // changes back, from 44100 to 48000, so a surviving observer would raise the count to 2.
    observation.reset();
    mic->start();
    hardware->setNominalRate(builtIn, 48000);
    scheduler.runUntilIdle();
    EXPECT_EQ(changes, 1);
}

TEST_F(DictationAudioRig, TheDefaultInputListenerHearsEverySwitchUntilCancelled) {
    const AudioDeviceID headset = plugHeadset();
    int heard = 0;
    bool onItsQueue = false;
    auto observation = audio.observeDefaultInputChange([&] {
        ++heard;
        // The queue can be checked only from inside the callback, so the answer is stored for
        // later.
        onItsQueue = platform.defaultInputQueue.isCurrent();
    });
    ASSERT_TRUE(observation);
    hardware->setDefaultInput(headset);
    scheduler.runUntilIdle();
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(onItsQueue);
    // Cancelling a second time must do no harm.
    observation->cancel();
    observation->cancel();
    // This is a real switch back, so a listener still registered would bring the count to 2.
    hardware->setDefaultInput(builtIn);
    scheduler.runUntilIdle();
    EXPECT_EQ(heard, 1);

    // Makes the next listener registration fail. The caller must then get null and not an
    // observation that could never fire.
    coreAudio.failNext(sim::SimulatedCoreAudio::Operation::addPropertyListener, 1,
                       AudioHardwareStatus::unspecified);
    EXPECT_EQ(audio.observeDefaultInputChange([] {}), nullptr);

    int woken = 0;
    auto wake = audio.observeWake([&] { ++woken; });
    power.injectWake();
    scheduler.runUntilIdle();
    EXPECT_EQ(woken, 1);
}

TEST_P(DictationEngineContract, ABluetoothInputGivesWayToTheBuiltInMicrophoneWhileTheLidIsOpen) {
    const AudioDeviceID headset = plugHeadset();
    hardware->setDefaultInput(headset);
    // With the Bluetooth-avoiding policy, only a definite closed reading keeps the headset; a lid
    // value that is missing or not a boolean counts as open. The system policy keeps the headset
    // even with the lid open.
    const struct {
        Policy policy;
        LidReading lid;
        AudioDeviceID chosen;
        const char* reason;
    } rows[] = {
        {Policy::builtInIfBluetooth, LidReading::open, builtIn, "bluetoothInputAvoided"},
        {Policy::builtInIfBluetooth, LidReading::closed, headset, "lidClosed"},
        {Policy::builtInIfBluetooth, LidReading::notBoolean, builtIn, "bluetoothInputAvoided"},
        {Policy::builtInIfBluetooth, LidReading::missing, builtIn, "bluetoothInputAvoided"},
        {Policy::system, LidReading::open, headset, "systemPolicy"},
    };
    for (const auto& row : rows) {
        policy = row.policy;
        lid.set(row.lid);
        // A new engine for each row, made after the policy and lid are set, so no choice carries
        // over from the row before.
        auto mic = engine();
        mic->installTap([](const PcmBuffer&) {});
        // The bound input unit can be inspected through lastEngine on the audio-engine back end
        // only; the probe below covers both.
        if (!hal()) {
            EXPECT_EQ(InputDevices::activeInputDevice(*lastEngine), row.chosen)
                << "the input unit is bound to it";
        }
        EXPECT_EQ(mic->probeInput().targetDevice, row.chosen) << row.reason;
        EXPECT_EQ(mic->selectionNote().at("micReason"), row.reason);
        // The same in each row, because it describes the system's default input and not the
        // microphone chosen instead of it.
        EXPECT_EQ(mic->selectionNote().at("micSystemInput"), "bluetooth");
    }
}

TEST_P(DictationEngineContract, NoReadableInputGivesNoChoiceAndTheTapRefuses) {
    // The built-in microphone is still plugged in, but with property reads failing it must be
    // treated as if there were none.
    hardware->failPropertyReads(AudioHardwareStatus::unspecified);
    auto mic = engine();
    EXPECT_FALSE(audio.hasInputDevice());
    EXPECT_EQ(mic->probeInput(), DictationInputSnapshot{});
    EXPECT_EQ(DictationColdStartPlan::make(std::nullopt, mic->probeInput()),
              DictationColdStartPlan::noInput());
    EXPECT_TRUE(mic->selectionNote().empty());
    // Caught by hand because both the kind and the user-visible text are checked; the ADD_FAILURE
    // line covers the case where nothing is thrown.
    try {
        mic->installTap([](const PcmBuffer&) {});
        ADD_FAILURE() << "installed without input";
    } catch (const DictationError& error) {
        EXPECT_EQ(error.kind(), DictationError::Kind::noInputDevice);
        EXPECT_EQ(error.errorDescription(), "Микрофон не найден");
    }
}

TEST_F(DictationAudioRig, TheDeviceReadsTakeTheirFallbacks) {
    const DictationAudioDevices& devices = platform.devices;
    auto plug = [&](std::optional<std::uint32_t> transport) {
        return hardware->plug({.uid = "d", .name = "d", .inputChannels = 1, .transportType = transport});
    };
    // A transport that can be read but has no kind of its own, such as PCI, is other, while an
    // unreadable one is unknown. Both Bluetooth transports share one kind.
    const std::vector<std::pair<std::optional<std::uint32_t>, Kind>> kinds{
        {AudioTransportType::builtIn, Kind::builtIn},
        {AudioTransportType::bluetooth, Kind::bluetooth},
        {AudioTransportType::bluetoothLE, Kind::bluetooth},
        {AudioTransportType::usb, Kind::usb},
        {AudioTransportType::pci, Kind::other},
        {std::nullopt, Kind::unknown}};
    for (const auto& [transport, kind] : kinds)
        EXPECT_EQ(SystemDictationEngine::kind(devices, plug(transport)), kind) << toString(kind);

    // An unreadable rate becomes 0 and does not spoil the rest: the two channels are still
    // reported.
    const AudioDeviceID noRate =
        hardware->plug({.uid = "r", .name = "r", .inputChannels = 2, .rateReadable = false});
    EXPECT_EQ(DictationMicrophoneSelector::inputFormat(devices, noRate),
              (std::pair<double, std::uint32_t>{0, 2}));

    auto internal = [&](std::optional<std::uint32_t> source) {
        return DictationMicrophoneSelector::isInternalMicrophone(
            devices,
            hardware->plug({.uid = "m", .name = "m", .inputChannels = 1, .inputDataSource = source}));
    };
    EXPECT_TRUE(internal(kAudioDataSourceInternalMicrophone));
    EXPECT_TRUE(internal(std::nullopt)) << "an unreadable data source counts as internal";
    EXPECT_FALSE(internal(kAudioDataSourceOther));

    // Comes last because nothing in this test switches the failure off again. The output kind has
    // no substitute and stays empty, whereas the input falls back to a device.
    hardware->failDefaultDeviceReads(AudioHardwareStatus::unspecified);
    EXPECT_EQ(DictationMicrophoneSelector::defaultOutputKind(devices), std::nullopt);
    EXPECT_EQ(SystemDictationEngine::resolveTargetDevice(devices), builtIn) << "the first real input instead";
}

TEST_F(DictationAudioRig, TheBackEndIsReadAtEveryEngineAndTheMicrophoneRefusalIsTold) {
    std::optional<std::string> stored;
    int halEngines = 0;
    // The reader captures stored by reference, so a change of the setting reaches the next
    // makeEngine without a new object. The last argument replaces the hardware-layer factory: it
    // counts its calls and returns an ordinary engine, since the count is what matters here.
    SystemDictationAudio switching{
        platform, [] { return Policy::system; }, [&] { return resolveDictationAudioBackend(stored); },
        [&](SystemDictationAudio::PolicyReader policy) -> std::unique_ptr<DictationAudioEngine> {
            ++halEngines;
            return std::make_unique<SystemDictationEngine>(platform.makeAudioEngine(), platform.devices,
                                                           std::move(policy));
        }};
    // The numbers are running totals. No setting gives 1, "AVAudioEngine" leaves it at 1, "Hal"
    // makes 2, "avaudioengine" leaves 2 and "other" makes 3. So the audio engine has to be named,
    // in either case, and anything else here leads to the hardware layer.
    for (const auto& [text, hal] : std::vector<std::pair<std::optional<std::string>, int>>{
             {std::nullopt, 1}, {"AVAudioEngine", 1}, {"Hal", 2}, {"avaudioengine", 2}, {"other", 3}}) {
        stored = text;
        EXPECT_TRUE(switching.makeEngine());
        EXPECT_EQ(halEngines, hal) << text.value_or("(none)");
    }

    // A permission not asked for yet does not count as blocked; a denial or a restriction does.
    for (auto [status, blocked] : std::vector<std::pair<CaptureAuthorizationStatus, bool>>{
             {CaptureAuthorizationStatus::notDetermined, false},
             {CaptureAuthorizationStatus::authorized, false},
             {CaptureAuthorizationStatus::denied, true},
             {CaptureAuthorizationStatus::restricted, true}}) {
        hardware->setAuthorization(status);
        EXPECT_EQ(audio.microphoneBlocked(), blocked);
    }
}

} // namespace
} // namespace velnor
