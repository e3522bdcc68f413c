/*
 * Converts one tap buffer list at a time into the recording's format. make() leaves the converter
 * out when the layouts match, and deliver() then bypasses convert().
 */
#include "Capture/TapDelivery.hpp"

#include "Capture/SystemAudioFormat.hpp"

namespace velnor {

namespace {
// Room beyond the converted frames, so small variations in list size do not reallocate.
constexpr std::uint32_t kSlackFrames = 1024;
} // namespace

TapDelivery::TapDelivery(const AudioStreamDescription& input, const AudioStreamDescription& output)
    : input_(input)
    , output_(output)
    , rateRatio_(input.sampleRate > 0 ? output.sampleRate / input.sampleRate : 1.0) {}

std::unique_ptr<TapDelivery> TapDelivery::make(const AudioStreamDescription& input,
                                               const AudioStreamDescription& output) {
    std::unique_ptr<TapDelivery> delivery(new TapDelivery(input, output));
    if (SystemAudioFormat::sameLayout(input, output))
        return delivery;
    delivery->converter_ = AudioConverter::make(input, output);
    if (!delivery->converter_)
        return nullptr;
    return delivery;
}

const AudioBufferList* TapDelivery::convert(const AudioBufferList& list) {
    auto wrapped = PcmBuffer::wrap(input_, list);
    if (!wrapped || wrapped->frameCapacity() == 0)
        return nullptr;
    wrapped->setFrameLength(wrapped->frameCapacity());
    // At 44100 to 48000 Hz, 480 frames become 522.45, rounded up to 523, plus 1024 slack: 1547
    // frames. Later lists needing no more than that reuse the buffer.
    const double wanted = std::ceil(double(wrapped->frameLength()) * rateRatio_) + kSlackFrames;
    if (wanted > double(UINT32_MAX))
        return nullptr;
    const auto needed = static_cast<std::uint32_t>(wanted);
    if (!outputBuffer_ || outputBuffer_->frameCapacity() < needed) {
        outputBuffer_ = PcmBuffer::make(output_, needed);
        if (!outputBuffer_)
            return nullptr;
    }
    bool handedOver = false;
    const auto result = converter_->convert(*outputBuffer_, [&](std::uint32_t) {
        // Exactly this one list per conversion.
        if (std::exchange(handedOver, true))
            return ConverterInput::noDataNow();
        return ConverterInput::haveData(*wrapped);
    });
    if (result.status == AudioConverter::Status::error || outputBuffer_->frameLength() == 0)
        return nullptr;
    // Kept in a member so the returned pointer stays valid after this call; the next successful
    // conversion overwrites it.
    converted_ = outputBuffer_->bufferList();
    return &converted_;
}

} // namespace velnor
