/*
 * Creates CAF or WAV files and writes client audio into them through libsndfile. The service
 * checks the format, opens and empties a regular file, then passes the descriptor to an object
 * whose open call starts the libsndfile handle. A client format must be set before write is
 * called. Interleaved audio goes straight to put, while planar audio is first interleaved in
 * chunks by putPlanar. Each put ends in account, which counts the frames and turns a short write
 * into a status.
 */
#include "Platform/Audio/SndfileExtAudioFile.hpp"

#include "Platform/Audio/AudioStatus.hpp"
#include "Platform/Audio/SndfileDescriptorIo.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velnor {
namespace {

// Frames interleaved per libsndfile call for planar client audio; the scratch is sized once for it.
constexpr std::uint32_t kChunkFrames = 4096;

class SndfileExtAudioFile final : public ExtAudioFile {
public:
    SndfileExtAudioFile(int fd, const AudioStreamDescription& dataFormat)
        : fd_(fd)
        , dataFormat_(dataFormat) {
        io_.fd = fd;
    }
    ~SndfileExtAudioFile() override {
        if (file_)
            dispose();
        else
            ::close(fd_);
    }

    // Writes the header; on failure the status, and the descriptor is closed by the destructor.
    OSStatus open(SF_INFO& info) {
        file_ = io_.open(SFM_WRITE, &info);
        if (file_) {
            // Without clipping libsndfile wraps samples beyond full scale around to the other sign.
            sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
            return AudioStatus::noErr;
        }
        // A recorded errno means that a descriptor operation failed; without one the failure is
        // reported as a format libsndfile does not take.
        return io_.lastError ? AudioStatus::fromErrno(io_.lastError) : AudioStatus::unsupportedDataFormat;
    }

    OSStatus setClientFormat(const AudioStreamDescription& format) override {
        if (!file_)
            return AudioStatus::notOpen;
        // Frames are passed on without resampling or mixing, so channel counts must match and
        // rates may differ only by less than half a hertz: 44100.4 is accepted for a 44100 file,
        // 44101 is not.
        if (!format.isSupportedPCM() || format.channelsPerFrame != dataFormat_.channelsPerFrame ||
            std::fabs(format.sampleRate - dataFormat_.sampleRate) >= 0.5)
            return AudioStatus::unsupportedDataFormat;
        // Only planar audio needs scratch. It is sized here, 8192 samples for stereo, so that
        // write does not have to allocate it.
        if (!format.isInterleaved()) {
            const std::size_t samples = std::size_t(kChunkFrames) * format.channelsPerFrame;
            switch (*format.sampleFormat()) {
            case SampleFormat::float32:
                floatScratch_.resize(samples);
                break;
            case SampleFormat::int16:
                shortScratch_.resize(samples);
                break;
            case SampleFormat::int32:
                intScratch_.resize(samples);
                break;
            }
        }
        // The format is stored after the resize, so an allocation that throws leaves the previous
        // client format in force.
        client_ = format;
        clientFormat_ = *format.sampleFormat();
        hasClient_ = true;
        return AudioStatus::noErr;
    }

    OSStatus write(std::uint32_t frames, const AudioBufferList& data) override {
        if (!file_)
            return AudioStatus::notOpen;
        // The list is checked before the zero-frame exit, so an empty write without a client
        // format still fails with paramError.
        if (!hasClient_ || !data.fits(client_, frames))
            return AudioStatus::paramError;
        if (frames == 0)
            return AudioStatus::noErr;
        const bool interleaved = client_.isInterleaved();
        // The client's sample type picks the put overload, and libsndfile converts from that type
        // to the file's encoding.
        switch (clientFormat_) {
        case SampleFormat::float32:
            return interleaved ? put(static_cast<const float*>(data[0].data), frames)
                               : putPlanar<float>(data, frames, floatScratch_.data());
        case SampleFormat::int16:
            return interleaved ? put(static_cast<const short*>(data[0].data), frames)
                               : putPlanar<short>(data, frames, shortScratch_.data());
        case SampleFormat::int32:
            return interleaved ? put(static_cast<const int*>(data[0].data), frames)
                               : putPlanar<int>(data, frames, intScratch_.data());
        }
        return AudioStatus::paramError;
    }

    OSStatus dispose() override {
        if (!file_)
            return AudioStatus::notOpen;
        // Closing can still write, for example to update the header, so lastError is cleared first
        // and read right after sf_close. The descriptor is closed even when sf_close fails. If
        // only that last close fails, the status is ioError.
        io_.lastError = 0;
        const int result = sf_close(file_);
        const int error = io_.lastError;
        file_ = nullptr;
        const int closed = ::close(fd_);
        if (result != SF_ERR_NO_ERROR || closed != 0)
            return error != 0 ? AudioStatus::fromErrno(error) : AudioStatus::ioError;
        return AudioStatus::noErr;
    }

