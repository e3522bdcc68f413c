#pragma once

// The transcript document sent to the server, also kept in the pending-transcript queue file.

#include "Support/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// One segment. Its keys are camel case, unlike every other key sent to the server. Encoding never
// writes a value JSON cannot hold: a non-finite start becomes 0, a non-finite end the start written,
// and non-finite probabilities are left out.
struct TranscriptSegmentPayload {
    double start = 0;
    double end = 0;
    std::string speaker;
    std::string text;
    std::optional<float> noSpeechProb;
    std::optional<float> avgLogprob;
    std::optional<float> compressionRatio;

    Json toJson() const;
    // "start", "end", "speaker" and "text" are required.
    static TranscriptSegmentPayload fromJson(const Json& value);

    friend bool operator==(const TranscriptSegmentPayload&, const TranscriptSegmentPayload&) = default;
};

struct TranscriptRequest {
    std::vector<TranscriptSegmentPayload> segments;
    std::string language = "auto";
    std::int64_t durationSeconds = 0;
    std::int64_t pauseCount = 0;
    std::int64_t pausedSeconds = 0;
    std::optional<std::string> clientJobId;

    // "client_job_id" only when present.
    Json toJson() const;
    // Only "segments" is required (stored requests of older versions lack the rest): language "auto",
    // counts 0 and no job identifier when absent.
    static TranscriptRequest fromJson(const Json& value);

    friend bool operator==(const TranscriptRequest&, const TranscriptRequest&) = default;
};

struct TranscriptResponse {
    std::int64_t transcriptId = 0; // "transcript_id", required

    static TranscriptResponse fromJson(const Json& value);

    friend bool operator==(const TranscriptResponse&, const TranscriptResponse&) = default;
};

} // namespace velnor
