#pragma once

#include "Platform/Audio/AudioStreamDescription.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace velnor {

// One buffer of a buffer list: a pointer into memory the caller owns, its size in bytes and the
// channels interleaved in it.
struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;
    void* data = nullptr;
};

// A buffer list over caller memory: nothing is copied or owned, and the buffers live inline so that
// building one on an audio thread never allocates. One buffer for interleaved audio, one per channel
// for planar audio.
class AudioBufferList {
public:
    AudioBufferList() = default;

    std::uint32_t count() const { return count_; }
    // Sets the number of buffers; more than kMaxAudioChannels is clamped.
    void setCount(std::uint32_t n) { count_ = n < kMaxAudioChannels ? n : kMaxAudioChannels; }
    AudioBuffer& operator[](std::uint32_t i) { return buffers_[i]; }
    const AudioBuffer& operator[](std::uint32_t i) const { return buffers_[i]; }
    std::span<AudioBuffer> buffers() { return {buffers_.data(), count_}; }
    std::span<const AudioBuffer> buffers() const { return {buffers_.data(), count_}; }

    // Appends a buffer; false when the list is full.
    bool push(AudioBuffer buffer) {
        if (count_ >= kMaxAudioChannels)
            return false;
        buffers_[count_++] = buffer;
        return true;
    }

    // Frames held, read off the first buffer as `format` lays them out; 0 when the list is empty or
    // the format has no frame size.
    std::uint32_t frameCount(const AudioStreamDescription& format) const {
        if (count_ == 0 || buffers_[0].data == nullptr || format.bytesPerFrame == 0)
            return 0;
        return buffers_[0].dataByteSize / format.bytesPerFrame;
    }

    // True when the list has the shape `format` needs for `frames` frames: the right buffer count,
    // channels per buffer, data present and room for the frames in every buffer.
    bool fits(const AudioStreamDescription& format, std::uint32_t frames) const;

private:
    std::array<AudioBuffer, kMaxAudioChannels> buffers_{};
    std::uint32_t count_ = 0;
};

inline bool AudioBufferList::fits(const AudioStreamDescription& format, std::uint32_t frames) const {
    if (!format.isSupportedPCM() || count_ != format.bufferCount())
        return false;
    const std::uint64_t bytes = std::uint64_t(frames) * format.bytesPerFrame;
    for (std::uint32_t i = 0; i < count_; ++i) {
        const AudioBuffer& b = buffers_[i];
        if (b.numberChannels != format.channelsPerBuffer() || b.dataByteSize < bytes || (bytes && !b.data))
            return false;
    }
    return true;
}

} // namespace velnor
