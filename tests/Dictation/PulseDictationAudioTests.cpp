/*
 * Runs dictation's audio against a private PulseAudio server: the choice of a microphone,
 * recording through both back ends, changes of the default input, sounds, and the loss of a device
 * or of the whole server. The fixture builds the host classes on one connection and passes them by
 * reference to the audio system on top. Events cross real threads, so tests poll with eventually()
 * and drain the queues before they claim that nothing more came. The fixture's server is shared by
 * the tests of a suite, while the default source is set anew for each.
 */
#include "Dictation/DictationObservation.hpp"
#include "Dictation/DictationSound.hpp"
#include "Dictation/HALInputDictationEngine.hpp"
#include "Dictation/SystemDictationAudio.hpp"
#include "Dictation/SystemDictationEngine.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Fixtures/PulseServer.hpp"
#include "Platform/Host/PulseAudioEngine.hpp"
#include "Platform/Host/PulseAudioHardware.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseCoreAudio.hpp"
#include "Platform/Host/PulseOutputUnits.hpp"
#include "Platform/Host/PulseRecordStream.hpp"
#include "Platform/Host/PulseSoundOutput.hpp"
#include "Platform/Sim/SimulatedLid.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace velnor {
namespace {

using Kind = DictationInputKind;
using Policy = DictationMicrophonePolicy;

// Dictation's audio over a private server whose microphone sink "mic" feeds two sources that tell the
// desktop what they are: a Bluetooth headset (the default) and the notebook's internal microphone.
class PulseDictationAudioTest : public PulseServerTest {
protected:
    static void SetUpTestSuite() {
        // The base starts the server that the modules below are loaded into, so it goes first.
        PulseServerTest::SetUpTestSuite();
        // Both sources repeat what is played into "mic", so the sound cannot tell which one was
        // recorded; a test has to ask the engine for its choice.
        ASSERT_GE(server->loadModule("module-remap-source source_name=headset master=mic.monitor "
                                     "source_properties=device.bus=bluetooth"),
                  0);
        ASSERT_GE(server->loadModule("module-remap-source source_name=internal master=mic.monitor "
                                     "source_properties=device.form_factor=internal"),
                  0);
    }

    void SetUp() override {
        // A test may have moved the default source, and the server outlives the test.
        ASSERT_EQ(server->pactl("set-default-source headset").first, 0);
        connection = PulseConnection::connect({.server = server->address()});
        ASSERT_TRUE(connection);
        hardware = std::make_unique<PulseAudioHardware>(*connection);
        coreAudio = std::make_unique<PulseCoreAudio>(*connection);
        // A device reported by the units is passed on as a change of its alive property, which is
        // how an engine listening through coreAudio hears of the loss.
        units =
            std::make_unique<PulseOutputUnits>(*connection, [core = coreAudio.get()](AudioDeviceID device) {
                core->propertyChanged(device, AudioProperty::deviceIsAlive);
            });
        hal = std::make_unique<HALInputPlatform>(
            HALInputPlatform{*units, *coreAudio, SystemClock::instance(), halListener, halCapture});
        // The list of sources arrives some time after connecting. Tests dereference source()
        // without a check, so both have to be known before they begin.
        ASSERT_TRUE(eventually([&] { return source("headset") && source("internal"); }));
        platform = std::make_unique<DictationAudioPlatform>(DictationAudioPlatform{
            .devices = {*hardware, *hardware, lid},
            .capture = *hardware,
            .coreAudio = *coreAudio,
            .power = power,
            .makeAudioEngine = [this] { return std::make_unique<PulseAudioEngine>(*connection); },
            .defaultInputQueue = queue,
            .hal = hal.get(),
        });
        // Policy and back end are asked for through callables, so a test can still change them
        // after SetUp().
        audio = std::make_unique<SystemDictationAudio>(
            *platform, [this] { return policy.load(); }, [this] { return backend.load(); });
    }

    // Waits until the connection has read the server anew and the listener queue ran what it held.
    void settle() {
        // The order matters: reading the server may post work to the queue, and a drain done first
        // would miss it.
        std::atomic<bool> current{false};
        connection->whenCurrent([&] { current = true; });
        ASSERT_TRUE(eventually([&] { return current.load(); }));
        std::atomic<bool> drained{false};
        queue.post([&] { drained = true; });
        ASSERT_TRUE(eventually([&] { return drained.load(); }));
    }

    // Empty while the connection knows no source of that name, which lets eventually() wait for
    // one to appear.
    std::optional<AudioDeviceID> source(const std::string& name) const {
        return InputDevices::audioObjectID(*hardware, name);
    }