    std::int64_t framesWritten() const override { return framesWritten_; }

private:
    // Interleaves and writes at most kChunkFrames at a time, the size setClientFormat gave the
    // scratch: 10000 frames go out as 4096, 4096 and 1808. When a chunk fails, the earlier ones
    // stay in the file and in framesWritten_.
    template <class T> OSStatus putPlanar(const AudioBufferList& data, std::uint32_t frames, T* scratch) {
        const std::uint32_t channels = client_.channelsPerFrame;
        for (std::uint32_t done = 0; done < frames;) {
            const std::uint32_t n = std::min(kChunkFrames, frames - done);
            if (channels == 2) {
                // The common case, in one pass the compiler vectorises.
                const T* left = static_cast<const T*>(data[0].data) + done;
                const T* right = static_cast<const T*>(data[1].data) + done;
                for (std::uint32_t i = 0; i < n; ++i) {
                    scratch[2 * i] = left[i];
                    scratch[2 * i + 1] = right[i];
                }
            } else {
                // Each channel is spread over the scratch with a step of the channel count: with
                // three channels, frame 2 of channel 1 lands at index 1 + 2 * 3 = 7.
                for (std::uint32_t c = 0; c < channels; ++c) {
                    const T* in = static_cast<const T*>(data[c].data) + done;
                    T* out = scratch + c;
                    for (std::uint32_t i = 0; i < n; ++i)
                        out[std::size_t(i) * channels] = in[i];
                }
            }
            if (const OSStatus status = put(scratch, n); status != AudioStatus::noErr)
                return status;
            done += n;
        }
        return AudioStatus::noErr;
    }

    OSStatus put(const float* interleaved, std::uint32_t frames) {
        // Cleared before each call so that account does not blame an earlier failure for this one.
        io_.lastError = 0;
        return account(frames, sf_writef_float(file_, interleaved, frames));
    }
    OSStatus put(const short* interleaved, std::uint32_t frames) {
        io_.lastError = 0;
        return account(frames, sf_writef_short(file_, interleaved, frames));
    }
    OSStatus put(const int* interleaved, std::uint32_t frames) {
        io_.lastError = 0;
        return account(frames, sf_writef_int(file_, interleaved, frames));
    }

    // Frames that did get written count even when the call fails. If 1000 of 4096 are written on a
    // full disk, framesWritten_ grows by 1000 and the status comes from ENOSPC.
    OSStatus account(std::uint32_t wanted, sf_count_t written) {
        const int error = io_.lastError;
        if (written > 0)
            framesWritten_ += written;
        if (written == sf_count_t(wanted))
            return AudioStatus::noErr;
        return error != 0 ? AudioStatus::fromErrno(error) : AudioStatus::ioError;
    }

    SNDFILE* file_ = nullptr;
    int fd_;
    // libsndfile holds the address of this member while file_ is open, so the object must not be
    // moved; create keeps it behind a unique_ptr.
    SndfileDescriptorIo io_;
    AudioStreamDescription dataFormat_;
    AudioStreamDescription client_;
    SampleFormat clientFormat_ = SampleFormat::float32;
    bool hasClient_ = false;
    std::vector<float> floatScratch_;
    std::vector<short> shortScratch_;
    std::vector<int> intScratch_;
    std::int64_t framesWritten_ = 0;
};

// The file takes whole hertz, so a rate of 0.4 would round to 0 and is refused. The upper bound
// keeps the rounded rate within int.
bool isFileDataFormat(const AudioStreamDescription& f) {
    return f.sampleFormat().has_value() && f.isInterleaved() && std::lround(f.sampleRate) >= 1 &&
           f.sampleRate < 1e7;
}

} // namespace

CreatedExtAudioFile SndfileExtAudioFileService::create(const std::filesystem::path& path, AudioFileType type,
                                                       const AudioStreamDescription& dataFormat,
                                                       bool eraseExisting, unsigned mode) {
    // Checked before the path is touched, so a refused format neither creates a file nor empties
    // an existing one.
    if (!isFileDataFormat(dataFormat))
        return {AudioStatus::unsupportedDataFormat, nullptr};
    // Non-blocking so that a FIFO in the way is refused instead of waiting for a reader.
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | (eraseExisting ? 0 : O_EXCL);
    const int fd = ::open(path.c_str(), flags, mode_t(mode));
    if (fd < 0)
        return {AudioStatus::fromErrno(errno), nullptr};
    // The open flags leave out O_TRUNC, so nothing is emptied until the path is known to be a
    // regular file.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {AudioStatus::ioError, nullptr};
    }
    // Truncating only what has contents: on ext4 a truncated file is flushed when it is closed.
    if ((st.st_size > 0 && ftruncate(fd, 0) != 0) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return {AudioStatus::fromErrno(error), nullptr};
    }
    SF_INFO info{};
    info.samplerate = int(std::lround(dataFormat.sampleRate));
    info.channels = int(dataFormat.channelsPerFrame);
    const SampleFormat sampleFormat = *dataFormat.sampleFormat();
    const int encoding = sampleFormat == SampleFormat::float32 ? SF_FORMAT_FLOAT
                         : sampleFormat == SampleFormat::int16 ? SF_FORMAT_PCM_16
                                                               : SF_FORMAT_PCM_32;
    // CAF can store PCM in either byte order, so little-endian is requested explicitly.
    info.format = (type == AudioFileType::caf ? SF_FORMAT_CAF : SF_FORMAT_WAV) | encoding | SF_ENDIAN_LITTLE;
    // The object now owns the descriptor. When open fails, returning destroys the object, which
    // closes it.
    auto file = std::make_unique<SndfileExtAudioFile>(fd, dataFormat);
    if (const OSStatus status = file->open(info))
        return {status, nullptr};
    return {AudioStatus::noErr, std::move(file)};
}

} // namespace velnor
