/*
 * Replaces known wrong spellings by a greedy left-to-right scan over the space-separated pieces of
 * a text. At each position a window of two pieces is tried before one of a single piece: outer
 * punctuation is split off, the core is normalised and compared with the stems, and a hit goes out
 * in canonical form between its original punctuation. A piece without a hit is copied unchanged.
 * The first matching stem wins, so callers that pass their own stems should order them as
 * computeStems does.
 */
#include "Dictation/BrandDictionary.hpp"

#include "Support/Text.hpp"

#include <algorithm>

namespace velnor {

namespace {

constexpr std::u32string_view kPunctuation = U"«»\"'()[]{},.!?;:…—–";
constexpr std::u32string_view kDroppedByNormalise = U" -–—.";

bool isPunctuation(char32_t scalar) {
    return kPunctuation.find(scalar) != std::u32string_view::npos;
}

bool hasLetter(std::string_view piece) {
    return text::containsAny(piece, text::CharacterSet::letters);
}

bool allLetters(std::string_view piece) {
    for (const char32_t scalar : text::toUtf32(piece))
        if (!text::isMember(scalar, text::CharacterSet::letters))
            return false;
    return true;
}

// Empty pieces are kept, so "a  b" gives "a", "" and "b", and joining with single spaces restores
// the text exactly.
std::vector<std::string> splitAtSpaces(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = text.find(' ', start);
        pieces.emplace_back(text.substr(start, space - start));
        if (space == std::string_view::npos)
            return pieces;
        start = space + 1;
    }
}

} // namespace

const std::vector<BrandDictionary::Brand>& BrandDictionary::builtInBrands() {
    static const std::vector<Brand> brands;
    return brands;
}

const std::vector<BrandDictionary::Stem>& BrandDictionary::stems(bool isCustomServerBuild) {
    static const std::vector<Stem> none;
    static const std::vector<Stem> production = computeStems(builtInBrands());
    return isCustomServerBuild ? none : production;
}

std::vector<BrandDictionary::Stem> BrandDictionary::computeStems(const std::vector<Brand>& brands) {
    std::vector<Stem> stems;
    for (const Brand& brand : brands)
        for (const std::string& variant : brand.variants)
            if (!variant.empty())
                stems.push_back({variant, brand.canonical});
    // With stems "abc" and "abcde", the word "abcde" must meet the longer one first, or "de" would
    // be taken for an ending of the shorter. Stems of equal length keep their table order.
    std::stable_sort(stems.begin(), stems.end(), [](const Stem& a, const Stem& b) {
        return text::graphemeCount(a.wrong) > text::graphemeCount(b.wrong);
    });
    return stems;
}

std::string BrandDictionary::correct(std::string_view text, bool isCustomServerBuild) {
    return correct(text, stems(isCustomServerBuild));
}

std::string BrandDictionary::correct(std::string_view text, const std::vector<Stem>& stems) {
    if (text.empty() || stems.empty())
        return std::string(text);
    const std::vector<std::string> pieces = splitAtSpaces(text);
    std::vector<std::string> output;
    std::size_t i = 0;
    while (i < pieces.size()) {
        bool matched = false;
        // At the last piece the minimum is 1, so the window never reads past the end; that piece
        // is simply tried twice.
        for (const std::size_t size : {std::min<std::size_t>(2, pieces.size() - i), std::size_t{1}}) {
            // Without this test "abc —" would split into the core "abc " and the suffix "—", and a
            // match would lose the space before the dash.
            if (size == 2 && !(hasLetter(pieces[i]) && hasLetter(pieces[i + 1])))
                continue;
            const std::string window = size == 2 ? pieces[i] + " " + pieces[i + 1] : pieces[i];
            const Split split = splitPunctuation(window);
            if (split.core.empty())
                continue;
            if (auto replacement = correctWord(split.core, size == 1, stems)) {
                output.push_back(split.prefix + *replacement + split.suffix);
                i += size;
                matched = true;
                break;
            }
        }
        if (!matched)
            output.push_back(pieces[i++]);
    }
    std::string joined;
    for (std::size_t k = 0; k < output.size(); ++k)
        joined += (k ? " " : "") + output[k];
    return joined;
}

std::optional<std::string> BrandDictionary::correctWord(std::string_view word, bool allowInflection,
                                                        const std::vector<Stem>& stems) {
    const std::string key = normalise(word);
    for (const Stem& stem : stems) {
        if (!key.starts_with(stem.wrong))
            continue;
        const std::string ending = key.substr(stem.wrong.size());
        // Two pieces must match in full: normalising removes the space, so for the stem "abc" the
        // pair "abc de" would otherwise pass as "abc" with the ending "de".
        if (!allowInflection) {
            if (ending.empty())
                return stem.canonical;
            continue;
        }
        if (!allLetters(ending) || text::graphemeCount(ending) > 3)
            continue;
        // For the stem "abc" with canonical "Abc", "abcs" becomes "Abcs", while "abcdefg" leaves
        // four letters and was passed over above. The ending comes from the normalised key and is
        // therefore lower-case.
        if (ending.empty() || isCyrillic(stem.canonical) == isCyrillic(ending))
            return stem.canonical + ending;
    }
    return std::nullopt;
}

BrandDictionary::Split BrandDictionary::splitPunctuation(std::string_view word) {
    const std::u32string scalars = text::toUtf32(word);
    std::size_t begin = 0;
    while (begin < scalars.size() && isPunctuation(scalars[begin]))
        ++begin;
    std::size_t end = scalars.size();
    // Stopping at begin puts a piece made only of punctuation wholly into the prefix, with an
    // empty core that correct skips.
    while (end > begin && isPunctuation(scalars[end - 1]))
        --end;
    return {text::toUtf8(std::u32string_view(scalars).substr(begin, end - begin)),
            text::toUtf8(std::u32string_view(scalars).substr(0, begin)),
            text::toUtf8(std::u32string_view(scalars).substr(end))};
}

// "Ab-C d." becomes "abcd", so hyphenated, spaced and joined spellings share one key.
std::string BrandDictionary::normalise(std::string_view word) {
    std::u32string scalars = text::toUtf32(text::lowercased(word));
    std::erase_if(scalars,
                  [](char32_t c) { return kDroppedByNormalise.find(c) != std::u32string_view::npos; });
    return text::toUtf8(scalars);
}

bool BrandDictionary::isCyrillic(std::string_view text) {
    for (const char32_t scalar : text::toUtf32(text))
        if (scalar >= 0x400 && scalar <= 0x4FF)
            return true;
    return false;
}

} // namespace velnor
