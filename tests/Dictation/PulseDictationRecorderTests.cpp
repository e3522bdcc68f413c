/*
 * Records a clip from a live PulseAudio server and checks the sound that ended up in the file.
 * SetUp stacks the audio layers from the connection upwards, each built on references to the ones
 * below, and fixes the back end to the output unit. The test plays a 440 Hz tone into the server,
 * waits until a second of frames has been written, then reads the clip back and measures its pitch
 * and level.
 */
#include "Dictation/DictationRecorder.hpp"
#include "Dictation/HALInputDictationEngine.hpp"
#include "Dictation/SystemDictationAudio.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Fixtures/PulseServer.hpp"
#include "Platform/Host/PulseAudioEngine.hpp"
#include "Platform/Host/PulseAudioHardware.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseCoreAudio.hpp"
#include "Platform/Host/PulseOutputUnits.hpp"
#include "Platform/Sim/SimulatedLid.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace velnor {
namespace {

// A clip recorded on the application's own queues from a private server's microphone, a sink whose
// monitor is the default source, while a tone plays into it; through the hardware layer's output unit.
class PulseDictationRecorderTest : public PulseServerTest {
protected:
    void SetUp() override {
        // Everything below dereferences the connection, so a failed connect has to end SetUp here,
        // and the test body is then skipped.
        connection = PulseConnection::connect({.server = server->address()});
        ASSERT_TRUE(connection);
        hardware = std::make_unique<PulseAudioHardware>(*connection);
        coreAudio = std::make_unique<PulseCoreAudio>(*connection);
        // The callback keeps a raw pointer to coreAudio, which is declared before units and
        // therefore destroyed after it.
        units =
            std::make_unique<PulseOutputUnits>(*connection, [core = coreAudio.get()](AudioDeviceID device) {
                core->propertyChanged(device, AudioProperty::deviceIsAlive);
            });
        hal = std::make_unique<HALInputPlatform>(
            HALInputPlatform{*units, *coreAudio, SystemClock::instance(), halListener, halCapture});
        platform = std::make_unique<DictationAudioPlatform>(DictationAudioPlatform{
            .devices = {*hardware, *hardware, lid},
            .capture = *hardware,
            .coreAudio = *coreAudio,
            .power = power,
            .makeAudioEngine =
                [this] {
                    // Set when the audio-engine factory runs; the test expects it to stay false,
                    // which shows that the clip came through the output unit.
                    audioEngineMade = true;
                    return std::make_unique<PulseAudioEngine>(*connection);
                },
            .defaultInputQueue = defaultInput,
            .hal = hal.get(),
        });
        audio = std::make_unique<SystemDictationAudio>(
            *platform, [] { return DictationMicrophonePolicy::system; },
            [] { return DictationAudioBackend::hal; });
    }
    void TearDown() override {
        // The fixture gives up its recorder while the connection, queues and audio objects are
        // still alive, and before the tone ends.
        recorder.reset();
        server->stopPlaying();
    }

    TempHome home;
    ManualScheduler scheduler;
    sim::SimulatedSystemPower power{scheduler};
    sim::SimulatedLid lid;
    SerialQueue defaultInput{"com.velnor.dictation.default-input"};
    SerialQueue halListener{"com.velnor.dictation.hal.listener", Priority::utility};
    SerialQueue halCapture{"com.velnor.dictation.hal.capture", Priority::userInitiated};
    // Declared from the lowest layer up, because destruction runs in reverse: a layer must go
    // before the objects it refers to.
    std::unique_ptr<PulseConnection> connection;
    std::unique_ptr<PulseAudioHardware> hardware;
    std::unique_ptr<PulseCoreAudio> coreAudio;
    std::unique_ptr<PulseOutputUnits> units;
    std::unique_ptr<HALInputPlatform> hal;
    std::atomic<bool> audioEngineMade{false};
    std::unique_ptr<DictationAudioPlatform> platform;
    std::unique_ptr<SystemDictationAudio> audio;
    SndfileExtAudioFileService files;
    DictationRecorderQueues queues;
    std::shared_ptr<DictationRecorder> recorder;
};

TEST_F(PulseDictationRecorderTest, AClipTakenWhileAToneIsPlayingHoldsTheTone) {
    std::atomic<std::int64_t> written{0};
    recorder = DictationRecorder::create(
        *audio, files, {home.path() / "dictation"}, queues.queues(),
        {.writeToFile = [&](DictationRecorder::ClipFile& file, const PcmBuffer& buffer) {
            // The hook takes the place of the write step, so it has to write the buffer itself.
            // Counting afterwards keeps the total from running ahead of the file.
            file.write(buffer);
            written += buffer.frameLength();
        }});
    server->play("mic", 440, 0.5f);
    recorder->arm();
    const auto clip = recorder->start(true);
    // kRate frames are one second of sound. The wait is in real time and gives up after ten
    // seconds.
    ASSERT_TRUE(eventually([&] { return written.load() >= std::int64_t(PulseServer::kRate); },
                           std::chrono::seconds(10)));
    EXPECT_GT(recorder->stop(), 0);
    recorder->disarm();
    EXPECT_FALSE(audioEngineMade) << "recorded through the audio-engine back end, not the output unit";

    auto reader = openAudioFile(clip);
    EXPECT_EQ(reader->fileFormat().sampleRate, PulseServer::kRate);
    EXPECT_EQ(reader->fileFormat().channelsPerFrame, 1u);
    const auto length = std::uint32_t(reader->length());
    // Guards the pointer arithmetic below: length - tail is unsigned and would wrap for a clip
    // shorter than half a second.
    ASSERT_GE(length, std::uint32_t(PulseServer::kRate));
    auto samples = *PcmBuffer::make(reader->processingFormat(), length);
    reader->read(samples, length);
    // The first moments may precede the tone reaching the monitor; measure the last half second.
    const std::uint32_t tail = std::uint32_t(PulseServer::kRate / 2);
    const Tone tone = measureTone(samples.floatChannel(0) + (length - tail), tail, PulseServer::kRate);
    EXPECT_NEAR(tone.hz, 440, 10);
    // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354, so values from about 0.304 to
    // 0.404 pass.
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.05);
}

} // namespace
} // namespace velnor
