/*
 * Encodes PCM buffers to AAC in an MP4-family file through ffmpeg's encoder and muxer. The
 * constructor sets up the whole chain and writes the header; write() converts samples into frame_
 * and, each time it is full, passes it through encodeFrame() to send(), which moves finished
 * packets into the file. close() encodes the remainder, drains the encoder and writes the trailer,
 * without which the file is incomplete. Errors leave through fail() as AudioFileError. No member
 * is locked, so calls on one object must not overlap.
 */
#include "Platform/Audio/AacFileOutput.hpp"

#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/FfmpegSupport.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

namespace velnor {
namespace {

constexpr const char* kCannotCreate = "Не удалось создать аудиофайл";
constexpr const char* kCannotWrite = "Не удалось записать аудиофайл";

// ffmpeg reports system errors as negated errno values and its own as large negative tags. So -28
// becomes fromErrno(28), while AVERROR_EOF, far below -4096, becomes ioError.
OSStatus statusFor(int averror) {
    if (averror == AVERROR(ENOMEM))
        return AudioStatus::outOfMemory;
    return averror < 0 && averror > -4096 ? AudioStatus::fromErrno(AVUNERROR(averror)) : AudioStatus::ioError;
}

class AacFileOutput final : public AudioFileOutput {
public:
    // The file is opened only after the encoder has accepted the settings, so unsupported ones
    // leave an existing file untouched. Nothing here resamples or mixes: `settings` and
    // `processingFormat` must agree on sample rate and channels.
    AacFileOutput(const std::filesystem::path& path, const AudioFileSettings& settings,
                  const AudioStreamDescription& processingFormat)
        : path_(path)
        , format_(processingFormat) {
        if (!ffmpeg::load())
            fail(AudioStatus::unspecified, kCannotCreate, ffmpeg::loadFailure());
        // The container is chosen by the path's extension: ".m4a" gives "ipod" and ".mp4" gives
        // "mp4". Other containers are refused.
        const AVOutputFormat* container = ffmpeg::api().av_guess_format(nullptr, path.c_str(), nullptr);
        if (!container ||
            !(std::string_view(container->name) == "ipod" || std::string_view(container->name) == "mp4"))
            fail(AudioStatus::unsupportedFileType, kCannotCreate);
        if (ffmpeg::api().avformat_alloc_output_context2(&muxer_, container, nullptr, path.c_str()) < 0)
            fail(AudioStatus::outOfMemory, kCannotCreate);
        const AVCodec* codec = ffmpeg::api().avcodec_find_encoder_by_name("aac");
        stream_ = codec ? ffmpeg::api().avformat_new_stream(muxer_, nullptr) : nullptr;
        encoder_ = codec ? ffmpeg::api().avcodec_alloc_context3(codec) : nullptr;
        if (!stream_ || !encoder_)
            fail(AudioStatus::unsupportedDataFormat, kCannotCreate);
        const int rate = int(std::lround(settings.sampleRate));
        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder_->sample_rate = rate;
        encoder_->ch_layout = ffmpeg::layoutFor(int(settings.channels));
        encoder_->bit_rate = settings.bitRate;
        // One tick is one sample, so timestamps are plain sample counts.
        encoder_->time_base = AVRational{1, rate};
        encoder_->thread_count = 1;
        // Such containers keep the codec configuration in their header instead of in the stream.
        // The flag has to be set before the encoder is opened.
        if (muxer_->oformat->flags & AVFMT_GLOBALHEADER)
            encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // An encoder without a fixed frame size is refused, because write() would copy 0 samples
        // per pass and never finish.
        if (ffmpeg::api().avcodec_open2(encoder_, codec, nullptr) < 0 || encoder_->frame_size <= 0)
            fail(AudioStatus::unsupportedDataFormat, kCannotCreate);
        if (ffmpeg::api().avcodec_parameters_from_context(stream_->codecpar, encoder_) < 0)
            fail(AudioStatus::unsupportedDataFormat, kCannotCreate);
        stream_->time_base = encoder_->time_base;

        frame_ = ffmpeg::api().av_frame_alloc();
        packet_ = ffmpeg::api().av_packet_alloc();
        if (!frame_ || !packet_)
            fail(AudioStatus::outOfMemory, kCannotCreate);
        frame_->format = AV_SAMPLE_FMT_FLTP;
        // Format, sample count and channel layout must be set before av_frame_get_buffer, which
        // sizes the planes from them.
        frame_->nb_samples = encoder_->frame_size;
        frame_->sample_rate = rate;
        if (ffmpeg::api().av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0 ||
            ffmpeg::api().av_frame_get_buffer(frame_, 0) < 0)
            fail(AudioStatus::outOfMemory, kCannotCreate);

        // Replace whatever is there, as creating an audio file does.
        if (const int opened = ffmpeg::api().avio_open(&muxer_->pb, path.c_str(), AVIO_FLAG_WRITE);
            opened < 0)
            fail(statusFor(opened), kCannotCreate);
        // The edit list that trims the encoder's priming and padding counts in the movie's time scale,
        // by default milliseconds; at the sample rate the file keeps its exact length in frames.
        AVDictionary* options = nullptr;
        ffmpeg::api().av_dict_set_int(&options, "movie_timescale", rate, 0);
        const int r = ffmpeg::api().avformat_write_header(muxer_, &options);
        // The muxer leaves options it did not use in the dictionary, so it is freed before the
        // result is looked at, on failure too.
        ffmpeg::api().av_dict_free(&options);
        if (r < 0)
            fail(statusFor(r), kCannotCreate);
        // From here on fail() no longer releases anything; the destructor does.
        headerWritten_ = true;
    }

