/*
 * Checks that a microphone track and an optional system track are merged into a two-channel AAC
 * file, microphone left and system right. The tests write tracks with known tones into a temporary
 * folder, run the merger, decode the result and measure the level at a tone's own frequency on
 * either channel. Bad inputs are checked for the kind and text of the failure and for leaving the
 * input files in place. The rate conversion is also called directly, on vectors small enough to
 * work out by hand.
 */
#include "Platform/Audio/AudioFileOutput.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/AudioTestSupport.hpp"
#include "Services/Processing/AudioMerger.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace audiotest;

// A 16-bit track of `seconds` at `rate`; channel c of frame i holds sample(c, i).
void writeTrack(const fs::path& file, double rate, std::uint32_t channels, double seconds,
                const std::function<float(std::uint32_t, std::int64_t)>& sample) {
    // The track is written in pieces of at most 8192 frames: 0.2 s at 48 kHz is 9600 frames, so
    // 8192 and then 1408. With zero seconds the loop never runs, which leaves a track without
    // frames and never calls `sample`.
    auto output = createAudioFile(file, AudioFileSettings::pcm16(rate, channels));
    // Rounded, not truncated, so that a product landing just under a whole number does not lose a
    // frame.
    const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
    constexpr std::uint32_t piece = 8192;
    auto buffer = PcmBuffer::make(AudioStreamDescription::float32(rate, channels), piece);
    for (std::int64_t start = 0; start < frames; start += piece) {
        const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(piece, frames - start));
        // The sample function gets the frame's index in the whole track, not in the piece, so a
        // tone runs on without a jump where two pieces meet.
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::uint32_t i = 0; i < count; ++i)
                buffer->floatChannel(c)[i] = sample(c, start + i);
        // The last piece may be shorter than the buffer; the length keeps old samples behind it
        // out of the file.
        buffer->setFrameLength(count);
        output->write(*buffer);
    }
    output->close();
}

void writeTone(const fs::path& file, double rate, double seconds, double hz) {
    writeTrack(file, rate, 1, seconds, [&](std::uint32_t, std::int64_t i) { return sine(i, hz, rate); });
}

// The samples between two times in seconds, the end not included: 0.1 to 0.9 s at 44.1 kHz gives
// indices 4410 to 39689. Only the end is limited to what exists, so `from` must lie inside the
// samples.
std::vector<float> slice(const std::vector<float>& samples, double rate, double from, double to) {
    const auto begin = static_cast<std::size_t>(from * rate);
    const auto end = std::min(samples.size(), static_cast<std::size_t>(to * rate));
    return {samples.begin() + static_cast<std::ptrdiff_t>(begin),
            samples.begin() + static_cast<std::ptrdiff_t>(end)};
}

// The amplitude of the component at `hz` (a single-bin Fourier transform).
double toneAmplitude(const std::vector<float>& samples, double hz, double rate) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2 * std::numbers::pi * hz * double(i) / rate;
        re += samples[i] * std::cos(phase);
        im -= samples[i] * std::sin(phase);
    }
    // A sine of amplitude 0.5 over n samples sums to about 0.25 n, so doubling and dividing by n
    // gives 0.5 back. The hypotenuse drops the phase, so a shift in time does not change the
    // result. The samples must not be empty, as their count is the divisor.
    return 2 * std::hypot(re, im) / double(samples.size());
}

class AudioMergerTest : public ::testing::Test {
protected:
    TempFolder folder;
    const fs::path mic = folder / "recording_20261215_120000_mic.caf";
    const fs::path system = folder / "recording_20261215_120000_system.caf";
    const fs::path merged = folder / "recording_20261215_120000_merged.m4a";
    CaptureLogSink log;
    AudioMerger merger{SystemLog("com.velnor.app", "AudioMerger", &log)};
};

