/*
 * Builds packed PCM descriptions from a sample format and, in the other direction, recovers the
 * sample format from a description's fields. Both count frame sizes per buffer, so what pcm builds
 * is accepted by sampleFormat when the rate and channel count are in range.
 */
#include "Platform/Audio/AudioStreamDescription.hpp"

#include <cmath>

namespace velnor {

AudioStreamDescription AudioStreamDescription::pcm(SampleFormat format, double sampleRate,
                                                   std::uint32_t channels, bool interleaved) {
    const std::uint32_t sampleBytes = velnor::bytesPerSample(format);
    // Stereo float32 takes 4 * 2 = 8 bytes per frame interleaved, but 4 when planar, where each
    // buffer holds one channel.
    const std::uint32_t frameBytes = sampleBytes * (interleaved ? channels : 1);
    AudioStreamDescription d;
    d.sampleRate = sampleRate;
    d.formatID = kFormatLinearPCM;
    d.formatFlags = (format == SampleFormat::float32 ? kFlagIsFloat : kFlagIsSignedInteger) | kFlagIsPacked |
                    (interleaved ? 0 : kFlagIsNonInterleaved);
    d.bytesPerPacket = frameBytes;
    d.framesPerPacket = 1;
    d.bytesPerFrame = frameBytes;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = sampleBytes * 8;
    return d;
}

std::optional<SampleFormat> AudioStreamDescription::sampleFormat() const {
    if (formatID != kFormatLinearPCM || !std::isfinite(sampleRate) || sampleRate <= 0)
        return std::nullopt;
    if (channelsPerFrame == 0 || channelsPerFrame > kMaxAudioChannels)
        return std::nullopt;
    if ((formatFlags & kFlagIsBigEndian) != 0 || (formatFlags & kFlagIsPacked) == 0 || framesPerPacket != 1)
        return std::nullopt;
    // Width alone cannot tell float32 from int32, so the flags decide; with both flags set, float
    // wins and 16 bits is refused.
    std::optional<SampleFormat> format;
    if ((formatFlags & kFlagIsFloat) != 0 && bitsPerChannel == 32)
        format = SampleFormat::float32;
    else if ((formatFlags & kFlagIsFloat) == 0 && (formatFlags & kFlagIsSignedInteger) != 0 &&
             (bitsPerChannel == 16 || bitsPerChannel == 32))
        format = bitsPerChannel == 16 ? SampleFormat::int16 : SampleFormat::int32;
    else
        return std::nullopt;
    // The channel limit checked above keeps this product at 4 * 64 = 256 or less, so it cannot
    // overflow.
    const std::uint32_t frameBytes = velnor::bytesPerSample(*format) * channelsPerBuffer();
    if (bytesPerFrame != frameBytes || bytesPerPacket != frameBytes)
        return std::nullopt;
    return format;
}

} // namespace velnor
