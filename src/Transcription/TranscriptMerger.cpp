/*
 * Tags the microphone segments with their speaker, appends the system ones, sorts the lot by start
 * time and then walks it once. Each segment is compared only with the last one kept, so the walk
 * relies on the sort. A pair collapses when it overlaps in time by more than 0.05 s and its word
 * sets match.
 */
#include "Transcription/TranscriptMerger.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace velnor {

namespace {

constexpr double minimumOverlapSeconds = 0.05;
constexpr double sameUtteranceJaccard = 0.6;

// Repeats and word order are lost: "Ещё раз, раз!" gives the two words "еще" and "раз".
std::set<std::string> tokens(std::string_view text) {
    // Composed first, so that a decomposed ё is replaced too and equal words compare as equal bytes.
    const std::u32string scalars = text::toUtf32(text::normalizedNfc(text::lowercased(text)));
    std::set<std::string> result;
    std::u32string word;
    auto finishWord = [&] {
        // The exchange empties the word for the next one; a run of separators finds it empty and
        // adds nothing.
        if (!word.empty())
            result.insert(text::toUtf8(std::exchange(word, {})));
    };
    for (char32_t scalar : scalars) {
        if (scalar == U'ё')
            scalar = U'е';
        if (text::isMember(scalar, text::CharacterSet::alphanumerics))
            word.push_back(scalar);
        else
            finishWord();
    }
    // A text that ends in a letter has no separator to close its last word.
    finishWord();
    return result;
}

// Negative when there is a gap: 0–2 s against 3–4 s gives -1, which never passes the minimum.
double overlap(const TranscriptSegment& a, const TranscriptSegment& b) {
    return std::min(a.endTime, b.endTime) - std::max(a.startTime, b.startTime);
}

std::vector<TranscriptSegment> resolveOverlaps(std::vector<TranscriptSegment> sorted) {
    std::vector<TranscriptSegment> result;
    result.reserve(sorted.size());
    for (TranscriptSegment& current : sorted) {
        if (!result.empty()) {
            TranscriptSegment& last = result.back();
            if (overlap(last, current) > minimumOverlapSeconds &&
                TranscriptMerger::isSameUtterance(last.text, current.text)) {
                // The longer segment replaces the whole entry, times and speaker included; on
                // equal length the earlier stays. The result remains sorted, since the replacement
                // starts no earlier than the one it displaces.
                if (text::graphemeCount(current.text) > text::graphemeCount(last.text))
                    last = std::move(current);
                continue;
            }
        }
        result.push_back(std::move(current));
    }
    return result;
}

} // namespace

Transcript TranscriptMerger::merge(const std::vector<TranscriptSegment>& micSegments,
                                   const std::vector<TranscriptSegment>& systemSegments,
                                   const std::string& micSpeaker,
                                   const std::optional<std::string>& language) {
    std::vector<TranscriptSegment> all;
    all.reserve(micSegments.size() + systemSegments.size());
    for (const TranscriptSegment& segment : micSegments)
        all.emplace_back(segment.startTime, segment.endTime, micSpeaker, segment.text, segment.noSpeechProb,
                         segment.avgLogprob, segment.compressionRatio);
    all.insert(all.end(), systemSegments.begin(), systemSegments.end());
    // Stable, so at equal start times a microphone segment stays ahead of a system one.
    std::stable_sort(all.begin(), all.end(), [](const TranscriptSegment& a, const TranscriptSegment& b) {
        return a.startTime < b.startTime;
    });
    return Transcript{resolveOverlaps(std::move(all)), language.value_or("ru")};
}

bool TranscriptMerger::isSameUtterance(std::string_view a, std::string_view b) {
    const std::set<std::string> first = tokens(a);
    const std::set<std::string> second = tokens(b);
    // Two empty sets must be answered here, or the division below would be 0 by 0.
    if (first.empty())
        return second.empty();
    if (second.empty())
        return false;
    std::size_t shared = 0;
    for (const std::string& token : first)
        shared += second.count(token);
    // Shared words are counted once: sets of 4 and 3 words with 3 in common unite to 4, and 3 / 4
    // = 0.75 passes.
    const std::size_t united = first.size() + second.size() - shared;
    return static_cast<double>(shared) / static_cast<double>(united) >= sameUtteranceJaccard;
}

} // namespace velnor
