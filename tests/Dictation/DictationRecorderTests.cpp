/*
 * Checks what a press yields: which starts are refused, what the clip file holds, and how a clip
 * ends when its engine, its file or its input fails. Buffers are handed in by deliver or through
 * the engine, mixed to mono, and read back from the finished file with samples. Time moves only
 * when a test advances the scheduler, so audio delivered and time passed are independent here.
 * Several tests go through a number of rounds or faults in a row, and their event counts add up
 * over the whole test.
 */
#include "Dictation/DictationAudioMix.hpp"
#include "Dictation/Fixtures/RecorderRig.hpp"

#include <sys/stat.h>

namespace velnor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = DictationError::Kind;

// Returns the kind of the DictationError that f throws; other exceptions pass through. If nothing
// is thrown the test is marked as failed, and the returned kind is a filler that no caller here
// expects.
Kind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const DictationError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no DictationError";
    return Kind::modelNotReady;
}

using DictationRecorderTest = RecorderRig;

TEST_F(DictationRecorderTest, ArmsOnceWithTheMicrophoneClosedAndRefusesStartsOutOfTurn) {
    // A start before arming is refused, while a stop without a clip is harmless and returns a
    // length of 0.
    EXPECT_EQ(kindOf([&] { recorder->start(false); }), Kind::disarmed);
    EXPECT_EQ(recorder->stop(), 0);
    recorder->arm();
    recorder->arm();
    EXPECT_EQ(audio.made, 1);
    EXPECT_FALSE(engine().running) << "arming never opens the microphone";
    EXPECT_TRUE(engine().hasTap());
    // The second arm added neither an engine nor another observer, so one disarm is enough to
    // release everything.
    EXPECT_EQ(audio.defaultInputObservers(), 1);
    EXPECT_EQ(audio.wakeObservers(), 1);
    const auto rearm = events.contexts("dictationRearm");
    ASSERT_EQ(rearm.size(), 1u);
    EXPECT_EQ(rearm[0].at("reason"), "arm");
    EXPECT_EQ(rearm[0].at("ok"), "1");
    // There was no graph before this one, which the record spells as none.
    EXPECT_EQ(rearm[0].at("beforeType"), "none");

    const fs::path clip = recorder->start(false);
    // The refused start must leave the running clip alone, so that clip is still the one being
    // recorded.
    EXPECT_EQ(kindOf([&] { recorder->start(false); }), Kind::alreadyRecording);
    EXPECT_TRUE(recorder->isRecording(clip));
    recorder->stop();
    EXPECT_FALSE(recorder->isRecording(clip));
    EXPECT_EQ(recorder->stop(), 0) << "a second stop has no clip";

    recorder->disarm();
    EXPECT_EQ(audio.liveEngines(), 0);
    EXPECT_EQ(audio.defaultInputObservers(), 0);
    EXPECT_EQ(kindOf([&] { recorder->start(false); }), Kind::disarmed);
}

