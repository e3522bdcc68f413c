#include "AudioTestSupport.hpp"
#include "Platform/Audio/AudioAsset.hpp"
#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using ASD = AudioStreamDescription;
using namespace audiotest;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

void putBigEndian(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes[at + std::size_t(i)] = char(value >> (8 * (width - 1 - i)));
}

class AudioFileReaderTest : public ::testing::Test {
protected:
    // A mono 16-bit CAF of a 440 Hz sine written by our track writer.
    fs::path writeCaf(const std::string& name, std::uint32_t frames, double rate = 48000) {
        const fs::path path = folder / name;
        SndfileExtAudioFileService service;
        auto file = service.create(path, AudioFileType::caf, ASD::int16(rate, 1)).file;
        EXPECT_TRUE(file);
        file->setClientFormat(ASD::float32(rate, 1));
        if (frames > 0) {
            const PcmBuffer buffer = sineBuffer(rate, 1, 0, frames, 440);
            EXPECT_EQ(file->write(frames, buffer.bufferList()), AudioStatus::noErr);
        }
        EXPECT_EQ(file->dispose(), AudioStatus::noErr);
        return path;
    }

    TempFolder folder;
};

TEST_F(AudioFileReaderTest, ReadsInProcessingFormatUpToTheEnd) {
    const fs::path path = writeCaf("a.caf", 1000, 16000);
    auto reader = openAudioFile(path);
    EXPECT_EQ(reader->processingFormat(), ASD::float32(16000, 1));
    EXPECT_EQ(reader->fileFormat().bitsPerChannel, 16u);
    EXPECT_EQ(reader->length(), 1000);

    auto buffer = PcmBuffer::make(reader->processingFormat(), 600);
    reader->read(*buffer, 600);
    EXPECT_EQ(buffer->frameLength(), 600u);
    EXPECT_EQ(reader->framePosition(), 600);
    reader->read(*buffer, 600); // only 400 left
    EXPECT_EQ(buffer->frameLength(), 400u);
    EXPECT_NEAR(buffer->floatChannel(0)[399], sine(999, 440, 16000), 1e-4);

    // Past the end: end of file, -39 in the OS status domain.
    const Error end = caught([&] { reader->read(*buffer, 600); });
    EXPECT_EQ(end.domain(), ErrorDomain::osStatus);
    EXPECT_EQ(end.code(), -39);
    EXPECT_EQ(buffer->frameLength(), 0u);

    reader->setFramePosition(990);
    reader->read(*buffer, 600);
    EXPECT_EQ(buffer->frameLength(), 10u);
    reader->setFramePosition(-5);
    EXPECT_EQ(reader->framePosition(), 0);
    reader->setFramePosition(1 << 30);
    EXPECT_EQ(reader->framePosition(), 1000);

    // A buffer of another format, or one too small for the request, is a parameter error.
    auto stereo = PcmBuffer::make(ASD::float32(16000, 2), 600);
    reader->setFramePosition(0);
    EXPECT_EQ(caught([&] { reader->read(*stereo, 10); }).code(), AudioStatus::paramError);
    EXPECT_EQ(caught([&] { reader->read(*buffer, 601); }).code(), AudioStatus::paramError);
}

TEST_F(AudioFileReaderTest, ReadsWhatSoxWrites) {
    for (const char* name : {"sox.caf", "sox.wav"}) {
        const fs::path path = folder / name;
        run("sox -D -n -r 22050 -c 2 -b 16 " + quoted(path) + " synth 0.5 sine 300 sine 600 vol 0.5");
        const auto samples = readAll(path, 777);
        ASSERT_EQ(samples.size(), 2u) << name;
        ASSERT_EQ(samples[0].size(), 11025u) << name;
        EXPECT_EQ(openAudioFile(path)->processingFormat().sampleRate, 22050);
        for (std::size_t i = 0; i < samples[0].size(); i += 101) {
            EXPECT_NEAR(samples[0][i], sine(std::int64_t(i), 300, 22050), 1e-2) << name << " " << i;
            EXPECT_NEAR(samples[1][i], sine(std::int64_t(i), 600, 22050), 1e-2) << name << " " << i;
        }
    }
}

