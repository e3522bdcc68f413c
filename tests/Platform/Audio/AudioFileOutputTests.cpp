/*
 * Writes WAV and AAC files through createAudioFile, then checks them both with ffprobe or sox and
 * with the project's own reader, so that a mistake shared by writer and reader does not go
 * unnoticed. A file takes buffers in its processing format, counts their frames in length(), and
 * is closed before it is examined. The last test covers settings and buffers that must be refused
 * with a particular status.
 */
#include "AudioTestSupport.hpp"
#include "Platform/Audio/AudioAsset.hpp"
#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/AudioFileOutput.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using ASD = AudioStreamDescription;
using namespace audiotest;

class AudioFileOutputTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tests do not share this object and can use
    // fixed file names.
    TempFolder folder;
};

TEST_F(AudioFileOutputTest, WritesMono16BitWavForTheUpload) {
    // The upload conversion hands 16-bit interleaved buffers; float planar ones work the same way.
    const fs::path path = folder / "velnor-upload.wav";
    // The third argument sets the format of the buffers that write() takes. Left out, as for
    // float.wav below, it is planar float at the file's rate and channel count.
    auto file = createAudioFile(path, AudioFileSettings::pcm16(16000, 1), ASD::int16(16000, 1));
    EXPECT_EQ(file->processingFormat(), ASD::int16(16000, 1));
    auto buffer = PcmBuffer::make(ASD::int16(16000, 1), 32000);
    for (std::uint32_t i = 0; i < 32000; ++i)
        buffer->int16Channel(0)[i] = std::int16_t(std::lrint(sine(i, 1000, 16000) * 32767));
    buffer->setFrameLength(32000);
    file->write(*buffer);
    // write() goes by the frame length, not the capacity, so this sends the first 8000 frames
    // again: 32000 + 8000 = 40000.
    buffer->setFrameLength(8000);
    file->write(*buffer);
    EXPECT_EQ(file->length(), 40000);
    file->close();

    EXPECT_EQ(probe(path, "codec_name"), "pcm_s16le");
    EXPECT_EQ(probe(path, "sample_rate"), "16000");
    EXPECT_EQ(probe(path, "channels"), "1");
    EXPECT_EQ(probe(path, "duration_ts"), "40000");
    // run() keeps the trailing newline that probe() strips, hence the "\n" in the expected text.
    EXPECT_EQ(run("sox --i -s " + quoted(path)), "40000\n");
    EXPECT_EQ(run("sox --i -e " + quoted(path)), "Signed Integer PCM\n");
    const auto samples = readAll(path);
    // Frame 33000 is frame 1000 of the second write, which started again from the top of the
    // buffer.
    EXPECT_NEAR(samples[0][33000], sine(1000, 1000, 16000), 1e-4);

    auto planar = createAudioFile(folder / "float.wav", AudioFileSettings::pcm16(16000, 1));
    EXPECT_EQ(planar->processingFormat(), ASD::float32(16000, 1));
    planar->write(sineBuffer(16000, 1, 0, 500, 1000));
    planar->close();
    EXPECT_EQ(readAll(folder / "float.wav")[0].size(), 500u);

    // A source without frames still gives a valid WAV, with no samples.
    createAudioFile(folder / "empty.wav", AudioFileSettings::pcm16(16000, 1))->close();
    EXPECT_EQ(run("sox --i -s " + quoted(folder / "empty.wav")), "0\n");
    EXPECT_EQ(openAudioFile(folder / "empty.wav")->length(), 0);
}

