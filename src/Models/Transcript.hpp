#pragma once

#include "Models/TranscriptSegment.hpp"
#include "Support/Json.hpp"

#include <string>
#include <vector>

namespace velnor {

// A recognised recording: its segments in the producer's order (the merger orders them by start time)
// and the language code.
struct Transcript {
    std::vector<TranscriptSegment> segments;
    std::string language;

    // {"segments": [...], "language": ...}
    Json toJson() const;
    // Both keys are required; one bad segment fails the whole transcript. Throws DecodingError.
    static Transcript fromJson(const Json& value);

    friend bool operator==(const Transcript&, const Transcript&) = default;
};

} // namespace velnor