TEST_F(DictationRecorderTest, AClipIsAPrivateFloatWavOfItsLiveAudioAndAWarmPressBeginsWithPreRoll) {
    recorder->arm();
    const fs::path first = recorder->start(false);
    EXPECT_TRUE(recorder->lastClipWasCold());
    EXPECT_EQ(events.count("dictationEngineColdStart"), 1u);
    EXPECT_EQ(first.parent_path(), folder.path);
    EXPECT_TRUE(DictationClipFiles::isClipFileName(first.filename().string()));
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // Only the user who owns the file may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    deliver(0.25f);
    // The clip holds 512 frames, about 11 ms, yet its length is 2 s, because stop measures time
    // and not audio. Two seconds without a buffer is still below the 2.5 s after which an engine
    // counts as silent.
    scheduler.advance(2s);
    EXPECT_NEAR(recorder->stop(), 2.0, 1e-9) << "the wall-clock length";
    const auto reader = openAudioFile(first);
    EXPECT_EQ(reader->fileFormat().formatFlags & AudioStreamDescription::kFlagIsFloat,
              AudioStreamDescription::kFlagIsFloat);
    EXPECT_EQ(reader->fileFormat().bitsPerChannel, 32u);
    EXPECT_EQ(reader->fileFormat().channelsPerFrame, 1u);
    EXPECT_EQ(reader->fileFormat().sampleRate, 48000);
    EXPECT_EQ(samples(first), std::vector<float>(512, 0.25f));

    // Heard between clips, inside the keep-alive window.
    deliver(0.5f);
    deliver(0.75f);
    // Half of the 1 s window has passed, so the engine still runs and both buffers, 1024 frames,
    // are held for the next press.
    scheduler.advance(500ms);
    const fs::path second = recorder->start(false);
    EXPECT_FALSE(recorder->lastClipWasCold());
    EXPECT_EQ(events.count("dictationEngineColdStart"), 1u) << "a warm press starts nothing";
    deliver(1.0f, 4);
    recorder->stop();
    // The pre-roll comes first in order of arrival, then the live audio: 512 + 512 + 4 samples.
    // Nothing of the first clip's 0.25 may appear again.
    std::vector<float> expected(512, 0.5f);
    expected.insert(expected.end(), 512, 0.75f);
    expected.insert(expected.end(), 4, 1.0f);
    EXPECT_EQ(samples(second), expected);
}

TEST_F(DictationRecorderTest,
       PreRollKeepsHalfASecondAtEveryRateTheNewestBufferAlwaysAndNothingAcrossALayoutChange) {
    struct Case {
        double rate;
        std::uint32_t channels;
        std::uint32_t frames;
        int buffers;
        // Frames expected in the clip. No live audio is delivered to it, so all of them come from
        // the pre-roll.
        std::uint32_t held;
    };
    const Case cases[] = {
        {48000, 1, 512, 200, 23552}, // 46 buffers: 47 would pass 24000
        {44100, 2, 512, 200, 22016}, // 43 buffers of 22050
        {16000, 1, 4096, 10, 4096},  // one 4096 buffer; two would pass 8000
        {48000, 1, 48000, 3, 48000}, // one second alone stays
    };
    for (const Case& c : cases) {
        audio.input.snapshot.hwRate = c.rate;
        audio.input.snapshot.deviceRate = c.rate;
        audio.input.snapshot.hwChannels = c.channels;
        make();
        recorder->arm();
        // This short clip opens the microphone and leaves it running, because an engine that is
        // only armed hears nothing to hold.
        recorder->start(false);
        recorder->stop();
        // No mock time passes here, so the idle stop cannot fire, although 200 buffers of 512
        // frames stand for about 2 s of audio at 48 kHz.
        for (int i = 0; i < c.buffers; ++i)
            deliver(float(i), c.frames);
        const fs::path clip = recorder->start(false);
        recorder->stop();
        const auto got = samples(clip);
        EXPECT_EQ(got.size(), c.held) << c.rate;
        if (!got.empty()) {
            // The rig fills each channel with the value plus the channel's number. The last stereo
            // buffer thus holds 199 and 200, and its mean is 199.5.
            EXPECT_EQ(got.back(), float(c.buffers - 1) + float(c.channels - 1) / 2.0f) << "the newest, mixed";
        }
        recorder->disarm();
    }

    // A buffer of another layout empties the pre-roll; at the press it is not the clip's layout either.
    audio.input.snapshot = ScriptedDictationAudio::Input{}.snapshot;
    make();
    recorder->arm();
    recorder->start(false);
    recorder->stop();
    deliver(0.5f);
    engine().deliver(buffer(44100, 1, 256, 0.9f));
    // The 44100 Hz buffer pushed out the 512 held frames and does not fit a 48000 Hz clip itself,
    // so the file is made but holds no samples.
    const fs::path clip = recorder->start(false);
    recorder->stop();
    EXPECT_TRUE(samples(clip).empty());
}

