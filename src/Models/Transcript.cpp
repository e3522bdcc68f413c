/*
 * Converts a transcript to JSON and back under the same two keys; decoding hands out a transcript
 * only once both have been read.
 */
#include "Models/Transcript.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

Json Transcript::toJson() const {
    Json object = Json::object();
    object["segments"] = json::encode(segments);
    object["language"] = language;
    return object;
}

Transcript Transcript::fromJson(const Json& value) {
    Transcript transcript;
    transcript.segments = json::required<std::vector<TranscriptSegment>>(value, "segments");
    transcript.language = json::required<std::string>(value, "language");
    return transcript;
}

} // namespace velnor
