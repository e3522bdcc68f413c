/*
 * Turns transcripts into the JSON sent to the server and reads stored requests back. A request
 * encodes its segments as a nested array, and each segment replaces or drops its own non-finite
 * numbers on the way out, so a segment read back may differ from the one written. Reading a
 * request is more lenient than writing one: toJson() writes each key except an absent job
 * identifier, while fromJson() insists on the segments alone. Each reader returns its object only
 * once it is complete, so a throw part way leaves no half-filled result.
 */
#include "Services/Server/TranscriptRequest.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace velnor {

namespace {

// The value when present and finite; otherwise none, so the key is left out.
std::optional<float> finite(const std::optional<float>& value) {
    // Presence is tested first because isfinite needs a value; NaN and both infinities become
    // none.
    if (value && std::isfinite(*value))
        return value;
    return std::nullopt;
}

} // namespace

Json TranscriptSegmentPayload::toJson() const {
    // The start is settled first because the end falls back to it: start 5 with a NaN end writes 5
    // and 5, and two NaNs write 0 and 0.
    const double writtenStart = std::isfinite(start) ? start : 0.0;
    const double writtenEnd = std::isfinite(end) ? end : writtenStart;
    Json object = Json::object();
    object["start"] = writtenStart;
    object["end"] = writtenEnd;
    object["speaker"] = speaker;
    object["text"] = text;
    if (auto value = finite(noSpeechProb))
        object["noSpeechProb"] = json::floatToJson(*value);
    if (auto value = finite(avgLogprob))
        object["avgLogprob"] = json::floatToJson(*value);
    if (auto value = finite(compressionRatio))
        object["compressionRatio"] = json::floatToJson(*value);
    return object;
}

TranscriptSegmentPayload TranscriptSegmentPayload::fromJson(const Json& value) {
    TranscriptSegmentPayload segment;
    segment.start = json::required<double>(value, "start");
    segment.end = json::required<double>(value, "end");
    segment.speaker = json::required<std::string>(value, "speaker");
    segment.text = json::required<std::string>(value, "text");
    segment.noSpeechProb = json::optional<float>(value, "noSpeechProb");
    segment.avgLogprob = json::optional<float>(value, "avgLogprob");
    segment.compressionRatio = json::optional<float>(value, "compressionRatio");
    return segment;
}

Json TranscriptRequest::toJson() const {
    Json object = Json::object();
    object["segments"] = json::encode(segments);
    object["language"] = language;
    object["duration_seconds"] = durationSeconds;
    object["pause_count"] = pauseCount;
    object["paused_seconds"] = pausedSeconds;
    if (clientJobId)
        object["client_job_id"] = *clientJobId;
    return object;
}

TranscriptRequest TranscriptRequest::fromJson(const Json& value) {
    TranscriptRequest request;
    request.segments = json::required<std::vector<TranscriptSegmentPayload>>(value, "segments");
    // These fallbacks repeat the member initialisers in the header; change both together, or a
    // decoded request and a default-constructed one will disagree.
    request.language = json::defaulted<std::string>(value, "language", "auto");
    request.durationSeconds = json::defaulted<std::int64_t>(value, "duration_seconds", 0);
    request.pauseCount = json::defaulted<std::int64_t>(value, "pause_count", 0);
    request.pausedSeconds = json::defaulted<std::int64_t>(value, "paused_seconds", 0);
    request.clientJobId = json::optional<std::string>(value, "client_job_id");
    return request;
}

TranscriptResponse TranscriptResponse::fromJson(const Json& value) {
    return TranscriptResponse{json::required<std::int64_t>(value, "transcript_id")};
}

} // namespace velnor
