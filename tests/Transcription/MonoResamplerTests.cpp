/*
 * Checks that audio files come out of the resampler as 16 kHz mono blocks with their duration
 * kept, and that recognised segments carry times in the file's own seconds. The tests write WAV
 * files from synthetic signals, open them and pull blocks until an empty optional marks the end.
 * The last test sends a 48 kHz stereo file through the whole transcriber with the real speech
 * engine.
 */
#include "Platform/Audio/AudioStatus.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/SerialQueue.hpp"
#include "Transcription/GigaAMTranscriber.hpp"
#include "Transcription/MonoResampler.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"
#include "Transcription/SpeechTestSupport.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace velnor {
namespace {

using namespace speechtest;

// Interleaves a mono signal into `channels` channels at `sampleRate` (by repeating or dropping samples
// of a 16 kHz signal at whole-number ratios).
Samples spread(const Samples& mono16k, int sampleRate, int channels) {
    // Integer division, so sampleRate has to be a multiple of 16000: 48000 gives 3, while 44100
    // would be cut to 2 and the signal would play at the wrong speed.
    const int factor = sampleRate / rate;
    Samples out;
    // Two seconds at 48 kHz stereo: 32,000 samples * 3 * 2 = 192,000.
    out.reserve(mono16k.size() * static_cast<std::size_t>(factor * channels));
    for (float sample : mono16k)
        for (int r = 0; r < factor; ++r)
            for (int c = 0; c < channels; ++c)
                out.push_back(sample);
    return out;
}

TEST(MonoResampler, StreamsAWholeFileInBlocksAndThenEnds) {
    TempFolder temp;
    const Samples signal = joined({lowVoice(1.0), silence(0.7)}); // 27,200 frames
    writeWav(temp / "mono.wav", signal, rate, 1);
    auto resampler = MonoResampler::open(temp / "mono.wav", 10000);
    EXPECT_DOUBLE_EQ(resampler->durationSeconds(), 1.7);
    std::vector<std::size_t> sizes;
    Samples all;
    while (auto block = resampler->nextBlock()) {
        sizes.push_back(block->size());
        all.insert(all.end(), block->begin(), block->end());
    }
    // Blocks are full until the last, which holds the rest: 27,200 - 20,000 = 7,200 frames.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10000, 10000, 7200}));
    // Exact equality is possible because the file is already 16 kHz mono float, so the samples
    // must pass through unchanged.
    EXPECT_EQ(all, signal);
    // Asking again after the end must give the end again, not an error or a repeated block.
    EXPECT_FALSE(resampler->nextBlock());
}

TEST(MonoResampler, ConvertsRateAndChannelsKeepingTheDuration) {
    TempFolder temp;
    writeWav(temp / "stereo48k.wav", spread(lowVoice(2), 48000, 2), 48000, 2);
    auto resampler = MonoResampler::open(temp / "stereo48k.wav", GigaAMTranscriber::blockFrames);
    EXPECT_DOUBLE_EQ(resampler->durationSeconds(), 2.0);
    std::size_t frames = 0;
    while (auto block = resampler->nextBlock())
        frames += block->size();
    // Rate conversion may gain or lose a few frames at the edges, so 64 frames (4 ms) either way
    // of 32,000 are allowed.
    EXPECT_NEAR(static_cast<double>(frames), 2.0 * rate, 64);
}

TEST(MonoResampler, AFileTheReaderRefusesFailsWithTheReadersError) {
    TempFolder temp;
    // The name ends in .wav but the content is plain text, so the refusal has to come from the
    // content.
    atomicReplace(temp / "notes.wav", "these are not samples", 0644);
    try {
        MonoResampler::open(temp / "notes.wav", 1000);
        // Reached only if open returns without throwing.
        ADD_FAILURE() << "opened";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), ErrorDomain::osStatus);
        EXPECT_EQ(error.code(), AudioStatus::unsupportedFileType);
    }
    EXPECT_THROW(MonoResampler::open(temp / "missing.wav", 1000), Error);
}

TEST(MonoResampler, TimesOfAStereo48kFileAreInItsOwnSeconds) {
    TempFolder temp;
    // Timeline in seconds: silence 0 to 1, low voice 1 to 3, silence 3 to 4.5, bright voice 4.5 to
    // 6.5, silence to 7.5.
    const Samples voices = joined({silence(1), lowVoice(2), silence(1.5), brightVoice(2), silence(1)});
    writeWav(temp / "meeting.wav", spread(voices, 48000, 2), 48000, 2);
    // Declared before the transcriber that is given it, so it is destroyed after it.
    ConcurrentQueue queue(std::string(GigaAMTranscriber::queueLabel), Priority::userInitiated);
    GigaAMTranscriber::Options options;
    options.modelDirectoryProvider = [] { return std::optional<fs::path>(syntheticModel()); };
    options.engine = std::make_shared<SherpaOnnxEngine>();
    GigaAMTranscriber transcriber(std::move(options), queue, SystemClock::instance());
    const auto segments =
        syncWait(transcriber.transcribe(temp / "meeting.wav", std::nullopt), std::chrono::seconds(120));
    // Stops the test here on a wrong count, since the lines below index both segments.
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, "привет");
    // Counting 48 kHz frames as 16 kHz ones would put this start at 3.0 and the second at 13.5,
    // far outside the tolerance.
    EXPECT_NEAR(segments[0].startTime, 1.0, 0.35);
    EXPECT_EQ(segments[1].text, "пока");
    EXPECT_NEAR(segments[1].startTime, 4.5, 0.35);
}

} // namespace
} // namespace velnor
