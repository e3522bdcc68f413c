#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace velnor::sim {

// What a simulated source plays: silence, a sine, white noise, speech-like bursts, or the first channel of an
// audio file (looped, its samples taken at the device's rate as they are).
class AudioSignal {
public:
    static AudioSignal silence() { return AudioSignal(Kind::silence); }
    static AudioSignal sine(double frequency = 440, float amplitude = 0.25f);
    static AudioSignal noise(float amplitude = 0.1f, std::uint32_t seed = 1);
    // Speech-like bursts: voiced syllables of 0.2 s for 1.4 s, then 0.6 s of exact silence, repeating.
    static AudioSignal speechLike(float amplitude = 0.3f);
    // Throws AudioFileError when the file cannot be read.
    static AudioSignal file(const std::filesystem::path& path);

    // Fills `frames` frames of each of `channelCount` planar channels, continuing where the previous
    // call ended. Allocates nothing.
    void fill(float* const* channels, std::uint32_t channelCount, std::uint32_t frames, double sampleRate);

private:
    enum class Kind { silence, sine, noise, file, speech };
    explicit AudioSignal(Kind kind)
        : kind_(kind) {}

    Kind kind_;
    double frequency_ = 0;
    float amplitude_ = 0;
    std::uint32_t noiseState_ = 1;
    std::uint64_t position_ = 0;
    std::shared_ptr<const std::vector<float>> samples_;
};

} // namespace velnor::sim
