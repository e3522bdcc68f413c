/*
 * Decodes the audio of an MPEG-4 file to planar float with FFmpeg. A demuxer reads the open
 * descriptor through two I/O callbacks and hands out one decoded frame at a time. The reader keeps
 * the current frame and an offset into it, copies samples out until the frame is used up, then
 * asks for the next. Construction already decodes the first frame, because the format is taken
 * from it. Going backwards replaces the demuxer with a new one that starts again at the top of the
 * file.
 */
#include "Platform/Audio/FfmpegAudioFileReader.hpp"

#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/AudioFileReaderBase.hpp"
#include "Platform/Audio/FfmpegSupport.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace velnor {
namespace {

constexpr int kIoBufferBytes = 64 * 1024;

int readFd(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = static_cast<const AudioFileDescriptor*>(opaque)->fd();
    for (;;) {
        const ssize_t n = ::read(fd, buffer, std::size_t(size));
        if (n > 0)
            return int(n);
        // FFmpeg wants the end of the data reported as an error code, not as a count of 0.
        if (n == 0)
            return AVERROR_EOF;
        // A read interrupted by a signal is tried again instead of failing the file.
        if (errno != EINTR)
            return AVERROR(errno);
    }
}

std::int64_t seekFd(void* opaque, std::int64_t offset, int whence) {
    const auto* file = static_cast<const AudioFileDescriptor*>(opaque);
    // AVSEEK_SIZE asks for the file's size and must not move the read position.
    if (whence & AVSEEK_SIZE)
        return file->size();
    // AVSEEK_FORCE is a hint added to whence; lseek would reject the value with that bit left in.
    const off_t at = ::lseek(file->fd(), off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// The MPEG-4 demuxer over our descriptor, with the audio stream's decoder when asked for.
class Demuxer {
public:
    Demuxer(const AudioFileDescriptor& file, bool withDecoder)
        : file_(file) {
        // The destructor does not run when a constructor throws, so whatever open() had made by
        // then is released here.
        try {
            open(withDecoder);
        } catch (...) {
            release();
            throw;
        }
    }

    ~Demuxer() { release(); }
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

private:
    void open(bool withDecoder) {
        // This check has to come first, because ffmpeg::api() dereferences the table that load()
        // returns.
        if (!ffmpeg::load())
            fail(AudioStatus::unspecified, kCannotOpenAudio, ffmpeg::loadFailure());
        const AudioFileDescriptor& file = file_;
        // The descriptor is shared with any earlier demuxer and stays where that one stopped
        // reading, so it is rewound before probing.
        if (::lseek(file.fd(), 0, SEEK_SET) != 0)
            fail(AudioStatus::ioError);
        auto* buffer = static_cast<unsigned char*>(ffmpeg::api().av_malloc(kIoBufferBytes));
        if (!buffer || !(io_ = ffmpeg::api().avio_alloc_context(buffer, kIoBufferBytes, 0,
                                                                const_cast<AudioFileDescriptor*>(&file),
                                                                readFd, nullptr, seekFd))) {
            // Reached when either allocation failed: av_free accepts null, and without a context
            // the buffer still belongs to us.
            ffmpeg::api().av_free(buffer);
            fail(AudioStatus::outOfMemory);
        }
        // The type is judged from the content. FFmpeg names this demuxer with a comma-separated
        // list that begins with "mov,", hence the prefix test.
        const AVInputFormat* format = nullptr;
        if (ffmpeg::api().av_probe_input_buffer2(io_, &format, "", nullptr, 0, 0) < 0 || !format ||
            !std::string_view(format->name).starts_with("mov,"))
            fail(AudioStatus::unsupportedFileType);
        format_ = ffmpeg::api().avformat_alloc_context();
        if (!format_)
            fail(AudioStatus::outOfMemory);
        format_->pb = io_;
        // With this flag avformat_close_input leaves pb alone, and release() frees it.
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (ffmpeg::api().avformat_open_input(&format_, "", format, nullptr) < 0) {
            // Running out of memory here means a table claiming more entries than any file has (see
            // ffmpeg::load): a damaged file, not a full machine.
            format_ = nullptr; // freed by the failed open
            fail(AudioStatus::invalidFile);
        }
        const AVCodec* codec = nullptr;
        stream_ = ffmpeg::api().av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_ == AVERROR_STREAM_NOT_FOUND)
            fail(AudioStatus::unsupportedDataFormat, kCannotOpenAudio, "в файле нет звуковой дорожки");
        if (stream_ < 0 || !codec)
            fail(AudioStatus::unsupportedDataFormat);
        // Packets of the other streams, such as cover art or video, are of no use here, so the
        // demuxer is told to drop them.
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (int(i) != stream_)
                format_->streams[i]->discard = AVDISCARD_ALL;
        // nextFrame() needs the three objects made below; stream() and durationSeconds() do
        // without them.
        if (!withDecoder)
            return;
        decoder_ = ffmpeg::api().avcodec_alloc_context3(codec);
        packet_ = ffmpeg::api().av_packet_alloc();
        frame_ = ffmpeg::api().av_frame_alloc();
        if (!decoder_ || !packet_ || !frame_)
            fail(AudioStatus::outOfMemory);
        if (ffmpeg::api().avcodec_parameters_to_context(decoder_, stream()->codecpar) < 0)
            fail(AudioStatus::unsupportedDataFormat);
        // One thread keeps decoding on the caller's thread.
        decoder_->thread_count = 1;
        // Gives the decoder the unit of the packet timestamps, which it needs to adjust them when
        // it trims samples.
        decoder_->pkt_timebase = stream()->time_base;
        if (ffmpeg::api().avcodec_open2(decoder_, codec, nullptr) < 0)
            fail(AudioStatus::unsupportedDataFormat);
    }

    // Works after a partly finished open(): the FFmpeg calls accept null pointers and reset what
    // they free. The format context goes before io_, which it still points to. The I/O buffer is
    // freed through io_ because FFmpeg may have replaced the one first allocated, and
    // avio_context_free does not free it.
    void release() {
        if (!ffmpeg::load())
            return; // nothing was made
        ffmpeg::api().av_frame_free(&frame_);
        ffmpeg::api().av_packet_free(&packet_);
        ffmpeg::api().avcodec_free_context(&decoder_);
        ffmpeg::api().avformat_close_input(&format_);
        if (io_)
            ffmpeg::api().av_freep(&io_->buffer);
        ffmpeg::api().avio_context_free(&io_);
    }

public:
    AVStream* stream() const { return format_->streams[stream_]; }
    AVCodecContext* decoder() const { return decoder_; }

    // The audio stream's duration in seconds as the container states it; NaN when it states none.
    double durationSeconds() const {
        // The stream counts in its own time base, so 441000 units of 1/44100 give 10 seconds. The
        // container's overall duration, in microseconds, is the fallback.
        const AVStream* s = stream();
        if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
            return double(s->duration) * av_q2d(s->time_base);
        if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
            return double(format_->duration) / AV_TIME_BASE;
        return NAN;
    }

    // The next decoded frame, or null at the end of the stream. A damaged packet is skipped, as
    // players do; a stream that cannot be read further ends there.
    AVFrame* nextFrame() {
        for (;;) {
            // The decoder is asked before a packet is read, since one packet may give several
            // frames. EAGAIN means it has nothing ready and wants more input.
            const int received = ffmpeg::api().avcodec_receive_frame(decoder_, frame_);
            if (received == 0)
                return frame_;
            // Once draining, anything other than a frame ends the stream, so no packet is sent
            // after the flush.
            if (received == AVERROR_EOF || draining_)
                return nullptr;
            if (received != AVERROR(EAGAIN))
                fail(AudioStatus::invalidFile, kCannotReadAudio);
            const int r = ffmpeg::api().av_read_frame(format_, packet_);
            if (r < 0) {
                // Damaged container data counts as the end, which keeps the audio decoded so far;
                // other read errors are thrown.
                if (r != AVERROR_EOF && r != AVERROR_INVALIDDATA)
                    fail(r == AVERROR(ENOMEM) ? AudioStatus::outOfMemory : AudioStatus::ioError,
                         kCannotReadAudio);
                // A null packet starts the flush: the frames the decoder still holds come out
                // before it reports the end.
                ffmpeg::api().avcodec_send_packet(decoder_, nullptr);
                draining_ = true;
                continue;
            }
            // The result is not looked at, so a packet the decoder refuses is dropped and the loop
            // goes on to the next.
            if (packet_->stream_index == stream_)
                ffmpeg::api().avcodec_send_packet(decoder_, packet_);
            // packet_ is reused, so its data is released on each pass, whichever stream it came
            // from.
            ffmpeg::api().av_packet_unref(packet_);
        }
    }

    [[noreturn]] void fail(OSStatus status, std::string_view what = kCannotOpenAudio,
                           std::string_view detail = {}) const {
        throw AudioFileError::forFile(status, what, file_.path(), detail);
    }

private:
    // Borrowed, and also read by the callbacks of io_, so the descriptor must outlive this object.
    const AudioFileDescriptor& file_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    // Not reset once set; decoding again takes a new Demuxer.
    bool draining_ = false;
};

// Between calls pending_ is either null, meaning the end of the stream, or has at least one unread
// sample at offset_. That sample is the one at position_, which seekTo() relies on.
class Mpeg4AudioFileReader final : public AudioFileReaderBase {
public:
    explicit Mpeg4AudioFileReader(std::unique_ptr<AudioFileDescriptor> file)
        : AudioFileReaderBase(std::move(file)) {
        restart();
        // The decoder tells the real layout only with its first frame (parametric stereo turns a mono
        // header into two channels), so the format comes from that frame.
        int channels = demuxer_->decoder()->ch_layout.nb_channels;
        // The header's values are kept when not a single frame can be decoded.
        int rate = demuxer_->decoder()->sample_rate;
        if (pull()) {
            channels = pending_->ch_layout.nb_channels;
            rate = pending_->sample_rate;
        }
        if (channels < 1 || std::uint32_t(channels) > kMaxAudioChannels || rate < 1)
            fail(AudioStatus::unsupportedDataFormat, kCannotOpenAudio);
        processing_ = AudioStreamDescription::float32(rate, std::uint32_t(channels), false);
        fileFormat_ = AudioStreamDescription{double(rate),
                                             std::uint32_t(demuxer_->stream()->codecpar->codec_tag),
                                             0,
                                             0,
                                             0,
                                             0,
                                             std::uint32_t(channels),
                                             0};
        const double seconds = demuxer_->durationSeconds();
        // 2.5 seconds at 44100 Hz give 110250 frames; an unknown duration gives 0.
        length_ = std::isfinite(seconds) ? std::int64_t(std::llround(seconds * rate)) : 0;
        // Never promise more than the data could hold: AAC needs at least a few bytes per 1024 frames.
        length_ = std::clamp<std::int64_t>(length_, 0, file_->size() * 1024);
        if (!pending_)
            length_ = 0;
    }

private:
    // Skips decoded samples until the target is reached. From 3000 to 5000 with 1024-sample
    // frames, it passes the 72 left in the current frame, then a whole frame, then 904 of the
    // next, where offset_ ends. A target past the end leaves pending_ null.
    void seekTo(std::int64_t frame) override {
        std::int64_t at = position_;
        if (frame < at) {
            // Seeking in AAC lands on packet boundaries with decoder pre-roll; decoding from the start
            // is exact, and positions move backwards rarely.
            restart();
            // restart() leaves no frame pending, and the loop below would stop at once without
            // one.
            pull();
            at = 0;
        }
        while (at < frame && pending_) {
            const auto skip = std::min<std::int64_t>(frame - at, available());
            offset_ += int(skip);
            at += skip;
            if (available() == 0)
                pull();
        }
    }

    // Fills the buffer from its start across as many decoded frames as needed; fewer than wanted
    // are returned when the stream ends.
    std::uint32_t readFrames(PcmBuffer& buffer, std::uint32_t wanted) override {
        std::uint32_t got = 0;
        while (got < wanted && pending_) {
            const auto n = std::uint32_t(std::min<std::int64_t>(wanted - got, available()));
            for (std::uint32_t c = 0; c < processing_.channelsPerFrame; ++c)
                std::memcpy(buffer.floatChannel(c) + got, channel(c) + offset_, n * sizeof(float));
            got += n;
            offset_ += int(n);
            // The next frame is fetched as soon as this one is used up, so an error in it is
            // thrown from this call.
            if (available() == 0)
                pull();
        }
        return got;
    }

    void restart() {
        // The frame belongs to the demuxer, so the pointer is cleared before the demuxer is
        // destroyed. If reopening throws, the reader is left at the end of the stream.
        pending_ = nullptr;
        demuxer_.reset();
        demuxer_ = std::make_unique<Demuxer>(*file_, true);
    }

    std::int64_t available() const { return pending_ ? pending_->nb_samples - offset_ : 0; }

    // extended_data is used because a frame's plain data array holds just eight pointers, too few
    // for planar audio with more channels.
    const float* channel(std::uint32_t c) const {
        return pending_->format == AV_SAMPLE_FMT_FLTP
                   ? reinterpret_cast<const float*>(pending_->extended_data[c])
                   : converted_[c].data();
    }

    // Decodes the next frame into pending_ (converted to float planar when the decoder gives another
    // sample format); false at the end of the stream.
    bool pull() {
        offset_ = 0;
        pending_ = demuxer_->nextFrame();
        // Frames without samples are passed over, so a non-null pending_ has something to read.
        while (pending_ && pending_->nb_samples == 0)
            pending_ = demuxer_->nextFrame();
        if (!pending_)
            return false;
        // A channel count of 0 means the format is not set yet, as in the constructor's first
        // pull. Later frames must match it, because readFrames() copies that many channels.
        if (processing_.channelsPerFrame != 0 &&
            (std::uint32_t(pending_->ch_layout.nb_channels) != processing_.channelsPerFrame ||
             pending_->sample_rate != int(processing_.sampleRate)))
            fail(AudioStatus::invalidFile, kCannotReadAudio, "формат звука меняется посреди файла");
        if (pending_->format != AV_SAMPLE_FMT_FLTP)
            convert();
        return true;
    }

    // Layout and rate are the same on both sides, so just the sample format changes. The converter
    // is made for the first frame that needs it and then reused.
    void convert() {
        const int channels = pending_->ch_layout.nb_channels;
        if (!swr_) {
            SwrContext* swr = nullptr;
            const int made = ffmpeg::api().swr_alloc_set_opts2(
                &swr, &pending_->ch_layout, AV_SAMPLE_FMT_FLTP, pending_->sample_rate, &pending_->ch_layout,
                AVSampleFormat(pending_->format), pending_->sample_rate, 0, nullptr);
            // Owned before the checks, so a failure below frees it too.
            swr_.reset(swr);
            if (made < 0 || ffmpeg::api().swr_init(swr) < 0)
                fail(AudioStatus::unsupportedDataFormat, kCannotReadAudio);
            converted_.resize(std::size_t(channels));
        }
        std::uint8_t* out[kMaxAudioChannels];
        for (int c = 0; c < channels; ++c) {
            // These buffers grow but do not shrink; the valid length is the frame's nb_samples,
            // not the vector's size.
            if (converted_[std::size_t(c)].size() < std::size_t(pending_->nb_samples))
                converted_[std::size_t(c)].resize(std::size_t(pending_->nb_samples));
            out[c] = reinterpret_cast<std::uint8_t*>(converted_[std::size_t(c)].data());
        }
        // Without resampling, as many samples must come out as went in; any other result is an
        // error.
        if (ffmpeg::api().swr_convert(swr_.get(), out, pending_->nb_samples,
                                      const_cast<const std::uint8_t**>(pending_->extended_data),
                                      pending_->nb_samples) != pending_->nb_samples)
            fail(AudioStatus::invalidFile, kCannotReadAudio);
    }

    std::unique_ptr<Demuxer> demuxer_;
    AVFrame* pending_ = nullptr; // owned by the demuxer
    int offset_ = 0;
    struct SwrFree {
        void operator()(SwrContext* s) const { ffmpeg::api().swr_free(&s); }
    };
    std::unique_ptr<SwrContext, SwrFree> swr_;
    std::vector<std::vector<float>> converted_;
};

} // namespace

// All opening work happens in the constructor, so a bad file throws here and not at the first
// read.
std::unique_ptr<AudioFileReader> openMpeg4AudioFile(std::unique_ptr<AudioFileDescriptor> file) {
    return std::make_unique<Mpeg4AudioFileReader>(std::move(file));
}

} // namespace velnor
