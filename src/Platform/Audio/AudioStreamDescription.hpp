#pragma once

#include <cstdint>
#include <optional>

namespace velnor {

// The sample formats our audio code handles: 32-bit float and 16- or 32-bit signed integer, native
// endian.
enum class SampleFormat { float32, int16, int32 };

// Most channels a stream may have; buffer lists keep this many buffers inline so that no audio path
// allocates for them, and a file header claiming more is refused.
inline constexpr std::uint32_t kMaxAudioChannels = 64;

// A stream description with the fields and flag values of the platform's own record, so formats read
// from a device, logged or compared keep the platform's meaning. Only linear PCM in one of the sample
// formats above is "supported" for buffers, files and conversion.
struct AudioStreamDescription {
    static constexpr std::uint32_t kFormatLinearPCM = 0x6C70636D; // 'lpcm'
    static constexpr std::uint32_t kFlagIsFloat = 0x1;
    static constexpr std::uint32_t kFlagIsBigEndian = 0x2;
    static constexpr std::uint32_t kFlagIsSignedInteger = 0x4;
    static constexpr std::uint32_t kFlagIsPacked = 0x8;
    static constexpr std::uint32_t kFlagIsNonInterleaved = 0x20;

    double sampleRate = 0;
    std::uint32_t formatID = kFormatLinearPCM;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    bool operator==(const AudioStreamDescription&) const = default;

    // Packed linear PCM. `interleaved` false gives one buffer per channel (planar), and then bytes per
    // frame describe one buffer, as the platform counts them.
    static AudioStreamDescription pcm(SampleFormat format, double sampleRate, std::uint32_t channels,
                                      bool interleaved);
    static AudioStreamDescription float32(double sampleRate, std::uint32_t channels,
                                          bool interleaved = false) {
        return pcm(SampleFormat::float32, sampleRate, channels, interleaved);
    }
    static AudioStreamDescription int16(double sampleRate, std::uint32_t channels, bool interleaved = true) {
        return pcm(SampleFormat::int16, sampleRate, channels, interleaved);
    }
    static AudioStreamDescription int32(double sampleRate, std::uint32_t channels, bool interleaved = true) {
        return pcm(SampleFormat::int32, sampleRate, channels, interleaved);
    }

    bool isInterleaved() const { return (formatFlags & kFlagIsNonInterleaved) == 0; }
    // The sample format when this is supported PCM (linear PCM, packed, native endian, 1 to
    // kMaxAudioChannels channels, a finite positive rate, consistent sizes); none otherwise.
    std::optional<SampleFormat> sampleFormat() const;
    bool isSupportedPCM() const { return sampleFormat().has_value(); }
    // Buffers in a buffer list of this format: the channel count when planar, else 1.
    std::uint32_t bufferCount() const { return isInterleaved() ? 1 : channelsPerFrame; }
    // Channels carried by each of those buffers.
    std::uint32_t channelsPerBuffer() const { return isInterleaved() ? channelsPerFrame : 1; }
    // Bytes of one sample of one channel (bits per channel rounded up to bytes).
    std::uint32_t bytesPerSample() const { return (bitsPerChannel + 7) / 8; }
};

// Bytes of one sample in `format`.
inline constexpr std::uint32_t bytesPerSample(SampleFormat format) {
    return format == SampleFormat::int16 ? 2 : 4;
}

} // namespace velnor
