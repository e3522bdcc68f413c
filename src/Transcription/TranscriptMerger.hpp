#pragma once

#include "Models/Transcript.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// Joins the microphone and system transcripts of one meeting into one, in time order. Of two
// overlapping segments that say largely the same words (the microphone often picks up the speakers) only
// the one with the longer text stays. A pure function of its inputs.
class TranscriptMerger {
public:
    TranscriptMerger() = delete;

    // Microphone segments get new identifiers and `micSpeaker`; system segments are taken as they are.
    // The language is "ru" when none is given.
    static Transcript merge(const std::vector<TranscriptSegment>& micSegments,
                            const std::vector<TranscriptSegment>& systemSegments,
                            const std::string& micSpeaker,
                            const std::optional<std::string>& language = std::nullopt);

    // True when the word sets of the two texts (lower-cased, ё read as е, split at everything that is not
    // a letter, mark or number, compared under canonical equivalence) have a Jaccard index of at least
    // 0.6; two texts without words count as the same.
    static bool isSameUtterance(std::string_view a, std::string_view b);
};

} // namespace velnor
