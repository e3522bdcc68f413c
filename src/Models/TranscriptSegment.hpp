#pragma once

#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

#include <optional>
#include <string>

namespace velnor {

// One recognised stretch of speech, with times in seconds from the start of the track it came from.
// The three quality scores travel through to the server when a producer supplies them; the local
// recogniser never does.
struct TranscriptSegment {
    Uuid id;
    double startTime = 0;
    double endTime = 0;
    std::string speaker; // may be empty
    std::string text;
    std::optional<float> noSpeechProb;
    std::optional<float> avgLogprob;
    std::optional<float> compressionRatio;

    TranscriptSegment() = default;
    TranscriptSegment(Uuid id, double startTime, double endTime, std::string speaker, std::string text,
                      std::optional<float> noSpeechProb = std::nullopt,
                      std::optional<float> avgLogprob = std::nullopt,
                      std::optional<float> compressionRatio = std::nullopt);
    // A segment with a new random identifier: every segment the application makes gets one.
    TranscriptSegment(double startTime, double endTime, std::string speaker, std::string text,
                      std::optional<float> noSpeechProb = std::nullopt,
                      std::optional<float> avgLogprob = std::nullopt,
                      std::optional<float> compressionRatio = std::nullopt);

    // {"id","start","end","speaker","text"} always, each score only when present; the identifier in
    // upper case.
    Json toJson() const;
    // Strict: the five keys are required with their JSON types, the identifier in either case; an absent
    // or null score is absent; unknown keys are ignored. Throws DecodingError.
    static TranscriptSegment fromJson(const Json& value);

    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

} // namespace velnor
