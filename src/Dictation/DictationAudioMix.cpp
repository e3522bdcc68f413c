/*
 * Turns captured PCM buffers into the single-channel float form that dictation works with, and
 * copies buffers whole. The mono function picks a channel reader and a sample converter by format
 * and hands both to mixInto, which does the summing and scaling. No state is kept between calls,
 * and results are new buffers rather than views of the input.
 */
#include "Dictation/DictationAudioMix.hpp"

#include "Platform/Audio/PcmBuffer.hpp"

#include <cstring>

namespace velnor::DictationAudioMix {

namespace {

template <class Sample, class Convert>
void mixInto(float* out, const PcmBuffer& buffer, const Sample* (*channel)(const PcmBuffer&, std::uint32_t),
             Convert convert) {
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.channelCount();
    const std::uint32_t stride = buffer.stride();
    const float scale = 1.0f / float(channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        const Sample* in = channel(buffer, c);
        // The first channel assigns instead of adding, so the output need not be zeroed
        // beforehand.
        if (c == 0) {
            for (std::uint32_t i = 0; i < frames; ++i)
                out[i] = convert(in[std::size_t(i) * stride]);
        } else {
            for (std::uint32_t i = 0; i < frames; ++i)
                out[i] += convert(in[std::size_t(i) * stride]);
        }
    }
    // Two channels holding 0.5 and 0.25 sum to 0.75, and the scale of 0.5 makes that 0.375. A
    // single channel skips this pass because its scale is 1.
    if (channels > 1)
        for (std::uint32_t i = 0; i < frames; ++i)
            out[i] *= scale;
}

} // namespace

std::optional<PcmBuffer> mono(const PcmBuffer& buffer) {
    const AudioStreamDescription& format = buffer.format();
    if (buffer.channelCount() == 0 || !format.isSupportedPCM())
        return std::nullopt;
    // An empty buffer still asks for a capacity of one frame; the frame length set below is 0 all
    // the same.
    auto out = PcmBuffer::make(AudioStreamDescription::float32(format.sampleRate, 1),
                               buffer.frameLength() > 0 ? buffer.frameLength() : 1);
    if (!out)
        return std::nullopt;
    out->setFrameLength(buffer.frameLength());
    float* samples = out->floatChannel(0);
    switch (buffer.sampleFormat()) {
    case SampleFormat::float32:
        mixInto<float>(
            samples, buffer, [](const PcmBuffer& b, std::uint32_t c) { return b.floatChannel(c); },
            [](float s) { return s; });
        break;
    // The factor maps -32768 to -1.0 and 16384 to 0.5.
    case SampleFormat::int16:
        mixInto<std::int16_t>(
            samples, buffer, [](const PcmBuffer& b, std::uint32_t c) { return b.int16Channel(c); },
            [](std::int16_t s) { return float(s) * (1.0f / 32768.0f); });
        break;
    // The scaling is done in double because a float holds only 24 significant bits; the result is
    // narrowed once, at the end.
    case SampleFormat::int32:
        mixInto<std::int32_t>(
            samples, buffer, [](const PcmBuffer& b, std::uint32_t c) { return b.int32Channel(c); },
            [](std::int32_t s) { return float(double(s) * (1.0 / 2147483648.0)); });
        break;
    }
    return out;
}

AudioStreamDescription monoFormat(const AudioStreamDescription& format) {
    if (format.channelsPerFrame == 1 && format.sampleFormat() == SampleFormat::float32 &&
        !format.isInterleaved())
        return format;
    // A rate that gives no supported PCM format hands the input format back unchanged, so the
    // result is not mono in every case.
    const auto made = AudioStreamDescription::float32(format.sampleRate, 1);
    return made.isSupportedPCM() ? made : format;
}

std::optional<PcmBuffer> deepCopy(const PcmBuffer& buffer) {
    auto copy = PcmBuffer::make(buffer.format(), buffer.frameCapacity());
    if (!copy)
        return std::nullopt;
    copy->setFrameLength(buffer.frameLength());
    const AudioBufferList from = buffer.bufferList();
    const AudioBufferList to = copy->bufferList();
    for (std::uint32_t i = 0; i < from.count(); ++i)
        std::memcpy(to[i].data, from[i].data, from[i].dataByteSize);
    return copy;
}

bool matchesLayout(const AudioStreamDescription& a, const AudioStreamDescription& b) {
    return a.sampleRate == b.sampleRate && a.channelsPerFrame == b.channelsPerFrame;
}

} // namespace velnor::DictationAudioMix