TEST_F(AudioMergerTest, TracksOfDifferentRatesAndLengthsMixIntoTwoChannelsAtTheHigherRate) {
    writeTone(mic, 48000, 2.5, 440);
    writeTone(system, 44100, 3.0, 1000);
    merger.merge(mic, system, merged);

    EXPECT_EQ(probe(merged, "codec_name"), "aac");
    EXPECT_EQ(probe(merged, "sample_rate"), "48000");
    EXPECT_EQ(probe(merged, "channels"), "2");
    // The longer track sets the length: 3.0 s, not the microphone's 2.5 s.
    EXPECT_NEAR(std::stod(probe(merged, "duration")), 3.0, 0.03);
    // 3 s at 48 kHz is two blocks, the second one shorter.
    EXPECT_EQ(openAudioFile(merged)->length(), 144000);

    const auto channels = readAll(merged);
    ASSERT_EQ(channels.size(), 2u);
    // Both windows keep clear of the start and of the end of their own track, 2.5 s and 3.0 s, so
    // that edges do not blur the levels.
    const auto leftSpeech = slice(channels[0], 48000, 0.2, 2.3);
    const auto rightSpeech = slice(channels[1], 48000, 0.2, 2.8);
    // Each tone at its level on its own channel, and nothing of it on the other one. (At 64 kbit/s the
    // encoder adds some noise, so levels are measured at the tones' own frequencies.)
    EXPECT_NEAR(toneAmplitude(leftSpeech, 440, 48000), 0.5, 0.05);
    // This also proves the conversion from 44.1 to 48 kHz: samples copied unchanged would play the
    // tone at about 1088 Hz and leave little at 1000 Hz.
    EXPECT_NEAR(toneAmplitude(rightSpeech, 1000, 48000), 0.5, 0.05);
    EXPECT_LT(toneAmplitude(leftSpeech, 1000, 48000), 0.02);
    EXPECT_LT(toneAmplitude(rightSpeech, 440, 48000), 0.02);
    EXPECT_NEAR(toneFrequency(leftSpeech, 48000), 440, 2);
    // The microphone track ends first: its channel falls silent, the system one goes on.
    EXPECT_LT(rms(slice(channels[0], 48000, 2.6, 2.95)), 0.01);
    EXPECT_TRUE(
        log.contains("merged → recording_20261215_120000_merged.m4a (144000 frames @ 48000 Hz, streamed)"));
}

TEST_F(AudioMergerTest, WithoutASystemTrackTheRightChannelIsSilent) {
    writeTone(mic, 44100, 1.0, 440);
    merger.merge(mic, std::nullopt, merged);
    // With one track there is no other rate to compare, so the output keeps the microphone's 44.1
    // kHz.
    EXPECT_EQ(probe(merged, "sample_rate"), "44100");
    const auto channels = readAll(merged);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].size(), 44100u);
    EXPECT_NEAR(toneAmplitude(slice(channels[0], 44100, 0.1, 0.9), 440, 44100), 0.5, 0.05);
    EXPECT_LT(rms(channels[1]), 0.001);
}

TEST_F(AudioMergerTest, AMultiChannelTrackIsAveragedToMono) {
    // Opposite channels cancel out when averaged; taking one channel would keep the tone.
    writeTrack(mic, 16000.0, 2, 1.0, [](std::uint32_t c, std::int64_t i) {
        // The two channels are each other's negative, so their average is zero in every frame.
        return (c == 0 ? 1.0f : -1.0f) * sine(i, 440, 16000.0);
    });
    // Three equal channels average to the same tone at 0.5; a sum without the division would come
    // out three times as loud.
    writeTrack(system, 16000.0, 3, 1.0, [](std::uint32_t, std::int64_t i) { return sine(i, 300, 16000.0); });
    merger.merge(mic, system, merged);
    const auto channels = readAll(merged);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_LT(rms(channels[0]), 0.01);
    EXPECT_NEAR(toneAmplitude(slice(channels[1], 16000, 0.1, 0.9), 300, 16000), 0.5, 0.05);
}