    // A destructor must not throw, so an error while finishing is lost here. Callers that need to
    // know whether the file is complete call close() themselves.
    ~AacFileOutput() override {
        try {
            close();
        } catch (const AudioFileError&) {
        }
        release();
    }

    const AudioStreamDescription& processingFormat() const override { return format_; }

    // Samples that do not fill a frame wait in frame_ for the next call. With a frame_size of 1024
    // and an empty frame, 2500 samples are copied as 1024, 1024 and 452; two frames are encoded
    // and filled_ stays at 452.
    void write(const PcmBuffer& buffer) override {
        if (closed_)
            fail(AudioStatus::notOpen, kCannotWrite);
        if (buffer.format() != format_)
            fail(AudioStatus::paramError, kCannotWrite);
        const std::uint32_t frames = buffer.frameLength();
        // The encoder takes frames of exactly frame_size samples; buffers of any length are re-chunked.
        for (std::uint32_t done = 0; done < frames;) {
            const std::uint32_t n =
                std::min<std::uint32_t>(frames - done, std::uint32_t(encoder_->frame_size - filled_));
            // The encoder may still hold the buffer of the last frame sent. In that case this
            // gives frame_ a new buffer with the same contents, so it must come before copyIn()
            // takes its pointers.
            if (ffmpeg::api().av_frame_make_writable(frame_) < 0)
                fail(AudioStatus::outOfMemory, kCannotWrite);
            copyIn(buffer, done, n);
            filled_ += int(n);
            done += n;
            if (filled_ == encoder_->frame_size)
                encodeFrame();
        }
        length_ += frames;
    }

    void close() override {
        if (closed_)
            return;
        // Set first, so that a close which throws is not repeated by the destructor; release()
        // then closes the file.
        closed_ = true;
        int r = 0;
        if (filled_ > 0) {
            // Only the last frame may be shorter than frame_size, and closed_ already keeps
            // further writes out.
            frame_->nb_samples = filled_;
            encodeFrame();
        }
        // A null frame tells the encoder that no more input comes, and send() then collects the
        // packets it was holding back.
        send(nullptr);
        r = ffmpeg::api().av_write_trailer(muxer_);
        // The file is closed even if the trailer failed; of two errors the trailer's is reported.
        const int closing = ffmpeg::api().avio_closep(&muxer_->pb);
        if (r >= 0)
            r = closing;
        if (r < 0)
            fail(statusFor(r), kCannotWrite);
    }

