/*
 * Generates test audio one sample at a time and writes the same value to each channel. The
 * factories set up a kind and its parameters; fill() computes each sample from the running frame
 * position, or from the generator's state for noise. The position carries over between calls, so
 * consecutive buffers join without a jump at an unchanged sample rate. File samples are read into
 * memory up front, which leaves fill() with no reading to do.
 */
#include "Platform/Sim/Audio/AudioSignal.hpp"

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <cmath>
#include <numbers>

namespace velnor::sim {

AudioSignal AudioSignal::sine(double frequency, float amplitude) {
    AudioSignal signal(Kind::sine);
    signal.frequency_ = frequency;
    signal.amplitude_ = amplitude;
    return signal;
}

AudioSignal AudioSignal::noise(float amplitude, std::uint32_t seed) {
    AudioSignal signal(Kind::noise);
    signal.amplitude_ = amplitude;
    // A zero state would stay zero under the shifts and XORs, giving a constant value instead of
    // noise, so seed 0 becomes 1.
    signal.noiseState_ = seed == 0 ? 1 : seed;
    return signal;
}

AudioSignal AudioSignal::speechLike(float amplitude) {
    AudioSignal signal(Kind::speech);
    signal.amplitude_ = amplitude;
    return signal;
}

AudioSignal AudioSignal::file(const std::filesystem::path& path) {
    auto reader = openAudioFile(path);
    auto samples = std::make_shared<std::vector<float>>();
    samples->reserve(static_cast<std::size_t>(reader->length()));
    auto buffer = PcmBuffer::make(reader->processingFormat(), 4096);
    while (reader->framePosition() < reader->length()) {
        reader->read(*buffer, 4096);
        const float* first = buffer->floatChannel(0);
        samples->insert(samples->end(), first, first + buffer->frameLength());
    }
    AudioSignal signal(Kind::file);
    // An empty file becomes silence, because fill() takes the position modulo the sample count and
    // cannot divide by zero.
    if (samples->empty())
        return AudioSignal(Kind::silence);
    signal.samples_ = std::move(samples);
    return signal;
}

void AudioSignal::fill(float* const* channels, std::uint32_t channelCount, std::uint32_t frames,
                       double sampleRate) {
    for (std::uint32_t i = 0; i < frames; ++i) {
        float value = 0;
        switch (kind_) {
        case Kind::silence:
            break;
        case Kind::sine:
            value = amplitude_ * static_cast<float>(std::sin(2 * std::numbers::pi * frequency_ *
                                                             double(position_ + i) / sampleRate));
            break;
        case Kind::noise:
            // xorshift32: cheap, repeatable, good enough to be heard as noise.
            noiseState_ ^= noiseState_ << 13;
            noiseState_ ^= noiseState_ >> 17;
            noiseState_ ^= noiseState_ << 5;
            value = amplitude_ * (float(noiseState_) / float(UINT32_MAX) * 2.0f - 1.0f);
            break;
        case Kind::file:
            // Wraps to loop the file: with 10 samples, frame 12 plays sample 2.
            value = (*samples_)[(position_ + i) % samples_->size()];
            break;
        case Kind::speech: {
            const double t = double(position_ + i) / sampleRate;
            // At t = 2.3 s this is 0.3, halfway through the second syllable, where the envelope
            // peaks at 1. At t = 3.5 s it is 1.5, in the pause, so the value stays 0.
            const double inCycle = std::fmod(t, 2.0);
            if (inCycle >= 1.4)
                break;
            // Each syllable swells and fades; a 140 Hz voice with two harmonics.
            const double envelope = std::sin(std::numbers::pi * std::fmod(inCycle, 0.2) / 0.2);
            const double w = 2 * std::numbers::pi * 140 * t;
            // The harmonic weights add up to 1.75, so dividing by it keeps the sample within the
            // amplitude.
            value = amplitude_ *
                    static_cast<float>(envelope *
                                       (std::sin(w) + 0.5 * std::sin(2 * w) + 0.25 * std::sin(3 * w)) / 1.75);
            break;
        }
        }
        for (std::uint32_t c = 0; c < channelCount; ++c)
            channels[c][i] = value;
    }
    position_ += frames;
}

} // namespace velnor::sim
