#pragma once

#include "Transcription/AudioBlockSource.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace velnor {

class AudioConverter;
class AudioFileReader;
class PcmBuffer;

// Any audio file the reader opens, as 16 kHz mono 32-bit float in blocks of a fixed number of frames:
// the converter pulls the file's own samples as it needs them, so the file is never held whole.
class MonoResampler final : public AudioBlockSource {
public:
    static constexpr double outputRate = 16000.0;

    // Throws the audio reader's error when the file cannot be opened, and
    // TranscriptionError::transcriptionFailed when it cannot be converted.
    static std::unique_ptr<MonoResampler> open(const std::filesystem::path& file, std::uint32_t blockFrames);
    ~MonoResampler() override;

    // File length in frames over the file's own rate.
    double durationSeconds() const override { return duration_; }
    // The next block of at most blockFrames samples; none at the end. Throws a read error, the
    // converter's error, or TranscriptionError::transcriptionFailed.
    std::optional<std::vector<float>> nextBlock() override;

private:
    MonoResampler(std::unique_ptr<AudioFileReader> reader, std::unique_ptr<AudioConverter> converter,
                  std::uint32_t blockFrames);

    std::unique_ptr<AudioFileReader> reader_;
    std::unique_ptr<AudioConverter> converter_;
    std::unique_ptr<PcmBuffer> input_;
    std::uint32_t blockFrames_;
    bool reachedEnd_ = false;
    std::exception_ptr readError_;
    double duration_ = 0;
};

} // namespace velnor
