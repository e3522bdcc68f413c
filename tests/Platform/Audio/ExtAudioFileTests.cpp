/*
 * Checks writing and reading of CAF tracks through the ExtAudioFile interface, against real files
 * in a temporary folder. A test creates a track, sets the client format, writes buffers and
 * disposes of the file, in that order; the result is then read with the project's own reader or
 * with outside command-line tools, so that a shared mistake in writer and reader cannot hide.
 * Status tests provoke refusals directly, and the last test wraps the real service in one that
 * injects failures.
 */
#include "AudioTestSupport.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Sim/FaultInjectingExtAudioFileService.hpp"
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
using Call = sim::FaultInjectingExtAudioFileService::Call;

// Creates a 16-bit interleaved CAF track and sets the format in which the caller will hand over
// samples. The two formats may differ in sample kind and layout, and write converts between them.
// Returns null if the service gave no file, after recording the failed status.
std::unique_ptr<ExtAudioFile> createTrack(ExtAudioFileService& service, const fs::path& path, double rate,
                                          std::uint32_t channels, const ASD& client) {
    auto [status, file] = service.create(path, AudioFileType::caf, ASD::int16(rate, channels));
    EXPECT_EQ(status, AudioStatus::noErr);
    if (!file)
        return nullptr;
    EXPECT_EQ(file->setClientFormat(client), AudioStatus::noErr);
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied,
    // so the move has to be spelled out.
    return std::move(file);
}

// Each test gets its own folder and service. Files opened in a test body are locals, so they are
// destroyed before the folder is.
class ExtAudioFileTest : public ::testing::Test {
protected:
    TempFolder folder;
    SndfileExtAudioFileService service;
};

TEST_F(ExtAudioFileTest, WritesCafTracksThatOtherToolsRead) {
    const fs::path path = folder / "meeting_mic.caf";
    auto file = createTrack(service, path, 48000, 2, ASD::float32(48000, 2));
    for (int i = 0; i < 10; ++i) {
        // The third argument is the first frame of the block, so the sine runs on without a jump
        // from one write to the next.
        const PcmBuffer buffer = sineBuffer(48000, 2, i * 4096, 4096, 440);
        ASSERT_EQ(file->write(4096, buffer.bufferList()), AudioStatus::noErr);
    }
    EXPECT_EQ(file->framesWritten(), 40960);
    // Dispose comes before the outside tools look, because until then the header still states no
    // audio.
    ASSERT_EQ(file->dispose(), AudioStatus::noErr);

    EXPECT_EQ(probe(path, "codec_name"), "pcm_s16le");
    EXPECT_EQ(probe(path, "sample_rate"), "48000");
    EXPECT_EQ(probe(path, "channels"), "2");
    EXPECT_EQ(probe(path, "duration_ts"), "40960");
    EXPECT_EQ(run("sox --i -s " + quoted(path)), "40960\n");
    EXPECT_EQ(run("sox --i -b " + quoted(path)), "16\n");

    const auto samples = readAll(path);
    ASSERT_EQ(samples[1].size(), 40960u);
    // The step of 997 shares no factor with the block size of 4096, so the checked samples fall at
    // different offsets within the blocks. Channel 1 carries 880 Hz, twice the frequency asked
    // for, so swapped channels would show. The tolerance is one 16-bit step plus a little for
    // float rounding.
    for (std::size_t i = 0; i < samples[1].size(); i += 997)
        EXPECT_NEAR(samples[1][i], sine(std::int64_t(i), 880, 48000), 1.0 / 32768 + 1e-6) << i;
}