    ManualScheduler scheduler;
    sim::SimulatedSystemPower power{scheduler};
    sim::SimulatedLid lid;
    // The queues are declared before the connection and what is built on it, so they are still
    // there when those are destroyed.
    SerialQueue queue{"com.velnor.dictation.default-input"};
    SerialQueue halListener{"com.velnor.dictation.hal.listener", Priority::utility};
    SerialQueue halCapture{"com.velnor.dictation.hal.capture", Priority::userInitiated};
    std::atomic<Policy> policy{Policy::builtInIfBluetooth};
    std::atomic<DictationAudioBackend> backend{DictationAudioBackend::avAudioEngine};
    // Destroyed from the bottom up: audio goes first, then what it refers to, and the connection
    // after everything that uses it.
    std::unique_ptr<PulseConnection> connection;
    std::unique_ptr<PulseAudioHardware> hardware;
    std::unique_ptr<PulseCoreAudio> coreAudio;
    std::unique_ptr<PulseOutputUnits> units;
    std::unique_ptr<HALInputPlatform> hal;
    std::unique_ptr<DictationAudioPlatform> platform;
    std::unique_ptr<SystemDictationAudio> audio;
};

TEST_F(PulseDictationAudioTest, SourcesAreClassifiedByTheirPropertiesAndChosenByTheTable) {
    const DictationAudioDevices& devices = platform->devices;
    // The kinds follow from the properties given to the two modules: the bus for the headset, the
    // form factor for the internal microphone.
    EXPECT_EQ(SystemDictationEngine::kind(devices, *source("headset")), Kind::bluetooth);
    EXPECT_EQ(SystemDictationEngine::kind(devices, *source("internal")), Kind::builtIn);
    EXPECT_EQ(SystemDictationEngine::kind(devices, *source("mic.monitor")), Kind::unknown)
        << "a source without properties";
    EXPECT_TRUE(DictationMicrophoneSelector::isInternalMicrophone(devices, *source("internal")));

    // The lid is open, so the internal microphone takes the place of the Bluetooth default.
    auto choice = DictationMicrophoneSelector::resolve(Policy::builtInIfBluetooth, devices);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->device, *source("internal"));
    EXPECT_EQ(choice->reason, DictationMicChoice::Reason::bluetoothInputAvoided);
    // With the lid closed the internal microphone is passed over, and the same policy stays with
    // the headset.
    lid.set(LidReading::closed);
    EXPECT_EQ(DictationMicrophoneSelector::resolve(Policy::builtInIfBluetooth, devices)->device,
              *source("headset"));
    lid.set(LidReading::open);
    // The system policy keeps the default even with the lid open and an internal microphone at
    // hand.
    EXPECT_EQ(DictationMicrophoneSelector::resolve(Policy::system, devices)->device, *source("headset"));
}

// Both back ends record the tone from the microphone the table chose: the audio engine in taps of 4096
// frames, the unit in its I/O cycles of at most 4096.
class PulseDictationRecordingTest : public PulseDictationAudioTest,
                                    public ::testing::WithParamInterface<DictationAudioBackend> {};

// The back end's name becomes part of the test's name, so a failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, PulseDictationRecordingTest,
                         ::testing::Values(DictationAudioBackend::avAudioEngine, DictationAudioBackend::hal),
                         [](const auto& info) { return std::string(toString(info.param)); });

TEST_P(PulseDictationRecordingTest, EachBackEndRecordsAToneFromTheChosenMicrophone) {
    // Set before makeEngine(), so that the engine is made for this back end.
    backend = GetParam();
    auto mic = audio->makeEngine();
    std::mutex mutex;
    std::vector<float> samples;
    std::uint32_t largest = 0;
    const auto format = mic->installTap([&](const PcmBuffer& buffer) {
        // The tap runs on a thread other than the test's, so samples and largest are touched only
        // under the lock.
        std::lock_guard lock(mutex);
        largest = std::max(largest, buffer.frameLength());
        const float* channel = buffer.floatChannel(0);
        // Steps by the stride, so interleaved data works too: with a stride of 2, frame 3 is at
        // index 6.
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i)
            samples.push_back(channel[std::size_t(i) * buffer.stride()]);
    });
    EXPECT_EQ(format.sampleRate, PulseServer::kRate);
    // The default is the Bluetooth headset, so this shows that the policy replaced it.
    EXPECT_EQ(mic->selectionNote().at("micChoice"), "builtIn");
    server->play("mic", 440, 0.5f);
    mic->start();
    EXPECT_TRUE(eventually(
        [&] {
            // Waits for one second of sound, enough to measure the pitch and level below.
            std::lock_guard lock(mutex);
            return samples.size() >= std::size_t(PulseServer::kRate);
        },
        std::chrono::seconds(10)));
    mic->stop();
    mic->removeTap();
    server->stopPlaying();
    std::lock_guard lock(mutex);
    if (GetParam() == DictationAudioBackend::hal)
        EXPECT_LE(largest, HALInputDictationEngine::kMaxFrames);
    else
        EXPECT_EQ(largest, SystemDictationEngine::kTapFrames);
    const Tone tone = measureTone(samples.data(), samples.size(), PulseServer::kRate);
    EXPECT_NEAR(tone.hz, 440, 10);
    // A sine of peak 0.5 has an RMS of 0.5 / √2, about 0.354, so values from about 0.304 to 0.404
    // pass.
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.05);
}

