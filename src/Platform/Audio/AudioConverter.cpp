#include "Platform/Audio/AudioConverter.hpp"

#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/FfmpegSupport.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <cmath>
#include <vector>

namespace velnor {
namespace {

AVSampleFormat sampleFormatOf(const AudioStreamDescription& d) {
    const bool planar = !d.isInterleaved();
    switch (d.sampleFormat().value_or(SampleFormat::float32)) {
    case SampleFormat::float32:
        return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    case SampleFormat::int16:
        return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case SampleFormat::int32:
        return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    }
    return AV_SAMPLE_FMT_NONE;
}

// The channel rule, as weights[out][in]: the same count passes through; many to one averages, so sound
// on all channels keeps its level for recognition and the sum never clips (FFmpeg's own downmix
// weights each side by 0.707 and can clip); one to many copies; otherwise channels map by index and
// extra outputs stay silent.
std::vector<double> channelMatrix(std::uint32_t in, std::uint32_t out) {
    std::vector<double> m(std::size_t(in) * out, 0.0);
    for (std::uint32_t o = 0; o < out; ++o)
        for (std::uint32_t i = 0; i < in; ++i) {
            double w = 0;
            if (out == 1)
                w = 1.0 / in;
            else if (in == 1)
                w = 1.0;
            else if (i == o)
                w = 1.0;
            m[std::size_t(o) * in + i] = w;
        }
    return m;
}

SwrContext* makeResampler(const AudioStreamDescription& in, const AudioStreamDescription& out) {
    if (!ffmpeg::load())
        return nullptr; // the reason is logged once
    AVChannelLayout inLayout = ffmpeg::layoutFor(int(in.channelsPerFrame));
    AVChannelLayout outLayout = ffmpeg::layoutFor(int(out.channelsPerFrame));
    SwrContext* swr = nullptr;
    int r = ffmpeg::api().swr_alloc_set_opts2(&swr, &outLayout, sampleFormatOf(out),
                                              int(std::lround(out.sampleRate)), &inLayout, sampleFormatOf(in),
                                              int(std::lround(in.sampleRate)), 0, nullptr);
    ffmpeg::api().av_channel_layout_uninit(&inLayout);
    ffmpeg::api().av_channel_layout_uninit(&outLayout);
    if (r >= 0 && in.channelsPerFrame != out.channelsPerFrame) {
        const auto matrix = channelMatrix(in.channelsPerFrame, out.channelsPerFrame);
        r = ffmpeg::api().swr_set_matrix(swr, matrix.data(), int(in.channelsPerFrame));
    }
    if (r >= 0)
        r = ffmpeg::api().swr_init(swr);
    if (r < 0)
        ffmpeg::api().swr_free(&swr);
    return swr;
}

// Pointers to the buffer's channels (or its one interleaved buffer) from frame `from` on.
void pointersAt(const PcmBuffer& buffer, std::uint32_t from, std::uint8_t* (&out)[kMaxAudioChannels]) {
    const AudioBufferList list = buffer.capacityBufferList();
    const std::size_t offset = std::size_t(from) * buffer.format().bytesPerFrame;
    for (std::uint32_t i = 0; i < list.count(); ++i)
        out[i] = static_cast<std::uint8_t*>(list[i].data) + offset;
}

} // namespace

struct AudioConverter::State {
    SwrContext* swr = nullptr;
    bool inputEnded = false; // the input block answered endOfStream; only flushing remains
    bool drained = false;    // everything has been delivered
    ~State() {
        if (swr)
            ffmpeg::api().swr_free(&swr);
    }
};

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioStreamDescription& input,
                                                     const AudioStreamDescription& output) {
    if (!input.isSupportedPCM() || !output.isSupportedPCM())
        return nullptr;
    // The resampler takes whole rates; a fraction of a hertz (a measured device rate) is rounded.
    if (input.sampleRate >= INT32_MAX || output.sampleRate >= INT32_MAX)
        return nullptr;
    auto state = std::make_unique<State>();
    state->swr = makeResampler(input, output);
    if (!state->swr)
        return nullptr;
    return std::unique_ptr<AudioConverter>(new AudioConverter(input, output, std::move(state)));
}

AudioConverter::AudioConverter(const AudioStreamDescription& input, const AudioStreamDescription& output,
                               std::unique_ptr<State> state)
    : input_(input)
    , output_(output)
    , state_(std::move(state)) {}

AudioConverter::~AudioConverter() = default;

void AudioConverter::reset() {
    if (SwrContext* fresh = makeResampler(input_, output_)) {
        ffmpeg::api().swr_free(&state_->swr);
        state_->swr = fresh;
    }
    state_->inputEnded = false;
    state_->drained = false;
}

AudioConverter::Result AudioConverter::convert(PcmBuffer& output, InputBlock input) {
    output.setFrameLength(0);
    auto failure = [&output](const char* detail) {
        output.setFrameLength(0);
        return Result{Status::error,
                      std::make_exception_ptr(AudioFileError(
                          AudioStatus::paramError, std::string("Ошибка преобразования звука: ") + detail))};
    };
    if (output.format() != output_)
        return failure("выходной буфер в другом формате");
    if (state_->drained)
        return {Status::endOfStream, nullptr};

    const std::uint32_t capacity = output.frameCapacity();
    std::uint32_t length = 0;
    std::uint8_t* out[kMaxAudioChannels];
    const std::uint8_t* in[kMaxAudioChannels];
    // A non-null input with no frames asks the resampler for what it holds without ending the stream.
    static const std::uint8_t none = 0;
    const std::uint8_t* nothing[kMaxAudioChannels];
    for (auto& p : nothing)
        p = &none;

    for (;;) {
        pointersAt(output, length, out);
        const int made = ffmpeg::api().swr_convert(state_->swr, out, int(capacity - length),
                                                   state_->inputEnded ? nullptr : nothing, 0);
        if (made < 0)
            return failure(ffmpeg::errorText(made).c_str());
        length += std::uint32_t(made);
        output.setFrameLength(length);
        if (length == capacity)
            return {Status::haveData, nullptr};
        if (state_->inputEnded) {
            // The flush gave less than there was room for: nothing is left.
            state_->drained = true;
            return {length > 0 ? Status::haveData : Status::endOfStream, nullptr};
        }

        const double wanted = std::ceil(double(capacity - length) * input_.sampleRate / output_.sampleRate);
        const ConverterInput answer =
            input(std::uint32_t(std::max(1.0, std::min(wanted, double(UINT32_MAX)))));
        switch (answer.status) {
        case ConverterInput::Status::noDataNow:
            return {Status::inputRanDry, nullptr};
        case ConverterInput::Status::endOfStream:
            state_->inputEnded = true;
            continue;
        case ConverterInput::Status::haveData:
            break;
        }
        const PcmBuffer* buffer = answer.buffer;
        if (!buffer || buffer->format() != input_)
            return failure("входной буфер в другом формате");
        // An empty buffer would have the converter ask again forever; it counts as no data for now.
        if (buffer->frameLength() == 0)
            return {Status::inputRanDry, nullptr};
        const AudioBufferList list = buffer->bufferList();
        for (std::uint32_t i = 0; i < list.count(); ++i)
            in[i] = static_cast<const std::uint8_t*>(list[i].data);
        pointersAt(output, length, out);
        const int converted = ffmpeg::api().swr_convert(state_->swr, out, int(capacity - length), in,
                                                        int(buffer->frameLength()));
        if (converted < 0)
            return failure(ffmpeg::errorText(converted).c_str());
        length += std::uint32_t(converted);
        output.setFrameLength(length);
    }
}

} // namespace velnor