TEST_F(ExtAudioFileTest, ConvertsEveryClientLayoutTheSameWay) {
    const std::uint32_t frames = 300;
    // This planar buffer is the reference: the five other layouts below are made from its samples,
    // so all six files should hold the same audio.
    const PcmBuffer planar = sineBuffer(16000, 2, 0, frames, 300);
    std::vector<float> interleavedFloat(frames * 2);
    std::vector<std::int16_t> interleavedInt(frames * 2), leftInt(frames), rightInt(frames);
    std::vector<std::int32_t> interleavedWide(frames * 2), leftWide(frames), rightWide(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < 2; ++c) {
            const float s = planar.floatChannel(c)[i];
            interleavedFloat[i * 2 + c] = s;
            const auto q = std::int16_t(std::lrint(s * 32767));
            interleavedInt[i * 2 + c] = q;
            (c == 0 ? leftInt : rightInt)[i] = q;
            // The scaling is done in double because float cannot hold 2147483647; it would round
            // up to 2147483648, and a full-scale sample would no longer fit in 32 bits.
            const auto wide = std::int32_t(std::lrint(double(s) * 2147483647.0));
            interleavedWide[i * 2 + c] = wide;
            (c == 0 ? leftWide : rightWide)[i] = wide;
        }
    // The lists point into the vectors above instead of owning samples, so the vectors must not be
    // resized or destroyed before the writes. Sizes are bytes for the whole buffer: 300 stereo
    // float frames take 300 x 8 = 2400.
    AudioBufferList oneFloat, oneInt, twoInt, oneWide, twoWide;
    oneFloat.push({2, std::uint32_t(frames * 8), interleavedFloat.data()});
    oneInt.push({2, std::uint32_t(frames * 4), interleavedInt.data()});
    twoInt.push({1, std::uint32_t(frames * 2), leftInt.data()});
    twoInt.push({1, std::uint32_t(frames * 2), rightInt.data()});
    oneWide.push({2, std::uint32_t(frames * 8), interleavedWide.data()});
    twoWide.push({1, std::uint32_t(frames * 4), leftWide.data()});
    twoWide.push({1, std::uint32_t(frames * 4), rightWide.data()});

    struct Case {
        const char* name;
        ASD client;
        AudioBufferList list;
    };
    const Case cases[] = {{"float planar", ASD::float32(16000, 2), planar.bufferList()},
                          {"float interleaved", ASD::float32(16000, 2, true), oneFloat},
                          {"int16 interleaved", ASD::int16(16000, 2), oneInt},
                          {"int16 planar", ASD::int16(16000, 2, false), twoInt},
                          {"int32 interleaved", ASD::int32(16000, 2), oneWide},
                          {"int32 planar", ASD::int32(16000, 2, false), twoWide}};
    for (const Case& c : cases) {
        const fs::path path = folder / (std::string(c.name) + ".caf");
        auto file = createTrack(service, path, 16000, 2, c.client);
        ASSERT_EQ(file->write(frames, c.list), AudioStatus::noErr) << c.name;
        ASSERT_EQ(file->dispose(), AudioStatus::noErr);
        const auto samples = readAll(path);
        ASSERT_EQ(samples[0].size(), frames) << c.name;
        // Two 16-bit steps are allowed, since the integer layouts were already rounded once before
        // the file saw them.
        for (std::uint32_t i = 0; i < frames; i += 7)
            EXPECT_NEAR(samples[1][i], planar.floatChannel(1)[i], 2.0 / 32768) << c.name << " frame " << i;
    }
}

TEST_F(ExtAudioFileTest, ClipsOversAtFullScaleInsteadOfWrapping) {
    const fs::path path = folder / "loud.caf";
    auto file = createTrack(service, path, 48000, 1, ASD::float32(48000, 1));
    auto buffer = PcmBuffer::make(ASD::float32(48000, 1), 4);
    const float overs[4] = {1.5f, -1.5f, 1.0f, -1.0f};
    std::copy(overs, overs + 4, buffer->floatChannel(0));
    // A new buffer has length 0, and its list would then state zero bytes, so a write of 4 frames
    // would be refused.
    buffer->setFrameLength(4);
    ASSERT_EQ(file->write(4, buffer->bufferList()), AudioStatus::noErr);
    ASSERT_EQ(file->dispose(), AudioStatus::noErr);

    // Read the raw 16-bit samples back with sox, independent of our reader.
    const std::string raw = run("sox " + quoted(path) + " -t raw -e signed -b 16 -L -");
    // Four mono samples of 2 bytes each; checking the size first keeps the copy below within the
    // string.
    ASSERT_EQ(raw.size(), 8u);
    std::int16_t samples[4];
    std::memcpy(samples, raw.data(), 8);
    // Clipping gives the largest positive value. Wrapping would show clearly: 1.5 scales to about
    // 49150, which in 16 bits becomes -16386.
    EXPECT_EQ(samples[0], 32767);
    // Both -32768 and -32767 count as negative full scale, so the test accepts either.
    EXPECT_LE(samples[1], -32767);
    EXPECT_EQ(samples[2], 32767);
    EXPECT_LE(samples[3], -32767);
}

