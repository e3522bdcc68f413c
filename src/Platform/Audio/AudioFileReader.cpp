#include "Platform/Audio/AudioFileReader.hpp"

#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/AudioFileReaderBase.hpp"
#include "Platform/Audio/FfmpegAudioFileReader.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Audio/SndfileDescriptorIo.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace velnor {
namespace {

// Frames per libsndfile call when de-interleaving; the scratch is sized once for it.
constexpr std::uint32_t kChunkFrames = 4096;

// Bytes per sample of a PCM codec, or 0 for a compressed one.
int pcmSampleBytes(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

class SndfileAudioFileReader final : public AudioFileReaderBase {
public:
    SndfileAudioFileReader(std::unique_ptr<AudioFileDescriptor> fd, std::unique_ptr<SndfileDescriptorIo> io,
                           SNDFILE* file, const SF_INFO& info)
        : AudioFileReaderBase(std::move(fd))
        , io_(std::move(io))
        , sndfile_(file) {
        const auto channels = std::uint32_t(info.channels);
        processing_ = AudioStreamDescription::float32(info.samplerate, channels, false);
        const int sampleBytes = pcmSampleBytes(info.format);
        if (sampleBytes > 0) {
            fileFormat_ = AudioStreamDescription::pcm(SampleFormat::int16, info.samplerate, channels, true);
            fileFormat_.bitsPerChannel = std::uint32_t(sampleBytes) * 8;
            fileFormat_.bytesPerFrame = fileFormat_.bytesPerPacket = std::uint32_t(sampleBytes) * channels;
            if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ||
                (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE)
                fileFormat_.formatFlags =
                    AudioStreamDescription::kFlagIsFloat | AudioStreamDescription::kFlagIsPacked;
        } else {
            fileFormat_ = AudioStreamDescription{double(info.samplerate), 0, 0, 0, 0, 0, channels, 0};
        }
        // A header may claim more than the file holds; never promise frames that cannot be there.
        const long long size = file_->size();
        const long long bound = sampleBytes > 0 ? size / (sampleBytes * info.channels) : size * 4096;
        length_ = std::clamp<long long>(info.frames, 0, bound);
        if (channels > 1)
            scratch_.resize(std::size_t(kChunkFrames) * channels);
    }
    ~SndfileAudioFileReader() override { sf_close(sndfile_); }

private:
    void seekTo(std::int64_t frame) override {
        if (sf_seek(sndfile_, frame, SEEK_SET) < 0)
            fail(AudioStatus::ioError, kCannotReadAudio);
    }

    std::uint32_t readFrames(PcmBuffer& buffer, std::uint32_t wanted) override {
        const std::uint32_t channels = processing_.channelsPerFrame;
        std::uint32_t got = 0;
        while (got < wanted) {
            const std::uint32_t n = channels == 1 ? wanted - got : std::min(kChunkFrames, wanted - got);
            float* target = channels == 1 ? buffer.floatChannel(0) + got : scratch_.data();
            io_->lastError = 0;
            const sf_count_t read = sf_readf_float(sndfile_, target, n);
            if (read < 0 || io_->lastError != 0) {
                const int error = io_->lastError;
                // A failed read leaves the position unknown; put it back where the caller expects it.
                sf_seek(sndfile_, position_, SEEK_SET);
                fail(error ? AudioStatus::fromErrno(error) : AudioStatus::invalidFile, kCannotReadAudio);
            }
            if (channels > 1)
                for (std::uint32_t c = 0; c < channels; ++c) {
                    float* out = buffer.floatChannel(c) + got;
                    const float* in = scratch_.data() + c;
                    for (sf_count_t i = 0; i < read; ++i)
                        out[i] = in[std::size_t(i) * channels];
                }
            got += std::uint32_t(read);
            if (read < sf_count_t(n))
                break;
        }
        return got;
    }

    std::unique_ptr<SndfileDescriptorIo> io_;
    SNDFILE* sndfile_;
    std::vector<float> scratch_;
};

std::uint64_t bigEndian(const unsigned char* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

// A CAF track still being written, or cut short by a crash, states no data yet (libsndfile fills the
// size in when it closes the file) or the size "unknown" (-1, which libsndfile cannot read). Its audio
// runs to the end of the file, so reads are shown that size instead; nothing is lost from a recording
// that never closed. Other files are left as they are.
void takeUnfinishedCafToItsEnd(SndfileDescriptorIo& io, long long fileSize) {
    unsigned char head[12];
    if (::pread(io.fd, head, 8, 0) != 8 || std::memcmp(head, "caff", 4) != 0)
        return;
    long long at = 8;
    while (at + 12 <= fileSize) {
        if (::pread(io.fd, head, 12, at) != 12)
            return;
        const auto size = static_cast<std::int64_t>(bigEndian(head + 4, 8));
        if (std::memcmp(head, "data", 4) == 0) {
            const long long rest = fileSize - (at + 12);
            if ((size == -1 || size <= 4) && rest > 4) {
                io.patchAt = at + 4;
                for (int i = 0; i < 8; ++i)
                    io.patch[i] = static_cast<unsigned char>(std::uint64_t(rest) >> (56 - 8 * i));
            }
            return;
        }
        if (size < 0 || size > fileSize)
            return;
        at += 12 + size;
    }
}

bool isSndfileContainer(const char (&magic)[4]) {
    for (const char* known : {"caff", "RIFF", "RIFX", "RF64", "FORM", ".snd", "fLaC", "OggS"})
        if (std::equal(magic, magic + 4, known))
            return true;
    return false;
}

} // namespace

std::unique_ptr<AudioFileReader> openAudioFile(const std::filesystem::path& path) {
    auto fd = std::make_unique<AudioFileDescriptor>(path);
    SF_INFO info{};
    auto io = std::make_unique<SndfileDescriptorIo>();
    io->fd = fd->fd();
    takeUnfinishedCafToItsEnd(*io, fd->size());
    if (SNDFILE* file = io->open(SFM_READ, &info)) {
        if (info.channels < 1 || std::uint32_t(info.channels) > kMaxAudioChannels || info.samplerate < 1) {
            sf_close(file);
            throw AudioFileError::forFile(AudioStatus::unsupportedDataFormat, kCannotOpenAudio, path);
        }
        return std::make_unique<SndfileAudioFileReader>(std::move(fd), std::move(io), file, info);
    }
    // libsndfile keeps the reason of a failed open in a global shared by all threads; tell a damaged
    // file of a kind it reads from something else by the file's own magic instead.
    if (io->lastError != 0)
        throw AudioFileError::forFile(AudioStatus::fromErrno(io->lastError), kCannotOpenAudio, path);
    char magic[4] = {};
    if (::pread(fd->fd(), magic, sizeof magic, 0) == sizeof magic && isSndfileContainer(magic))
        throw AudioFileError::forFile(AudioStatus::invalidFile, kCannotOpenAudio, path);
    if (::lseek(fd->fd(), 0, SEEK_SET) != 0)
        throw AudioFileError::forFile(AudioStatus::ioError, kCannotOpenAudio, path);
    return openMpeg4AudioFile(std::move(fd));
}

} // namespace velnor
