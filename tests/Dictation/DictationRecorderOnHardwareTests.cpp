/*
 * Runs the recorder with real file writing and the real dictation engine over simulated hardware,
 * to check that whole clips hold about as much audio as time has passed. The fixture plays the
 * owner: its handlers stop the clip on a device change and note the order of callbacks in events.
 * Advancing the mock clock is what makes the hardware deliver buffers and posted work run, so each
 * test advances it between a press and the checks on the file.
 */
#include "Dictation/DictationRecorder.hpp"
#include "Dictation/Fixtures/DictationAudioRig.hpp"
#include "Dictation/SystemDictationEngine.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The recorder over dictation's real audio system and engines on a simulated Mac, on mock time.
class DictationRecorderOnHardwareTest : public DictationAudioRig {
protected:
    void SetUp() override {
        policy = DictationMicrophonePolicy::system;
        recorder = DictationRecorder::create(audio, files, folder, {rebuild, callbacks, utility}, {});
        // The owner has to stop the clip here, because a graph under an open clip is not rebuilt.
        recorder->onDeviceChange = [this] {
            events.push_back("deviceChange");
            recorder->stop();
        };
        recorder->onReArmed = [this](bool ok) { events.push_back(ok ? "reArmed" : "notReArmed"); };
    }
    // Gives up the recorder while the executors, the file service and the folder it was built over
    // still exist.
    void TearDown() override { recorder.reset(); }

    static std::int64_t frames(const fs::path& clip) { return openAudioFile(clip)->length(); }

    TempHome home;
    Executor& rebuild = scheduler.makeExecutor("com.velnor.dictation.rebuild");
    Executor& callbacks = scheduler.makeExecutor("com.velnor.dictation.callbacks");
    Executor& utility = scheduler.makeExecutor("utility");
    SndfileExtAudioFileService files;
    // Must stay below home: members are initialised in declaration order, and this path is taken
    // from it.
    DictationClipFolder folder{home.path() / "dictation"};
    std::vector<std::string> events;
    std::shared_ptr<DictationRecorder> recorder;
};

TEST_F(DictationRecorderOnHardwareTest, ArmedTheMicrophoneStaysClosedAndClipsHoldWhatWasHeard) {
    recorder->arm();
    scheduler.advance(2s);
    ASSERT_EQ(enginesMade, 1);
    sim::SimulatedAudioEngine* armed = lastEngine;
    EXPECT_EQ(armed->starts(), 0);
    EXPECT_EQ(armed->buffersDelivered(), 0u);

    const fs::path cold = recorder->start(false);
    EXPECT_TRUE(recorder->lastClipWasCold());
    scheduler.advance(1s);
    EXPECT_EQ(recorder->stop(), 1.0);
    const std::int64_t tap = SystemDictationEngine::kTapFrames;
    // One second at 48 kHz is 48000 frames. Audio arrives in tap buffers, so the file may differ
    // by up to one of them, although stop returns exactly 1.0 from the clock.
    EXPECT_NEAR(double(frames(cold)), 48000, double(tap));

    // 300 ms is inside the 1 s keep-alive window, so the engine goes on hearing, about 14400
    // frames by the next press.
    scheduler.advance(300ms); // still running: heard before the press
    const fs::path warm = recorder->start(false);
    EXPECT_FALSE(recorder->lastClipWasCold());
    scheduler.advance(1s);
    EXPECT_EQ(recorder->stop(), 1.0);
    const std::int64_t withPreRoll = frames(warm);
    EXPECT_GE(withPreRoll, 48000 + 2 * tap) << "the clip begins with the pre-roll";
    // The most a clip may hold: one second of live audio, half a second of pre-roll (24000 frames)
    // and one tap buffer of tolerance.
    EXPECT_LE(withPreRoll, 48000 + 24000 + tap);
    const auto format = openAudioFile(warm)->fileFormat();
    EXPECT_EQ(format.channelsPerFrame, 1u);
    EXPECT_EQ(format.bitsPerChannel, 32u);

    scheduler.advance(2s);
    EXPECT_FALSE(lastEngine->isRunning()) << "released after the keep-alive window";
}

TEST_F(DictationRecorderOnHardwareTest, UnpluggingTheMicrophoneMidClipReachesTheOwnerThenReArms) {
    const AudioDeviceID usb = hardware->plug(
        {.uid = "USB Mic", .name = "USB Mic", .inputChannels = 2, .transportType = AudioTransportType::usb});
    hardware->setDefaultInput(usb);
    recorder->arm();
    const fs::path clip = recorder->start(false);
    scheduler.advance(500ms);
    hardware->unplug(usb);
    // Leaves time for the notification, the owner's stop and the rebuild to run one after the
    // other.
    scheduler.advance(100ms);
    EXPECT_EQ(events, (std::vector<std::string>{"deviceChange", "reArmed"}));
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_GT(frames(clip), 0);

    // The next press records from the built-in microphone.
    const fs::path next = recorder->start(false);
    scheduler.advance(1s);
    recorder->stop();
    // The next clip starts cold on a new engine. A tolerance of one tap buffer leaves no room for
    // a longer pre-roll carried over from the unplugged device.
    EXPECT_NEAR(double(frames(next)), 48000, double(SystemDictationEngine::kTapFrames));
}

} // namespace
} // namespace velnor
