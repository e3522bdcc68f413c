#pragma once

#include "Models/TranscriptSegment.hpp"
#include "Support/Task.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velnor {

// A recogniser of audio files, as the processing pipeline holds it. Failures are TranscriptionError,
// the audio reader's own errors, or CancellationError.
class TranscriptionProvider {
public:
    // Seconds processed so far and the file's total seconds; may be called on any thread.
    using Progress = std::function<void(double processedSeconds, double totalSeconds)>;

    virtual ~TranscriptionProvider() = default;

    // The segments of the file in time order.
    virtual Task<std::vector<TranscriptSegment>>
    transcribe(std::filesystem::path audioURL, std::optional<std::string> language, Progress onProgress) = 0;

    Task<std::vector<TranscriptSegment>> transcribe(std::filesystem::path audioURL,
                                                    std::optional<std::string> language) {
        return transcribe(std::move(audioURL), std::move(language), nullptr);
    }
};

} // namespace velnor
