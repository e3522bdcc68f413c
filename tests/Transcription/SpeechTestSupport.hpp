#pragma once

// Shared pieces of the recogniser's tests: the synthetic model built with the tests, signals that the
// real voice-activity model takes for speech, audio files, and an in-memory audio source.

#include "Platform/BundleInfo.hpp"
#include "Support/Files.hpp"
#include "Transcription/AudioBlockSource.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Transcription/ModelLoadProbe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velnor::speechtest {

inline constexpr int rate = 16000;

inline std::filesystem::path syntheticModel() {
    return VELNOR_SYNTHETIC_MODEL_DIR;
}
inline std::filesystem::path probeProgram() {
    return VELNOR_MODEL_PROBE;
}
inline std::filesystem::path spokenPhraseFile() {
    return std::filesystem::path(VELNOR_TEST_AUDIO_DIR) / "speech-ru.wav";
}

// A copy of the synthetic model (five files and the checksum list) in `folder`, created.
inline void copyModel(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    for (const auto& entry : std::filesystem::directory_iterator(syntheticModel()))
        std::filesystem::copy_file(entry.path(), folder / entry.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
}

// The synthetic model in the bundle's resources and the model probe program beside its executable,
// where the application looks for them.
inline void installInBundle(const BundleInfo& bundle) {
    copyModel(*GigaAMModel::bundledDirectory(bundle));
    const auto probe = ModelLoadProbe::bundledProgram(bundle);
    std::filesystem::create_directories(probe.parent_path());
    std::filesystem::remove(probe);
    std::filesystem::create_symlink(probeProgram(), probe);
}

using Samples = std::vector<float>;

inline Samples silence(double seconds) {
    return Samples(static_cast<std::size_t>(seconds * rate), 0.0f);
}

// A 300 Hz tone pulsing at a syllable rate of 4 Hz: speech to the detector, "привет" to the model.
inline Samples lowVoice(double seconds) {
    Samples out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double envelope = 0.5 * (1 - std::cos(2 * std::numbers::pi * 4 * t));
        out[i] = static_cast<float>(0.5 * envelope * std::sin(2 * std::numbers::pi * 300 * t));
    }
    return out;
}

// A 150 Hz buzz of narrow pulses at a syllable rate of 5 Hz: speech to the detector; its energy sits in
// the upper bands, so the model says "пока".
inline Samples brightVoice(double seconds) {
    Samples out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double envelope = 0.5 * (1 - std::cos(2 * std::numbers::pi * 5 * t));
        const double phase = std::fmod(t * 150, 1.0);
        out[i] = static_cast<float>(0.5 * envelope * (phase < 0.1 ? 1.0 : -0.11));
    }
    return out;
}

inline Samples joined(std::initializer_list<Samples> parts) {
    Samples out;
    for (const Samples& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Writes 32-bit float WAV; `interleaved` holds channels * frames samples.
inline void writeWav(const std::filesystem::path& file, const Samples& interleaved, int sampleRate,
                     int channels) {
    const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * sizeof(float));
    std::string bytes;
    auto put = [&](const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); };
    auto u32 = [&](std::uint32_t v) { put(&v, 4); };
    auto u16 = [&](std::uint16_t v) { put(&v, 2); };
    put("RIFF", 4);
    u32(36 + dataBytes);
    put("WAVEfmt ", 8);
    u32(16);
    u16(3); // IEEE float
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(sampleRate));
    u32(static_cast<std::uint32_t>(sampleRate * channels * 4));
    u16(static_cast<std::uint16_t>(channels * 4));
    u16(32);
    put("data", 4);
    u32(dataBytes);
    put(interleaved.data(), dataBytes);
    atomicReplace(file, bytes, 0644);
}

// The samples of a 16-bit mono WAV file (the spoken phrase).
inline Samples readPcm16Wav(const std::filesystem::path& file) {
    const std::string bytes = readFile(file);
    std::size_t offset = 12;
    while (offset + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + offset + 4, 4);
        if (bytes.compare(offset, 4, "data") == 0) {
            Samples out(std::min<std::size_t>(size, bytes.size() - offset - 8) / 2);
            for (std::size_t i = 0; i < out.size(); ++i) {
                std::int16_t value = 0;
                std::memcpy(&value, bytes.data() + offset + 8 + 2 * i, 2);
                out[i] = static_cast<float>(value) / 32768.0f;
            }
            return out;
        }
        offset += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk in " + file.string());
}

// 16 kHz samples handed out in blocks; `onBlock(n)` runs before the n-th block (from 1) is handed out.
class MemorySource final : public AudioBlockSource {
public:
    explicit MemorySource(Samples samples, std::size_t blockFrames = 160000)
        : samples_(std::move(samples))
        , blockFrames_(blockFrames) {}

    std::function<void(int)> onBlock;
    int blocksTaken() const { return blocks_; }

    double durationSeconds() const override { return static_cast<double>(samples_.size()) / rate; }
    std::optional<std::vector<float>> nextBlock() override {
        if (offset_ >= samples_.size())
            return std::nullopt;
        ++blocks_;
        if (onBlock)
            onBlock(blocks_);
        const std::size_t count = std::min(blockFrames_, samples_.size() - offset_);
        std::vector<float> block(samples_.begin() + static_cast<std::ptrdiff_t>(offset_),
                                 samples_.begin() + static_cast<std::ptrdiff_t>(offset_ + count));
        offset_ += count;
        return block;
    }

private:
    Samples samples_;
    std::size_t blockFrames_;
    std::size_t offset_ = 0;
    int blocks_ = 0;
};

} // namespace velnor::speechtest