TEST_F(AudioMergerTest, FailuresSayWhatFailedAndDeleteNothing) {
    const fs::path empty = folder / "empty_mic.caf";
    const fs::path emptySystem = folder / "empty_system.caf";
    // The empty sample function is never called, because a track of zero seconds has no frames to
    // fill.
    writeTrack(empty, 48000, 1, 0, {});
    writeTrack(emptySystem, 44100, 1, 0, {});
    writeTone(mic, 48000, 0.2, 440);
    // The file exists but holds plain text, so it is the opening that fails and not the search for
    // it.
    put(system, "not audio at all");

    struct Case {
        const char* name;
        fs::path mic;
        std::optional<fs::path> system;
        fs::path output;
        AudioMerger::Failure::Kind kind;
        std::string textStart;
    };
    // In the second case the microphone track is good, so the failure can only come from the
    // system track. The last case has a good input and an output path whose folder does not exist.
    for (const Case& c : {
             Case{"both tracks empty", empty, emptySystem, merged, AudioMerger::Failure::Kind::renderFailed,
                  "Сведение дорожек: ошибка обработки звука — обе дорожки пусты"},
             Case{"unreadable system track", mic, system, merged,
                  AudioMerger::Failure::Kind::failedToOpenInput,
                  "Не удалось открыть recording_20261215_120000_system.caf: "},
             Case{"missing microphone track", folder / "gone_mic.caf", std::nullopt, merged,
                  AudioMerger::Failure::Kind::failedToOpenInput, "Не удалось открыть gone_mic.caf: "},
             Case{"output folder missing", mic, std::nullopt, folder / "no" / "such_merged.m4a",
                  AudioMerger::Failure::Kind::outputFileCreationFailed,
                  "Сведение дорожек: не удалось создать итоговый файл — "},
         }) {
        try {
            merger.merge(c.mic, c.system, c.output);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const AudioMerger::Failure& failure) {
            EXPECT_EQ(failure.kind(), c.kind) << c.name;
            // Only the start is compared, since in three of the cases more text follows the colon
            // or dash.
            EXPECT_TRUE(failure.description().starts_with(c.textStart))
                << c.name << ": " << failure.description();
        }
        EXPECT_FALSE(fs::exists(c.output)) << c.name << ": no output before the inputs are known good";
    }
    // The empty pair is merged again to look at the full text and the cause. That the call throws
    // at all is already checked by the first case above.
    try {
        merger.merge(empty, emptySystem, merged);
    } catch (const AudioMerger::Failure& failure) {
        EXPECT_EQ(failure.description(), "Сведение дорожек: ошибка обработки звука — обе дорожки пусты");
        // The cause is kept as an exception pointer; throwing it again is how its domain and code
        // can be read.
        const Error underlying = caught([&] { std::rethrow_exception(failure.underlying()); });
        EXPECT_EQ(underlying.domain(), "AudioMerger");
        EXPECT_EQ(underlying.code(), -2);
    }
    for (const fs::path& input : {empty, emptySystem, mic, system})
        EXPECT_TRUE(fs::exists(input)) << input;
    EXPECT_EQ(readFile(system), "not audio at all");
}

TEST(AudioMergerResample, EachChunkIsInterpolatedOnItsOwn) {
    struct Case {
        const char* name;
        std::vector<float> input;
        double from;
        double to;
        std::vector<float> expected;
    };
    // The output count is the input count times `to / from`, and positions step by `from / to`.
    // From 2 to 4 the positions are 0, 0.5 up to 3.5, and 3.5 has no right neighbour, so the last
    // sample 3 is repeated. From 4 to 2 they are 0, 2 and 4. One sample from 48000 to 8000 gives a
    // sixth of a sample, so none.
    for (const Case& c : {
             Case{"up: last positions repeat the last sample",
                  {0, 1, 2, 3},
                  2,
                  4,
                  {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}},
             Case{"down", {0, 1, 2, 3, 4, 5}, 4, 2, {0, 2, 4}},
             Case{"rates under 0.5 Hz apart", {0.25f, -1}, 48000, 48000.4, {0.25f, -1}},
             Case{"no source rate", {1, 2}, 0, 48000, {}},
             Case{"nothing to resample", {}, 44100, 48000, {}},
             Case{"too short to give a sample", {1}, 48000, 8000, {}},
         }) {
        // Filled beforehand to show that old contents are replaced, also when the result is empty.
        std::vector<float> output{9, 9};
        AudioMerger::resample(c.input, c.from, c.to, output);
        EXPECT_EQ(output, c.expected) << c.name;
    }
    // A full system chunk at 44.1 kHz fills exactly one 48 kHz block.
    std::vector<float> chunk(88200, 0.5f), output;
    // 88200 × 48000 / 44100 = 96000 frames.
    AudioMerger::resample(chunk, 44100, 48000, output);
    EXPECT_EQ(output.size(), std::size_t(AudioMerger::blockFrames));
}

} // namespace
} // namespace velnor