TEST_F(AudioFileReaderTest, ReadsAacThatFfmpegWrites) {
    const fs::path path = folder / "ffmpeg.m4a";
    run("ffmpeg -v error -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*880*t):s=44100:d=1.5' "
        "-c:a aac -b:a 128k " +
        quoted(path));
    auto reader = openAudioFile(path);
    EXPECT_EQ(reader->processingFormat(), ASD::float32(44100, 2));
    EXPECT_EQ(reader->length(), 66150); // priming and padding trimmed
    const auto samples = readAll(path, 1000);
    ASSERT_EQ(samples[0].size(), 66150u);
    // Sample for sample in time with the source, within the codec's error (past the encoder's start-up).
    std::vector<float> error;
    for (std::size_t i = 2048; i < samples[0].size(); ++i)
        error.push_back(samples[0][i] - sine(std::int64_t(i), 440, 44100));
    EXPECT_LT(rms(error), 0.02);
    EXPECT_NEAR(toneFrequency(samples[1], 44100), 880, 1);

    // Moving back and forth lands on the same samples.
    auto buffer = PcmBuffer::make(reader->processingFormat(), 100);
    reader->setFramePosition(50000);
    reader->read(*buffer, 100);
    EXPECT_EQ(buffer->floatChannel(0)[7], samples[0][50007]);
    reader->setFramePosition(3);
    reader->read(*buffer, 100);
    EXPECT_EQ(buffer->floatChannel(1)[0], samples[1][3]);
    EXPECT_NEAR(audioAssetDurationSeconds(path), 1.5, 1e-9);
}

TEST_F(AudioFileReaderTest, BadInputGetsAClearErrorAndNeverHangs) {
    const std::string caf = slurp(writeCaf("good.caf", 4800));

    // The header cut off in the middle of the format description.
    spit(folder / "truncated-header.caf", caf.substr(0, 30));
    spit(folder / "text.caf", "Это не звук, а текст.\n");
    spit(folder / "empty.caf", "");
    fs::create_directory(folder / "folder.caf");
    ASSERT_EQ(::mkfifo((folder / "fifo.caf").c_str(), 0600), 0);
    run("ffmpeg -v error -f lavfi -i color=black:s=16x16:d=0.1 -c:v mpeg4 -f mp4 " +
        quoted(folder / "video.m4a"));
    run("ffmpeg -v error -f lavfi -i sine=duration=1 -c:a aac -movflags +faststart -f mp4 " +
        quoted(folder / "cut.m4a"));
    const std::string m4a = slurp(folder / "cut.m4a");
    spit(folder / "cut.m4a", m4a.substr(0, m4a.size() / 3)); // the index survives, the audio does not
    spit(folder / "no-index.m4a", m4a.substr(m4a.size() / 2));
    // A chunk table claiming half a billion entries (4 GB) in a file of a few kilobytes.
    std::string table = m4a;
    const std::size_t stco = table.find("stco");
    ASSERT_NE(stco, std::string::npos);
    putBigEndian(table, stco + 8, 500'000'000, 4);
    spit(folder / "huge-table.m4a", table);
    // A format description claiming far more channels than any stream has.
    std::string channels = caf;
    putBigEndian(channels, 8 + 12 + 8 + 8, 2000, 4);  // bytes per packet
    putBigEndian(channels, 8 + 12 + 8 + 16, 1000, 4); // channels per frame
    spit(folder / "channels.caf", channels);

    struct Case {
        const char* name;
        OSStatus status;
    };
    const Case cases[] = {
        {"missing.caf", AudioStatus::fileNotFound},
        {"truncated-header.caf", AudioStatus::invalidFile},
        {"text.caf", AudioStatus::unsupportedFileType},
        {"empty.caf", AudioStatus::unsupportedFileType},
        {"folder.caf", AudioStatus::unsupportedFileType},
        {"fifo.caf", AudioStatus::unsupportedFileType},
        {"video.m4a", AudioStatus::unsupportedDataFormat},
        {"no-index.m4a", AudioStatus::unsupportedFileType},
        {"huge-table.m4a", AudioStatus::invalidFile},
        {"channels.caf", AudioStatus::unsupportedDataFormat},
    };
    for (const Case& c : cases) {
        const Error error = caught([&] { openAudioFile(folder / c.name); });
        EXPECT_EQ(error.domain(), ErrorDomain::osStatus) << c.name;
        EXPECT_EQ(error.code(), c.status) << c.name << ": " << error.description();
        EXPECT_NE(error.description().find(c.name), std::string::npos) << error.description();
        EXPECT_EQ(audioAssetDurationSeconds(folder / c.name), 0) << c.name;
    }
    EXPECT_EQ(caught([&] { openAudioFile(folder / "video.m4a"); }).description(),
              "Не удалось открыть аудиофайл «video.m4a»: в файле нет звуковой дорожки (код 1718449215)");

    // An index whose audio was cut off reads what is there and then ends.
    auto cut = openAudioFile(folder / "cut.m4a");
    auto buffer = PcmBuffer::make(cut->processingFormat(), 4096);
    std::int64_t frames = 0;
    for (;;) {
        try {
            cut->read(*buffer, 4096);
            frames += buffer->frameLength();
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.status(), AudioStatus::endOfFile);
            break;
        }
    }
    EXPECT_LT(frames, 44100);
}