TEST_F(DictationRecorderTest, BuffersOfEveryLayoutAreMixedToTheirChannelMean) {
    auto interleaved = *PcmBuffer::make(AudioStreamDescription::float32(48000, 2, true), 3);
    interleaved.setFrameLength(3);
    float* lr = interleaved.floatChannel(0);
    // Left and right alternate, so the three frames average to 0.3, -0.5 and 0.5.
    const float values[] = {0.2f, 0.4f, -1.0f, 0.0f, 0.5f, 0.5f};
    std::copy(std::begin(values), std::end(values), lr);
    auto shorts = *PcmBuffer::make(AudioStreamDescription::int16(48000, 2, true), 2);
    shorts.setFrameLength(2);
    // Full scale is 32768: the first frame is 0.5 and -0.5, which cancel, and the second is 0.25
    // on both sides.
    const std::int16_t pcm[] = {16384, -16384, 8192, 8192};
    std::copy(std::begin(pcm), std::end(pcm), shorts.int16Channel(0));
    auto ints = *PcmBuffer::make(AudioStreamDescription::int32(48000, 2, true), 2);
    ints.setFrameLength(2);
    // Full scale is 2 to the 31st, so 1 << 30 is 0.5 and 1 << 29 is 0.25, the same means as for
    // int16.
    const std::int32_t pcm32[] = {1 << 30, -(1 << 30), 1 << 29, 1 << 29};
    std::copy(std::begin(pcm32), std::end(pcm32), ints.int32Channel(0));
    auto planarInts = *PcmBuffer::make(AudioStreamDescription::int32(48000, 2, false), 1);
    planarInts.setFrameLength(1);
    // The lowest value is exactly -1.0. With 0.5 in the other channel the mean is -0.25.
    planarInts.int32Channel(0)[0] = INT32_MIN;
    planarInts.int32Channel(1)[0] = 1 << 30;
    const PcmBuffer planar = buffer(48000, 3, 2, 0.0f); // channels 0, 1, 2

    struct Case {
        const char* name;
        // Held by reference, so the buffers above must outlive the table.
        const PcmBuffer& in;
        std::vector<float> mono;
    };
    const Case cases[] = {
        {"interleaved float", interleaved, {0.3f, -0.5f, 0.5f}},
        {"interleaved int16", shorts, {0.0f, 0.25f}},
        {"interleaved int32", ints, {0.0f, 0.25f}},
        {"planar int32, full scale", planarInts, {-0.25f}},
        {"planar float, three channels", planar, {1.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        const auto mono = DictationAudioMix::mono(c.in);
        ASSERT_TRUE(mono) << c.name;
        EXPECT_EQ(mono->format(), AudioStreamDescription::float32(48000, 1)) << c.name;
        const std::vector<float> got(mono->floatChannel(0), mono->floatChannel(0) + mono->frameLength());
        ASSERT_EQ(got.size(), c.mono.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_FLOAT_EQ(got[i], c.mono[i]) << c.name << " frame " << i;
    }
    // The rate is kept, and the result is mono float whatever the sample type was.
    EXPECT_EQ(DictationAudioMix::monoFormat(AudioStreamDescription::float32(44100, 1)),
              AudioStreamDescription::float32(44100, 1));
    EXPECT_EQ(DictationAudioMix::monoFormat(AudioStreamDescription::int16(44100, 1)),
              AudioStreamDescription::float32(44100, 1));
    // Unlike mono, deepCopy keeps the format. Interleaved samples all lie behind channel 0, so 2
    // frames of 2 channels are read as 4 values.
    const auto copy = DictationAudioMix::deepCopy(shorts);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->format(), shorts.format());
    EXPECT_EQ(std::vector<std::int16_t>(copy->int16Channel(0), copy->int16Channel(0) + 4),
              std::vector<std::int16_t>(std::begin(pcm), std::end(pcm)));
    const auto wideCopy = DictationAudioMix::deepCopy(planarInts);
    ASSERT_TRUE(wideCopy);
    // In a planar buffer each channel has its own memory, so both have to be checked.
    EXPECT_EQ(wideCopy->int32Channel(0)[0], INT32_MIN);
    EXPECT_EQ(wideCopy->int32Channel(1)[0], 1 << 30);

    // Through the recorder: an int16 stereo microphone records its mean.
    audio.input.snapshot.hwChannels = 2;
    audio.input.tapFormat = AudioStreamDescription::int16(48000, 2, true);
    make();
    recorder->arm();
    const fs::path clip = recorder->start(false);
    engine().deliver(shorts);
    recorder->stop();
    EXPECT_EQ(samples(clip), (std::vector<float>{0.0f, 0.25f}));

    // And a 32-bit integer one.
    audio.input.tapFormat = AudioStreamDescription::int32(48000, 2, true);
    make();
    recorder->arm();
    const fs::path wide = recorder->start(false);
    engine().deliver(ints);
    recorder->stop();
    EXPECT_EQ(samples(wide), (std::vector<float>{0.0f, 0.25f}));
}

// Each attempt makes a new file. If the graph changed meanwhile, the file is deleted and the start
// waits 120 ms before it tries again, with three attempts at most.
TEST_F(DictationRecorderTest, AStartInterruptedByConfigurationChangesRetriesWithNewFilesUpToThreeTimes) {
    for (int interruptions : {1, 2, 3}) {
        make();
        recorder->arm();
        int fired = 0;
        hooked.created.clear();
        hooked.beforeCreate = [&] {
            // Once the wanted number of interruptions has happened, the remaining attempts go
            // through undisturbed.
            if (fired == interruptions)
                return;
            ++fired;
            // Another device each time, so the running engine no longer fits.
            audio.input.snapshot.targetDevice += 1;
            // The engine keeps running through this change, so it is the other target device that
            // makes it unfit.
            engine().configurationChanged(/*stops=*/false);
            scheduler.runUntilIdle();
        };
        pauses.clear();
        if (interruptions < 3) {
            const fs::path clip = recorder->start(false);
            // One interruption costs one extra file: 2 files for one, 3 for two.
            EXPECT_EQ(hooked.created.size(), std::size_t(interruptions + 1));
            EXPECT_EQ(clipsOnDisk(), std::vector<fs::path>{clip}) << "only the last file remains";
            EXPECT_EQ(clip, hooked.created.back());
            recorder->stop();
            // Clears the folder, because the next round expects to find just its own clip there.
            fs::remove(clip);
        } else {
            try {
                recorder->start(false);
                ADD_FAILURE() << "started";
            } catch (const DictationError& e) {
                EXPECT_EQ(e.kind(), Kind::engineStartFailed);
                EXPECT_EQ(e.errorDescription(), "микрофон не запустился (код -1)");
            }
            EXPECT_EQ(hooked.created.size(), 3u);
            EXPECT_TRUE(clipsOnDisk().empty());
            EXPECT_FALSE(recorder->isRecording());
        }
        // There are pauses between attempts but none after the last: 1, 2 and again 2 for one, two
        // and three interruptions.
        EXPECT_EQ(pauses, std::vector<Duration>(std::size_t(std::min(interruptions, 2)), 120ms));
        hooked.beforeCreate = nullptr;
        recorder->disarm();
    }
    // The counts add up over the three rounds, and the interruption that ends the last start is
    // logged too.
    EXPECT_EQ(events.count("dictationStartInterrupted"), 1u + 2u + 3u);

    // The same change with an engine that still fits is accepted at once.
    make();
    recorder->arm();
    recorder->start(false);
    recorder->stop();
    hooked.beforeCreate = [&] {
        hooked.beforeCreate = nullptr;
        engine().configurationChanged(false);
        scheduler.runUntilIdle();
    };
    recorder->start(false);
    // The warm engine runs on an unchanged device, so the start goes on with it and logs the
    // change under a name of its own.
    EXPECT_EQ(events.count("dictationStartInterruptedAccepted"), 1u);
}

TEST_F(DictationRecorderTest, ADisarmDuringAStartDeletesTheNewFileAndAnswersDisarmed) {
    recorder->arm();
    // The hook runs just before the file is made, so the file still comes into being after the
    // disarm and has to be deleted.
    hooked.beforeCreate = [&] { recorder->disarm(); };
    EXPECT_EQ(kindOf([&] { recorder->start(false); }), Kind::disarmed);
    // One file means that the start did not try again, unlike after a configuration change.
    EXPECT_EQ(hooked.created.size(), 1u);
    EXPECT_TRUE(clipsOnDisk().empty());
    EXPECT_FALSE(recorder->isArmed());
    EXPECT_EQ(audio.liveEngines(), 0);
}

TEST_F(DictationRecorderTest, TheLengthLimitAsksOnceAndASilentEngineIsHandledOnce) {
    // The arguments are the length limit and the allowed quiet, in seconds. A short value of
    // either makes the timer faster: a limit of 1 s gives 0.25 s, and a quiet time of 0.05 s gives
    // 0.02 s.
    EXPECT_EQ(DictationRecorder::clipTimerInterval(300, 2.5), 0.5);
    EXPECT_EQ(DictationRecorder::clipTimerInterval(1, 2.5), 0.25);
    EXPECT_EQ(DictationRecorder::clipTimerInterval(300, 0.05), 0.02);

    recorder->arm();
    // Keeps the clip open when the device-change callback comes, so that a repeated call within
    // the same clip would be noticed.
    stopOnDeviceChange = false;
    recorder->start(false);
    // Buffers keep coming for 300 s: no dead engine.
    for (int i = 0; i < 600; ++i) {
        deliver(0.1f);
        scheduler.advance(500ms);
    }
    scheduler.runUntilIdle();
    EXPECT_EQ(autoStops, 0) << "exactly at the limit it does not fire";
    // The timer ticks every 0.5 s and the limit must be exceeded, so the tick at 300.5 s is the
    // first to ask for a stop.
    scheduler.advance(500ms);
    deliver(0.1f);
    EXPECT_EQ(autoStops, 1);
    for (int i = 0; i < 20; ++i) {
        deliver(0.1f);
        scheduler.advance(500ms);
    }
    EXPECT_EQ(autoStops, 1) << "once per clip";
    EXPECT_EQ(deviceChanges, 0);

    // Now the engine falls silent (the last buffer came 0.5 s ago).
    scheduler.advance(2000ms);
    EXPECT_EQ(deviceChanges, 0) << "2.5 s of quiet is still allowed";
    // The quiet must be longer than 2.5 s, and the next tick comes at 3 s, which is the value
    // logged.
    scheduler.advance(500ms);
    EXPECT_EQ(deviceChanges, 1);
    const auto noBuffers = events.contexts("dictationNoBuffers");
    ASSERT_EQ(noBuffers.size(), 1u);
    EXPECT_EQ(noBuffers[0].at("quietSec"), "3");
    scheduler.advance(10s);
    EXPECT_EQ(deviceChanges, 1) << "once per clip";
    EXPECT_EQ(autoStops, 1);
}

TEST_F(DictationRecorderTest, AnEngineSilentFromTheStartIsRebuiltOnceWhenTheOwnerStops) {
    recorder->arm();
    recorder->start(false);
    const int made = audio.made;
    // With no buffer at all the quiet is counted from the start of the clip, so the report again
    // comes on the tick at 3 s.
    scheduler.advance(2500ms);
    EXPECT_EQ(deviceChanges, 0);
    scheduler.advance(500ms);
    EXPECT_EQ(deviceChanges, 1);
    EXPECT_FALSE(recorder->isRecording()) << "the owner stopped it";
    EXPECT_EQ(audio.made, made + 1) << "rebuilt in the same pass";
    EXPECT_EQ(reArmed, std::vector<bool>{true});
    const auto change = events.contexts("dictationConfigChange");
    ASSERT_EQ(change.size(), 1u);
    // No notification came from the engine. The event has forced set because silence alone causes
    // the rebuild, even though the input still fits.
    EXPECT_EQ(change[0], (VelLog::Context{{"recording", "1"}, {"forced", "1"}}));
}

TEST_F(DictationRecorderTest, AFailingWriteClosesTheClipReadableAndTellsTheOwnerOnce) {
    recorder->arm();
    const fs::path clip = recorder->start(false);
    deliver(0.5f);
    deliver(0.5f);
    // Two buffers are already in the file. The first write that fails closes it, so later buffers
    // are not written.
    faults.failAlways(sim::FaultInjectingExtAudioFileService::Call::write, AudioStatus::diskFull);
    deliver(0.5f);
    deliver(0.5f);
    scheduler.advance(2s);
    // Writes would succeed again, but the clip must not resume: the audio would have a gap, and
    // the file is closed.
    faults.failAlways(sim::FaultInjectingExtAudioFileService::Call::write, AudioStatus::noErr);
    deliver(0.5f);
    EXPECT_EQ(writeFailures, 1);
    EXPECT_TRUE(recorder->isRecording()) << "the owner stops the clip";
    // The length still follows the clock up to the stop, although the file ended earlier.
    EXPECT_NEAR(recorder->stop(), 2.0, 1e-9);
    EXPECT_EQ(samples(clip).size(), 1024u) << "what was written stays readable";
    const auto failed = events.contexts("dictationClipWriteFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("errorCode"), "-34");
}

TEST_F(DictationRecorderTest, EngineStartFailuresRebuildOnceThenGiveUpAndBlockedOrMissingInputsAreRefused) {
    recorder->arm();
    // One refused engine start: the recorder rebuilds the graph and the second try succeeds, so
    // the caller sees a normal clip.
    audio.failStarts = 1;
    const fs::path clip = recorder->start(false);
    EXPECT_EQ(events.contexts("dictationRearm").back().at("reason"), "startFailed");
    recorder->stop();
    recorder->disarm();
    // Removed so that the later check for an empty folder sees only what the failed start left.
    fs::remove(clip);

    recorder->arm();
    // The rebuilt engine fails as well, so the start gives up, drops the graph and passes the
    // audio error code on in its message.
    audio.failStarts = 2;
    try {
        recorder->start(false);
        ADD_FAILURE() << "started";
    } catch (const DictationError& e) {
        EXPECT_EQ(e.errorDescription(), "микрофон не запустился (код -10851)");
    }
    EXPECT_EQ(audio.liveEngines(), 0) << "torn down";
    const auto failures = events.contexts("dictationEngineStartFailed");
    // One record from the first start and two from this one, so entries 1 and 2 are the attempts
    // of the failed press.
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[1].at("attempt"), "1");
    EXPECT_EQ(failures[2].at("attempt"), "2");
    EXPECT_TRUE(clipsOnDisk().empty());

    audio.blocked = true;
    EXPECT_EQ(kindOf([&] { recorder->start(false); }), Kind::microphoneDenied);
    audio.blocked = false;
    audio.input.snapshot.targetDevice = kAudioObjectUnknown;
    EXPECT_EQ(kindOf([&] { recorder->start(false); }), Kind::noInputDevice);
    // Refused presses do not disarm the recorder, so the next press can succeed as soon as the
    // input is back.
    EXPECT_TRUE(recorder->isArmed());

    // Input back, but the clip file cannot be made: the file error itself.
    audio.input.snapshot = ScriptedDictationAudio::Input{}.snapshot;
    faults.failNext(sim::FaultInjectingExtAudioFileService::Call::create, {AudioStatus::permissionDenied});
    try {
        recorder->start(false);
        ADD_FAILURE() << "started";
    } catch (const DictationError&) {
        ADD_FAILURE() << "a dictation error";
    } catch (const Error& e) {
        // The caller gets the file service's own code, and not a dictation error that would blame
        // the microphone.
        EXPECT_EQ(e.code(), AudioStatus::permissionDenied);
    }
    EXPECT_EQ(events.count("dictationClipFileFailed"), 1u);
    // The failed start left the engine to its keep-alive window and no clip timer behind.
    EXPECT_EQ(scheduler.pendingTimers(), 1u) << "the idle stop";
    // The fault was set for one call only, so the next press must work without arming again.
    recorder->start(false);
}

} // namespace
} // namespace velnor::testing