    std::int64_t length() const override { return length_; }

private:
    // Copies `n` samples per channel, from sample `from` on, behind the filled_ samples already in
    // the frame. The caller keeps filled_ + n within frame_size. Source samples lie `stride`
    // apart: with stride 2 and from 3, the second one read is at index 8.
    void copyIn(const PcmBuffer& buffer, std::uint32_t from, std::uint32_t n) {
        const std::uint32_t channels = format_.channelsPerFrame;
        const std::uint32_t stride = buffer.stride();
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* out = reinterpret_cast<float*>(frame_->extended_data[c]) + filled_;
            if (const float* in = buffer.floatChannel(c)) {
                if (stride == 1)
                    std::memcpy(out, in + from, n * sizeof(float));
                else
                    for (std::uint32_t i = 0; i < n; ++i)
                        out[i] = in[std::size_t(from + i) * stride];
            } else if (const std::int16_t* samples = buffer.int16Channel(c)) {
                // Scales full range to -1..1: -32768 becomes -1.0 and 16384 becomes 0.5. The
                // 32-bit branch does the same with 2^31.
                for (std::uint32_t i = 0; i < n; ++i)
                    out[i] = float(samples[std::size_t(from + i) * stride]) * (1.0f / 32768.0f);
            } else if (const std::int32_t* samples = buffer.int32Channel(c)) {
                for (std::uint32_t i = 0; i < n; ++i)
                    out[i] = float(samples[std::size_t(from + i) * stride]) * (1.0f / 2147483648.0f);
            }
        }
    }

    void encodeFrame() {
        // The timestamp is the number of samples sent before this frame: 0, 1024, 2048 for frames
        // of 1024.
        frame_->pts = samplesSent_;
        samplesSent_ += frame_->nb_samples;
        filled_ = 0;
        send(frame_);
    }

    void send(AVFrame* frame) {
        if (const int r = ffmpeg::api().avcodec_send_frame(encoder_, frame); r < 0)
            fail(statusFor(r), kCannotWrite);
        for (;;) {
            const int r = ffmpeg::api().avcodec_receive_packet(encoder_, packet_);
            // EAGAIN means the encoder wants more input, EOF that it is fully drained; both end
            // the loop normally.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0)
                fail(AudioStatus::ioError, kCannotWrite);
            packet_->stream_index = stream_->index;
            // The muxer may have changed the stream's time base while writing the header, so the
            // two can differ.
            ffmpeg::api().av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
            const int written = ffmpeg::api().av_write_frame(muxer_, packet_);
            // av_write_frame leaves the packet's reference with the caller, so it is dropped
            // before the result is checked.
            ffmpeg::api().av_packet_unref(packet_);
            // Output is buffered, so a failed disk write may show up only in the I/O context's
            // error field.
            if (written < 0 || (muxer_->pb && muxer_->pb->error < 0))
                fail(statusFor(written < 0 ? written : muxer_->pb->error), kCannotWrite);
        }
    }

    // If the constructor throws, the destructor does not run, so what was made so far is released
    // here. Later failures leave the members in place for the destructor.
    [[noreturn]] void fail(OSStatus status, const char* what, std::string_view detail = {}) {
        if (!headerWritten_)
            release();
        throw AudioFileError::forFile(status, what, path_, detail);
    }

    // Also works on a half-built object, since ffmpeg's free functions accept null pointers. The
    // file is closed before the muxer goes, because freeing the context does not close it.
    void release() {
        if (!ffmpeg::load())
            return; // nothing was made
        ffmpeg::api().av_packet_free(&packet_);
        ffmpeg::api().av_frame_free(&frame_);
        ffmpeg::api().avcodec_free_context(&encoder_);
        if (muxer_) {
            if (muxer_->pb)
                ffmpeg::api().avio_closep(&muxer_->pb);
            ffmpeg::api().avformat_free_context(muxer_);
            muxer_ = nullptr;
        }
    }

    std::filesystem::path path_;
    AudioStreamDescription format_;
    AVFormatContext* muxer_ = nullptr;
    // Owned by muxer_ and freed with it.
    AVStream* stream_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    // Samples waiting in frame_, below frame_size between calls.
    int filled_ = 0;
    std::int64_t samplesSent_ = 0;
    // Samples accepted by write(), including those not yet encoded; samplesSent_ counts only what
    // went to the encoder.
    std::int64_t length_ = 0;
    bool headerWritten_ = false;
    bool closed_ = false;
};

} // namespace

std::unique_ptr<AudioFileOutput> createAacFile(const std::filesystem::path& path,
                                               const AudioFileSettings& settings,
                                               const AudioStreamDescription& processingFormat) {
    return std::make_unique<AacFileOutput>(path, settings, processingFormat);
}

} // namespace velnor