TEST_F(AudioFileReaderTest, NeverPromisesMoreFramesThanTheFileHolds) {
    // A copy of a track cut off in its audio: the header still claims all 4800 frames.
    const std::string caf = slurp(writeCaf("good.caf", 4800));
    spit(folder / "short.caf", caf.substr(0, caf.size() - 2 * 1800));
    // libsndfile stops a few frames short of the cut; what it gives is readable to the end.
    const std::int64_t length = openAudioFile(folder / "short.caf")->length();
    EXPECT_LE(length, 3000);
    EXPECT_GE(length, 2990);
    EXPECT_EQ(readAll(folder / "short.caf")[0].size(), std::size_t(length));

    // A WAV whose data chunk claims four gigabytes.
    run("sox -D -n -r 8000 -c 1 -b 16 " + quoted(folder / "huge.wav") + " synth 0.0125 sine 300");
    std::string wav = slurp(folder / "huge.wav");
    const std::size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    for (int i = 0; i < 4; ++i)
        wav[data + 4 + std::size_t(i)] = char(0xF0 | (i == 0 ? 0 : 0xF));
    spit(folder / "huge.wav", wav);
    auto reader = openAudioFile(folder / "huge.wav");
    EXPECT_EQ(reader->length(), 100);
    EXPECT_EQ(readAll(folder / "huge.wav")[0].size(), 100u);
    EXPECT_NEAR(audioAssetDurationSeconds(folder / "huge.wav"), 0.0125, 1e-9);
}

TEST_F(AudioFileReaderTest, AssetDurationIsFramesOverRate) {
    EXPECT_NEAR(audioAssetDurationSeconds(writeCaf("d.caf", 72000)), 1.5, 1e-12);
    // A track whose format was announced but which never received audio is a valid empty CAF.
    const fs::path empty = writeCaf("zero.caf", 0);
    EXPECT_EQ(audioAssetDurationSeconds(empty), 0);
    EXPECT_EQ(openAudioFile(empty)->length(), 0);
    EXPECT_EQ(run("sox --i -s " + quoted(empty)), "0\n");
}

} // namespace
} // namespace velnor