TEST_F(ExtAudioFileTest, ATrackThatNeverClosedKeepsItsAudio) {
    // A crash leaves the header as it was at the first write, stating no audio; reading takes the
    // audio to the end of the file. So does a header stating the size unknown (-1).
    const fs::path path = folder / "crashed.caf";
    auto file = createTrack(service, path, 48000, 1, ASD::float32(48000, 1));
    const PcmBuffer buffer = sineBuffer(48000, 1, 0, 4800, 440);
    ASSERT_EQ(file->write(4800, buffer.bufferList()), AudioStatus::noErr);
    ASSERT_EQ(file->write(4800, buffer.bufferList()), AudioStatus::noErr);
    // Copying the file while it is still open gives the state a crash would leave. Both writes
    // must therefore have reached the file system already, not just a buffer in the process.
    const fs::path image = folder / "image.caf";
    fs::copy_file(path, image);
    file.reset();

    const auto samples = readAll(image);
    ASSERT_EQ(samples[0].size(), 9600u);
    // The same block was written twice, so the phase starts again at frame 4800 and sample 4877
    // equals sample 77 of the sine.
    EXPECT_NEAR(samples[0][4800 + 77], sine(77, 440, 48000), 1e-4);
    EXPECT_EQ(openAudioFile(path)->length(), 9600);

    const std::string raw = run("cat " + quoted(path));
    // A CAF chunk starts with a 4-byte type followed by an 8-byte size. Overwriting the 8 bytes
    // after "data" with 0xFF turns that size into -1.
    const std::size_t data = raw.find("data");
    ASSERT_NE(data, std::string::npos);
    std::string unknown = raw;
    unknown.replace(data + 4, 8, std::string(8, char(0xFF)));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened below.
    std::ofstream(folder / "unknown.caf", std::ios::binary) << unknown;
    EXPECT_EQ(openAudioFile(folder / "unknown.caf")->length(), 9600);
}

TEST_F(ExtAudioFileTest, ReturnsThePlatformsStatuses) {
    const fs::path path = folder / "a.caf";
    EXPECT_EQ(service.create(folder / "missing" / "a.caf", AudioFileType::caf, ASD::int16(48000, 1)).status,
              AudioStatus::fileNotFound);
    // Data inside the file must be interleaved. Both planar formats are refused here, though
    // planar layouts are accepted as client formats.
    EXPECT_EQ(service.create(path, AudioFileType::caf, ASD::float32(48000, 2, false)).status,
              AudioStatus::unsupportedDataFormat);
    EXPECT_EQ(service.create(path, AudioFileType::caf, ASD::int16(48000, 2, false)).status,
              AudioStatus::unsupportedDataFormat);

    auto file = createTrack(service, path, 48000, 1, ASD::float32(48000, 1));
    // The client format must keep the file's rate and channels.
    EXPECT_EQ(file->setClientFormat(ASD::float32(44100, 1)), AudioStatus::unsupportedDataFormat);
    EXPECT_EQ(file->setClientFormat(ASD::float32(48000, 2)), AudioStatus::unsupportedDataFormat);
    // A list that does not hold the frames it claims is refused without touching the file.
    const PcmBuffer buffer = sineBuffer(48000, 1, 0, 100, 440);
    // The buffer holds 100 frames, so claiming 101 would read past its end.
    EXPECT_EQ(file->write(101, buffer.bufferList()), AudioStatus::paramError);
    EXPECT_EQ(file->write(0, buffer.bufferList()), AudioStatus::noErr);
    EXPECT_EQ(file->framesWritten(), 0);
    EXPECT_EQ(file->dispose(), AudioStatus::noErr);
    // A second dispose and a write after dispose report notOpen, so a caller can tell a closed
    // file from a failed one.
    EXPECT_EQ(file->dispose(), AudioStatus::notOpen);
    EXPECT_EQ(file->write(100, buffer.bufferList()), AudioStatus::notOpen);

    // Without the erase flag an existing file stays; with it, it is replaced.
    EXPECT_EQ(service.create(path, AudioFileType::caf, ASD::int16(48000, 1), false).status,
              AudioStatus::duplicateFile);
    auto again = service.create(path, AudioFileType::caf, ASD::int16(48000, 1));
    ASSERT_TRUE(again.file);
    EXPECT_EQ(again.file->write(1, buffer.bufferList()), AudioStatus::paramError); // no client format yet
}

