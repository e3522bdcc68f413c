#pragma once

#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace velnor {

// A PCM buffer: a supported format, a capacity in frames and a length (the frames that hold audio).
// It either owns zero-filled memory, or wraps a caller's buffer list without copying it. Move-only.
//
//   auto buffer = PcmBuffer::make(AudioStreamDescription::float32(48000, 2), 4096);
//   float* left = buffer->floatChannel(0);
class PcmBuffer {
public:
    // Largest buffer `make` will allocate, so that no size read from a file can drive a huge allocation.
    static constexpr std::uint64_t kMaxBytes = std::uint64_t(1) << 30;

    // A new zero-filled buffer; none when the format is not supported PCM, the capacity is 0 or the
    // memory would exceed kMaxBytes or cannot be had. Length starts at 0.
    static std::optional<PcmBuffer> make(const AudioStreamDescription& format, std::uint32_t frameCapacity);
    // A buffer over `list`'s memory, nothing copied; none when the list does not have `format`'s shape.
    // Capacity and length are the frames the smallest buffer holds. The memory must outlive the buffer.
    static std::optional<PcmBuffer> wrap(const AudioStreamDescription& format, const AudioBufferList& list);

    PcmBuffer(PcmBuffer&&) noexcept = default;
    PcmBuffer& operator=(PcmBuffer&&) noexcept = default;
    PcmBuffer(const PcmBuffer&) = delete;
    PcmBuffer& operator=(const PcmBuffer&) = delete;
    ~PcmBuffer();

    const AudioStreamDescription& format() const { return format_; }
    SampleFormat sampleFormat() const { return sampleFormat_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Sets the length, clamped to the capacity.
    void setFrameLength(std::uint32_t frames) {
        frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_;
    }
    std::uint32_t channelCount() const { return format_.channelsPerFrame; }
    // Samples between two frames of one channel: the channel count when interleaved, else 1.
    std::uint32_t stride() const { return format_.channelsPerBuffer(); }

    // The first sample of `channel` (for interleaved audio, the channel's first sample inside the one
    // buffer, with stride() between frames); nullptr when the sample format differs or the channel
    // does not exist.
    float* floatChannel(std::uint32_t channel);
    const float* floatChannel(std::uint32_t channel) const;
    std::int16_t* int16Channel(std::uint32_t channel);
    const std::int16_t* int16Channel(std::uint32_t channel) const;
    std::int32_t* int32Channel(std::uint32_t channel);
    const std::int32_t* int32Channel(std::uint32_t channel) const;

    // The buffers, with byte sizes for the current length (as the platform's buffers report them).
    AudioBufferList bufferList() const;
    // The same with byte sizes for the whole capacity, for a producer that fills the buffer.
    AudioBufferList capacityBufferList() const;

    // Sets every sample of frames [from, capacity) to zero; the length does not change.
    void zero(std::uint32_t from = 0);

private:
    PcmBuffer() = default;
    void* data(std::uint32_t buffer) const { return list_[buffer].data; }
    template <class Sample> const Sample* channel(SampleFormat format, std::uint32_t channel) const;

    AudioStreamDescription format_;
    SampleFormat sampleFormat_ = SampleFormat::float32;
    std::uint32_t frameCapacity_ = 0;
    std::uint32_t frameLength_ = 0;
    AudioBufferList list_;
    std::unique_ptr<std::byte[]> storage_;
};

} // namespace velnor
