/*
 * Holds PCM frames behind a buffer list, on memory that make allocates or that wrap borrows. Both
 * factories reject a bad format or shape before they build the object, so the accessors can rely
 * on one sample format and on buffers that hold at least frameCapacity_ frames. The typed channel
 * getters all go through the channel template. The two list getters hand out copies of list_ with
 * byte sizes recomputed from the length or the capacity.
 */
#include "Platform/Audio/PcmBuffer.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace velnor {

PcmBuffer::~PcmBuffer() = default;

std::optional<PcmBuffer> PcmBuffer::make(const AudioStreamDescription& format, std::uint32_t frameCapacity) {
    const auto sampleFormat = format.sampleFormat();
    if (!sampleFormat || frameCapacity == 0)
        return std::nullopt;
    // The size is computed in 64 bits, so a large capacity reaches the kMaxBytes check instead of
    // wrapping to a small number. For 1000 mono float frames, 4000 bytes round up to a stride of
    // 4032.
    const std::uint64_t bufferBytes = std::uint64_t(frameCapacity) * format.bytesPerFrame;
    // Each planar buffer starts on a 64-byte boundary so vector loops see aligned channels.
    const std::uint64_t stride = (bufferBytes + 63) / 64 * 64;
    const std::uint64_t total = stride * format.bufferCount();
    if (total > kMaxBytes)
        return std::nullopt;
    PcmBuffer buffer;
    buffer.storage_.reset(new (std::nothrow) std::byte[total + 64]());
    if (!buffer.storage_)
        return std::nullopt;
    auto base = reinterpret_cast<std::uintptr_t>(buffer.storage_.get());
    // The 64 spare bytes pay for this shift. A base that is 16 past a boundary moves by 48, and
    // the outer remainder turns 64 into 0 for a base already aligned.
    auto* aligned = buffer.storage_.get() + ((64 - base % 64) % 64);
    buffer.format_ = format;
    buffer.sampleFormat_ = *sampleFormat;
    buffer.frameCapacity_ = frameCapacity;
    for (std::uint32_t i = 0; i < format.bufferCount(); ++i)
        buffer.list_.push({format.channelsPerBuffer(), std::uint32_t(bufferBytes), aligned + i * stride});
    return buffer;
}

std::optional<PcmBuffer> PcmBuffer::wrap(const AudioStreamDescription& format, const AudioBufferList& list) {
    const auto sampleFormat = format.sampleFormat();
    if (!sampleFormat || list.count() != format.bufferCount())
        return std::nullopt;
    std::uint32_t frames = UINT32_MAX;
    for (const AudioBuffer& b : list.buffers()) {
        if (b.numberChannels != format.channelsPerBuffer() || (b.dataByteSize > 0 && b.data == nullptr))
            return std::nullopt;
        // The smallest buffer decides: at 4 bytes per frame, buffers of 4096 and 4000 bytes give
        // 1024 and 1000 frames, so the capacity is 1000.
        const std::uint32_t n = b.dataByteSize / format.bytesPerFrame;
        frames = n < frames ? n : frames;
    }
    // storage_ stays null here, so destroying the buffer leaves the caller's memory alone.
    PcmBuffer buffer;
    buffer.format_ = format;
    buffer.sampleFormat_ = *sampleFormat;
    buffer.frameCapacity_ = frames;
    buffer.frameLength_ = frames;
    buffer.list_ = list;
    return buffer;
}

template <class Sample> const Sample* PcmBuffer::channel(SampleFormat format, std::uint32_t channel) const {
    if (sampleFormat_ != format || channel >= channelCount())
        return nullptr;
    if (format_.isInterleaved())
        return static_cast<const Sample*>(data(0)) + channel;
    return static_cast<const Sample*>(data(channel));
}

float* PcmBuffer::floatChannel(std::uint32_t channel) {
    // std::as_const selects the const overload; without it this function would call itself.
    return const_cast<float*>(std::as_const(*this).floatChannel(channel));
}

const float* PcmBuffer::floatChannel(std::uint32_t channel) const {
    return this->channel<float>(SampleFormat::float32, channel);
}

std::int16_t* PcmBuffer::int16Channel(std::uint32_t channel) {
    return const_cast<std::int16_t*>(std::as_const(*this).int16Channel(channel));
}

const std::int16_t* PcmBuffer::int16Channel(std::uint32_t channel) const {
    return this->channel<std::int16_t>(SampleFormat::int16, channel);
}

std::int32_t* PcmBuffer::int32Channel(std::uint32_t channel) {
    return const_cast<std::int32_t*>(std::as_const(*this).int32Channel(channel));
}

const std::int32_t* PcmBuffer::int32Channel(std::uint32_t channel) const {
    return this->channel<std::int32_t>(SampleFormat::int32, channel);
}

AudioBufferList PcmBuffer::bufferList() const {
    AudioBufferList list = list_;
    for (AudioBuffer& b : list.buffers())
        b.dataByteSize = frameLength_ * format_.bytesPerFrame;
    return list;
}

AudioBufferList PcmBuffer::capacityBufferList() const {
    AudioBufferList list = list_;
    for (AudioBuffer& b : list.buffers())
        b.dataByteSize = frameCapacity_ * format_.bytesPerFrame;
    return list;
}

void PcmBuffer::zero(std::uint32_t from) {
    // This also stops capacity 0, so the null data that wrap accepts for empty buffers never
    // reaches memset.
    if (from >= frameCapacity_)
        return;
    for (const AudioBuffer& b : list_.buffers())
        std::memset(static_cast<std::byte*>(b.data) + std::size_t(from) * format_.bytesPerFrame, 0,
                    std::size_t(frameCapacity_ - from) * format_.bytesPerFrame);
}

} // namespace velnor
