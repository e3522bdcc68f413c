#pragma once

#include "Support/Error.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velnor {

// Mixes a recording's two tracks into one stereo AAC file: the microphone on the left, the system
// audio on the right. Each track is read chunk by chunk, averaged to mono and resampled linearly to
// the higher of the two rates; the shorter one is padded with silence. Memory stays bounded whatever
// the length. Never deletes or renames a file: after a failure what was written stays for the caller.
class AudioMerger {
public:
    // Frames per block handed to the encoder.
    static constexpr std::uint32_t blockFrames = 96000;
    static constexpr std::uint32_t bitRate = 64000;

    // Why a merge failed. Domain "Velnor.AudioMerger.Failure", the code the kind's position.
    class Failure : public Error {
    public:
        enum class Kind {
            failedToOpenInput,
            renderFailed,
            outputFileCreationFailed,
            writeFailed,
            invalidFormat
        };

        static constexpr std::string_view domainName = "Velnor.AudioMerger.Failure";
        // The error inside renderFailed when neither track has a frame: domain "AudioMerger", code -2.
        static constexpr std::string_view emptyTracksDomain = "AudioMerger";
        static constexpr std::int64_t emptyTracksCode = -2;

        static Failure failedToOpenInput(const std::filesystem::path& track, std::exception_ptr underlying);
        static Failure renderFailed(std::exception_ptr underlying);
        static Failure bothTracksEmpty();
        static Failure outputFileCreationFailed(std::exception_ptr underlying);
        static Failure writeFailed(std::exception_ptr underlying);
        static Failure invalidFormat();

        Kind kind() const noexcept { return kind_; }
        // The track of failedToOpenInput.
        const std::filesystem::path& track() const noexcept { return track_; }

    private:
        Failure(Kind kind, std::string description, std::exception_ptr underlying,
                std::filesystem::path track = {});

        Kind kind_;
        std::filesystem::path track_;
    };

    // Logs to "com.velnor.app" / "AudioMerger".
    AudioMerger();
    explicit AudioMerger(SystemLog logger);

    // Blocks the calling thread for the whole merge. `system` none: a silent right channel. An
    // unreadable system track fails the merge; it is never skipped. Throws Failure.
    void merge(const std::filesystem::path& mic, const std::optional<std::filesystem::path>& system,
               const std::filesystem::path& output) const;

    // One chunk from `sourceRate` to `targetRate` by linear interpolation, on its own: no filtering,
    // nothing carried over from the chunk before. Rates less than 0.5 Hz apart leave it as it is.
    static void resample(std::span<const float> input, double sourceRate, double targetRate,
                         std::vector<float>& output);

private:
    SystemLog logger_;
};

} // namespace velnor
