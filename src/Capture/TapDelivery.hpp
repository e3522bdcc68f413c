#pragma once

#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <cmath>
#include <memory>
#include <optional>

namespace velnor {

// Hands a tap's buffers on in the recording's format: unchanged when the layouts match, otherwise
// converted into an output buffer that is kept between calls and replaced only when too small. One
// thread at a time (the tap's I/O thread).
class TapDelivery {
public:
    // None when a converter is needed and cannot be made.
    static std::unique_ptr<TapDelivery> make(const AudioStreamDescription& input,
                                             const AudioStreamDescription& output);

    const AudioStreamDescription& output() const { return output_; }
    // Output rate / input rate; 1 when the input rate is not above 0.
    double rateRatio() const { return rateRatio_; }
    bool isPassThrough() const { return converter_ == nullptr; }

    // Calls sink(list, output format, time) once, or not at all when the list cannot be converted.
    template <class Sink> void deliver(const AudioBufferList& list, const AudioTimeStamp& time, Sink&& sink);

private:
    TapDelivery(const AudioStreamDescription& input, const AudioStreamDescription& output);
    // The converted list, or null when the list is dropped.
    const AudioBufferList* convert(const AudioBufferList& list);

    AudioStreamDescription input_;
    AudioStreamDescription output_;
    double rateRatio_ = 1;
    std::unique_ptr<AudioConverter> converter_;
    std::optional<PcmBuffer> outputBuffer_;
    AudioBufferList converted_;
};

template <class Sink>
void TapDelivery::deliver(const AudioBufferList& list, const AudioTimeStamp& time, Sink&& sink) {
    if (!converter_) {
        sink(list, output_, time);
        return;
    }
    if (const AudioBufferList* converted = convert(list))
        sink(*converted, output_, time);
}

} // namespace velnor