// A microphone whose sink is removed while the unit records: the unit halts and the recorder hears once.
TEST_F(PulseDictationAudioTest, RemovingTheMicrophonesSinkHaltsTheUnitOnce) {
    // A sink made for this test: removing "mic" would take both shared sources away from the tests
    // that follow.
    const int module = server->loadModule("module-null-sink sink_name=desk rate=48000");
    ASSERT_GE(module, 0);
    ASSERT_TRUE(eventually([&] { return source("desk.monitor").has_value(); }));
    ASSERT_EQ(server->pactl("set-default-source desk.monitor").first, 0);
    // The engine reads the default from the connection's view of the server, which follows the
    // command with a delay.
    ASSERT_TRUE(
        eventually([&] { return hardware->defaultDevice(AudioScope::input) == *source("desk.monitor"); }));
    // The system policy records from desk.monitor itself instead of looking for a built-in
    // microphone.
    policy = Policy::system;
    backend = DictationAudioBackend::hal;
    auto mic = audio->makeEngine();
    std::atomic<int> buffers{0};
    mic->installTap([&](const PcmBuffer&) { ++buffers; });
    std::atomic<int> told{0};
    auto observation = mic->observeConfigurationChange([&] { ++told; });
    mic->start();
    // The sink is removed only once buffers flow, so the loss hits a unit that is really
    // recording.
    ASSERT_TRUE(eventually([&] { return buffers.load() > 0; }));
    ASSERT_EQ(server->pactl("unload-module " + std::to_string(module)).first, 0);
    EXPECT_TRUE(eventually([&] { return told.load() == 1; }));
    EXPECT_FALSE(mic->isRunning());
    settle();
    // settle() drains only the default-input queue. A second notice from the unit would come over
    // this one, so it is drained as well before counting again.
    std::atomic<bool> drained{false};
    halListener.post([&] { drained = true; });
    ASSERT_TRUE(eventually([&] { return drained.load(); }));
    EXPECT_EQ(told.load(), 1);
    mic->stop();
    ASSERT_EQ(server->pactl("set-default-source headset").first, 0);
}

TEST_F(PulseDictationAudioTest, SwitchingTheDefaultSourceCallsTheListenerOnce) {
    std::atomic<int> heard{0};
    auto observation = audio->observeDefaultInputChange([&] { ++heard; });
    ASSERT_TRUE(observation);
    ASSERT_EQ(server->pactl("set-default-source internal").first, 0);
    EXPECT_TRUE(eventually([&] { return heard.load() == 1; }));
    // Gives a second call the time to arrive; the wait above would already be content with the
    // first.
    settle();
    EXPECT_EQ(heard.load(), 1);
    // Ends the observation, so the switch back to the headset must go unheard.
    observation.reset();
    ASSERT_EQ(server->pactl("set-default-source headset").first, 0);
    // Waits until the hardware shows the switch; otherwise the unchanged count could just mean
    // that the change had not arrived yet.
    EXPECT_TRUE(eventually([&] { return hardware->defaultDevice(AudioScope::input) == *source("headset"); }));
    settle();
    EXPECT_EQ(heard.load(), 1);
}

TEST_F(PulseDictationAudioTest, GlassPlaysOnTheOutputSink) {
    std::atomic<float> loudest{0};
    OSStatus status = AudioStatus::noErr;
    // The monitor is opened before the sound is played, so a short sound cannot be over before
    // anyone listens.
    auto monitor = PulseRecordStream::open(
        *connection, {"out.monitor", PulseServer::kRate, 2},
        [&](const float* samples, std::uint32_t frames, std::uint64_t) {
            // The stream has two interleaved channels, so there are twice as many samples as
            // frames. Only this callback writes loudest, which is why reading and then storing it
            // loses nothing.
            for (std::uint32_t i = 0; i < frames * 2; ++i)
                if (std::abs(samples[i]) > loudest.load())
                    loudest = std::abs(samples[i]);
        },
        nullptr, status);
    ASSERT_TRUE(monitor) << status;
    PulseSoundOutput output(*connection);
    const auto player = DictationSoundPlayer::system(output, false);
    player.play(DictationSound::glass);
    // Any peak above 0.01 counts as heard; the test asks whether the sound plays, not how loud it
    // is.
    EXPECT_TRUE(eventually([&] { return loudest.load() > 0.01f; }, std::chrono::seconds(10)));
}