TEST_F(AudioFileOutputTest, WritesStereoAacInAnM4aThatToolsAndWeRead) {
    const fs::path path = folder / "meeting_merged.m4a";
    auto file = createAudioFile(path, AudioFileSettings::aacAudio(48000, 2));
    // Uneven blocks, re-chunked into the encoder's 1024-sample frames.
    std::int64_t written = 0;
    for (std::uint32_t frames : {96000u, 4096u, 333u, 1u, 50000u, 1024u, 1023u}) {
        // Each block starts at the frame where the last one ended, so the file holds one unbroken
        // tone despite the uneven sizes.
        file->write(sineBuffer(48000, 2, written, frames, 440));
        written += frames;
    }
    EXPECT_EQ(file->length(), written);
    file->close();
    file->close(); // once closed, closing again changes nothing

    EXPECT_EQ(probe(path, "codec_name"), "aac");
    EXPECT_EQ(probe(path, "sample_rate"), "48000");
    EXPECT_EQ(probe(path, "channels"), "2");
    const int bitRate = std::stoi(probe(path, "bit_rate"));
    EXPECT_NEAR(bitRate, 64000, 8000);
    EXPECT_NE(run("ffprobe -v error -show_entries format_tags=major_brand " + quoted(path)).find("M4A"),
              std::string::npos);

    auto reader = openAudioFile(path);
    EXPECT_EQ(reader->processingFormat(), ASD::float32(48000, 2));
    // The total of 152477 frames is 148 full encoder frames and 925 samples more. Equality here
    // means that neither the encoder's padding nor its start-up delay is counted as audio.
    EXPECT_EQ(reader->length(), written);
    EXPECT_NEAR(audioAssetDurationSeconds(path), double(written) / 48000, 1e-6);
    const auto samples = readAll(path);
    ASSERT_EQ(samples[0].size(), std::size_t(written));
    // At 64 kbit/s the encoder keeps the tones' pitch and level, in time with the source to the sample
    // (it is closest at no shift), though not their every sample.
    auto errorAt = [&](int shift) {
        std::vector<float> error;
        // The margin of 4096 keeps i + shift inside the samples for shifts of either sign and
        // leaves out the edges of the recording.
        for (std::size_t i = 4096; i + 4096 < samples[0].size(); ++i)
            error.push_back(samples[0][i + shift] - sine(std::int64_t(i), 440, 48000));
        return rms(error);
    };
    EXPECT_LT(errorAt(0), errorAt(2));
    EXPECT_LT(errorAt(0), errorAt(-2));
    // The rms of a sine is its amplitude divided by the square root of two, here about 0.354.
    EXPECT_NEAR(rms(samples[0]), 0.5 / std::sqrt(2), 0.02);
    EXPECT_NEAR(toneFrequency(samples[0], 48000), 440, 1);
    // sineBuffer puts twice the base frequency on the second channel, so swapped or merged
    // channels would be noticed.
    EXPECT_NEAR(toneFrequency(samples[1], 48000), 880, 1);
}

TEST_F(AudioFileOutputTest, RefusesWhatItCannotWrite) {
    struct Case {
        const char* name;
        AudioFileSettings settings;
        OSStatus status;
    };
    // The cases cover an extension that cannot be written, a sample rate that AAC does not have,
    // and a folder that does not exist. The last must be reported as a missing file for both file
    // types.
    const Case cases[] = {
        {"a.mp3", AudioFileSettings::aacAudio(48000, 2), AudioStatus::unsupportedFileType},
        {"a.m4a", AudioFileSettings::aacAudio(12345, 2), AudioStatus::unsupportedDataFormat},
        {"a.ogg", AudioFileSettings::pcm16(48000, 1), AudioStatus::unsupportedFileType},
        {"missing/a.m4a", AudioFileSettings::aacAudio(48000, 2), AudioStatus::fileNotFound},
        {"missing/a.wav", AudioFileSettings::pcm16(16000, 1), AudioStatus::fileNotFound},
    };
    for (const Case& c : cases) {
        const Error error = caught([&] { createAudioFile(folder / c.name, c.settings); });
        EXPECT_EQ(error.code(), c.status) << c.name << ": " << error.description();
        EXPECT_EQ(error.domain(), ErrorDomain::osStatus);
    }
    // a.m4a was refused for its sample rate, and the refusal must not leave a file behind.
    EXPECT_FALSE(fs::exists(folder / "a.m4a"));

    // A buffer in another format than the file was created for.
    auto file = createAudioFile(folder / "b.m4a", AudioFileSettings::aacAudio(48000, 2));
    // The file itself is created without trouble; the wrong rate, 44100 instead of 48000, is
    // refused when the buffer is written.
    EXPECT_EQ(caught([&] { file->write(sineBuffer(44100, 2, 0, 100, 440)); }).code(),
              AudioStatus::paramError);
    // Stereo buffers for a mono file are refused at creation: the writer does not mix channels, so
    // that has to happen before, in a converter.
    EXPECT_EQ(caught([&] {
                  createAudioFile(folder / "c.wav", AudioFileSettings::pcm16(16000, 1),
                                  ASD::float32(16000, 2));
              }).code(),
              AudioStatus::unsupportedDataFormat);
}

} // namespace
} // namespace velnor
