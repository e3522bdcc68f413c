#pragma once

#include "Platform/Audio/AudioStreamDescription.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace velnor {

class PcmBuffer;

// What the input block answers when the converter asks for input.
struct ConverterInput {
    enum class Status {
        haveData,    // `buffer` holds input (its frameLength frames, in the converter's input format); the
                     // converter has taken all of it by the time it asks again or returns
        noDataNow,   // nothing at the moment; the converter returns what it has
        endOfStream, // no more input ever; the converter drains its state
    };
    Status status = Status::noDataNow;
    const PcmBuffer* buffer = nullptr;

    static ConverterInput haveData(const PcmBuffer& buffer) { return {Status::haveData, &buffer}; }
    static ConverterInput noDataNow() { return {Status::noDataNow, nullptr}; }
    static ConverterInput endOfStream() { return {Status::endOfStream, nullptr}; }
};

// A sample-rate, channel-count and sample-format converter with pull semantics: `convert` fills the
// output buffer, asking the input block for input as often as it needs, and keeps its resampler state
// from one call to the next, so a stream fed in uneven pieces comes out as if converted whole.
//
// Channels: the same count passes through; many channels to one are averaged (every channel with
// weight 1/n: sound on all channels keeps its level and the mix never clips, which is what recognition
// wants); one to many copies the channel into each; otherwise channels map by index and extra output channels
// are silent. Float to int16 is clipped at full scale.
//
// One thread at a time; converters share nothing, so each thread may have its own.
//
//   auto converter = AudioConverter::make(fileFormat, AudioStreamDescription::float32(16000, 1));
//   auto result = converter->convert(out, [&](std::uint32_t wanted) { return nextInput(wanted); });
class AudioConverter {
public:
    enum class Status {
        haveData,    // the output holds frames (full, or the last frames before the end)
        inputRanDry, // the input block answered noDataNow; the output holds what could be made (maybe 0)
        endOfStream, // the stream has ended and everything has been delivered; the output is empty
        error,       // see Result::error; the output is empty
    };
    struct Result {
        Status status = Status::haveData;
        std::exception_ptr error; // an AudioFileError when status is error
    };

    // A non-owning reference to the input block (called with the frames the converter would like; it
    // may hand over more or fewer). Never allocates, so it is fit for audio threads.
    class InputBlock {
    public:
        template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, InputBlock>)
            InputBlock(F&& f) // NOLINT: implicit on purpose, lambdas convert in place
            : object_(const_cast<void*>(static_cast<const void*>(&f)))
            , call_([](void* o, std::uint32_t frames) -> ConverterInput {
                return (*static_cast<std::remove_reference_t<F>*>(o))(frames);
            }) {}
        ConverterInput operator()(std::uint32_t frames) const { return call_(object_, frames); }

    private:
        void* object_;
        ConverterInput (*call_)(void*, std::uint32_t);
    };

    // A converter from `input` to `output`; none when either is not supported PCM.
    static std::unique_ptr<AudioConverter> make(const AudioStreamDescription& input,
                                                const AudioStreamDescription& output);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioStreamDescription& inputFormat() const { return input_; }
    const AudioStreamDescription& outputFormat() const { return output_; }

    // Fills `output` (in outputFormat) up to its capacity, starting from length 0. Input is pulled
    // until the output is full, the block answers noDataNow (inputRanDry) or, after endOfStream, the
    // converter has drained (haveData with the last frames, then endOfStream with none). A buffer in
    // the wrong format gives error. After endOfStream only reset() makes the converter usable again.
    // Allocates only when one input buffer is larger than any before.
    Result convert(PcmBuffer& output, InputBlock input);

    // Forgets the stream: resampler state, buffered samples and the end of stream.
    void reset();

private:
    struct State;
    AudioConverter(const AudioStreamDescription& input, const AudioStreamDescription& output,
                   std::unique_ptr<State> state);

    AudioStreamDescription input_;
    AudioStreamDescription output_;
    std::unique_ptr<State> state_;
};

} // namespace velnor