TEST(PulseSoundOutputTest, WithoutAServerOrAFileNothingPlaysAndEachIsLoggedOnce) {
    CaptureLogSink log;
    ScopedDefaultLogSink installed{log};
    auto offline = PulseConnection::offline();
    {
        PulseSoundOutput output(*offline);
        // Glass has a file in the theme, so what it lacks is the server. Sosumi has none and
        // reports that instead, although the server is missing too. The second call of each must
        // add no line.
        output.play("Glass");
        output.play("Glass");
        output.play("Sosumi");
        output.play("Sosumi");
    }
    EXPECT_EQ(log.texts("Sound"),
              (std::vector<std::string>{"no sound server: the sound Glass does not play",
                                        "no sound file: the sound Sosumi does not play"}));
    EXPECT_EQ(PulseSoundOutput::themeFile("Glass"), "complete.oga");
    // Each of these sounds needs an entry in the table and its file in the theme folder on the
    // machine that runs the test.
    for (auto sound : {DictationSound::pop, DictationSound::morse, DictationSound::glass,
                       DictationSound::basso, DictationSound::tink})
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(PulseSoundOutput::kThemeFolder) /
                                            *PulseSoundOutput::themeFile(toString(sound))))
            << toString(sound);
}

// A server that goes away under a running unit is a dead device; once it is back a rebuilt engine
// records again.
TEST(PulseHALServerLossTest, AKilledServerIsADeadDeviceAndARebuildRecordsOnceItIsBack) {
    // A server of its own, because this test kills it.
    PulseServer server;
    ASSERT_TRUE(server.start());
    auto connection = PulseConnection::connect({.server = server.address()});
    ASSERT_TRUE(connection);
    PulseAudioHardware hardware(*connection);
    PulseCoreAudio coreAudio(*connection);
    // Takes coreAudio by reference, which holds because it is declared before units and so
    // outlives them.
    PulseOutputUnits units(*connection, [&coreAudio](AudioDeviceID device) {
        coreAudio.propertyChanged(device, AudioProperty::deviceIsAlive);
    });
    SerialQueue listener{"com.velnor.dictation.hal.listener", Priority::utility};
    SerialQueue capture{"com.velnor.dictation.hal.capture", Priority::userInitiated};
    sim::SimulatedLid lid;
    const HALInputPlatform hal{units, coreAudio, SystemClock::instance(), listener, capture};
    const DictationAudioDevices devices{hardware, hardware, lid};
    // Makes a new engine over the same devices and connection, used once before the loss and once
    // after.
    auto record = [&] {
        auto mic = std::make_unique<HALInputDictationEngine>(devices, hal, [] { return Policy::system; });
        return mic;
    };
    // The default input is unknown until the connection has read the server, and an engine made
    // earlier would find no device.
    ASSERT_TRUE(eventually([&] { return hardware.defaultDevice(AudioScope::input) != kAudioObjectUnknown; }));
    auto mic = record();
    std::atomic<int> buffers{0};
    mic->installTap([&](const PcmBuffer&) { ++buffers; });
    std::atomic<int> told{0};
    auto observation = mic->observeConfigurationChange([&] { ++told; });
    mic->start();
    ASSERT_TRUE(eventually([&] { return buffers.load() > 0; }));

    server.kill();
    EXPECT_TRUE(eventually([&] { return told.load() == 1; }));
    EXPECT_FALSE(mic->isRunning());
    // Taking down an engine whose server is gone: the tap, the stop and the disposal all run with
    // nobody to answer.
    mic->removeTap();
    mic->stop();
    mic.reset();

    ASSERT_TRUE(server.start());
    // The old connection has to find the new server by itself, hence the longer wait.
    ASSERT_TRUE(eventually([&] { return hardware.defaultDevice(AudioScope::input) != kAudioObjectUnknown; },
                           std::chrono::seconds(10)));
    auto rebuilt = record();
    std::atomic<int> again{0};
    rebuilt->installTap([&](const PcmBuffer&) { ++again; });
    rebuilt->start();
    EXPECT_TRUE(eventually([&] { return again.load() > 0; }));
    rebuilt->stop();
    // Still the one notice from the loss: neither the server's return nor the new engine's run
    // reached the first observer.
    EXPECT_EQ(told.load(), 1);
}

} // namespace
} // namespace velnor