TEST_F(ExtAudioFileTest, RefusesAFolderOrFifoInThePlaceOfTheFile) {
    fs::create_directory(folder / "folder.caf");
    // Opening a FIFO just for writing normally blocks until a reader appears, so a create that
    // simply opened the path could hang here instead of returning a status.
    ASSERT_EQ(::mkfifo((folder / "fifo.caf").c_str(), 0600), 0);
    for (const char* name : {"folder.caf", "fifo.caf"}) {
        auto created = service.create(folder / name, AudioFileType::caf, ASD::int16(48000, 1));
        EXPECT_FALSE(created.file) << name;
        EXPECT_EQ(created.status, AudioStatus::ioError) << name;
    }
}

TEST_F(ExtAudioFileTest, InjectedStatusesFailTheChosenCalls) {
    sim::FaultInjectingExtAudioFileService faulty(service);
    // An injected create failure is returned before the real service is reached, which is why no
    // file exists afterwards.
    faulty.failNext(Call::create, {AudioStatus::permissionDenied});
    EXPECT_EQ(faulty.create(folder / "t.caf", AudioFileType::caf, ASD::int16(48000, 1)).status,
              AudioStatus::permissionDenied);
    EXPECT_FALSE(fs::exists(folder / "t.caf"));

    auto file = createTrack(faulty, folder / "t.caf", 48000, 1, ASD::float32(48000, 1));
    const PcmBuffer buffer = sineBuffer(48000, 1, 0, 1000, 440);
    // Statuses are used up one per call, and noErr in the queue lets its call through to the real
    // file. After the third write the queue is empty and writes succeed again.
    faulty.failNext(Call::write, {AudioStatus::noErr, AudioStatus::diskFull, AudioStatus::ioError});
    EXPECT_EQ(file->write(1000, buffer.bufferList()), AudioStatus::noErr);
    EXPECT_EQ(file->write(1000, buffer.bufferList()), AudioStatus::diskFull);
    EXPECT_EQ(file->write(1000, buffer.bufferList()), AudioStatus::ioError);
    EXPECT_EQ(file->write(1000, buffer.bufferList()), AudioStatus::noErr);
    EXPECT_EQ(file->framesWritten(), 2000); // failed writes wrote nothing

    // The rule sees a zero-based count of calls of that kind. Four writes have run, numbers 0 to
    // 3, so the next is number 4 and fails, while number 5 passes.
    faulty.setRule([](Call call, std::uint64_t index) {
        return call == Call::write && index % 2 == 0 ? AudioStatus::diskFull : AudioStatus::noErr;
    });
    EXPECT_EQ(file->write(1000, buffer.bufferList()), AudioStatus::diskFull); // write #4
    EXPECT_EQ(file->write(1000, buffer.bufferList()), AudioStatus::noErr);
    // Refused calls are counted too: four writes under the queue and two under the rule.
    EXPECT_EQ(faulty.calls(Call::write), 6u);

    // Unlike an injected write failure, this one must still carry out the real call, or the file
    // would stay open. The final length is the three successful writes of 1000 frames.
    faulty.failAlways(Call::dispose, AudioStatus::ioError);
    EXPECT_EQ(file->dispose(), AudioStatus::ioError);
    faulty.failAlways(Call::dispose, AudioStatus::noErr);
    // The real file was still closed and holds what was written.
    EXPECT_EQ(openAudioFile(folder / "t.caf")->length(), 3000);
}

} // namespace
} // namespace velnor
