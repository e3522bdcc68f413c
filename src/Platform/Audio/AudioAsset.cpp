/*
 * Reads an audio file's duration through a file reader, with every failure reported as 0.
 */
#include "Platform/Audio/AudioAsset.hpp"

#include "Platform/Audio/AudioFileReader.hpp"

#include <cmath>

namespace velnor {

double audioAssetDurationSeconds(const std::filesystem::path& path) noexcept {
    try {
        const auto file = openAudioFile(path);
        // A zero rate gives infinity or NaN here, which the next line turns into 0.
        const double seconds = double(file->length()) / file->processingFormat().sampleRate;
        return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    } catch (...) {
        return 0;
    }
}

} // namespace velnor
