#include "Dictation/DictationTextCleaner.hpp"

#include "Dictation/BrandDictionary.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Support/Regex.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace velnor {

namespace {

// Ukrainian and Belarusian letters the recogniser sometimes emits, and their Russian counterparts.
constexpr std::array<std::pair<char32_t, char32_t>, 10> kNonRussianCyrillic{{
    {U'і', U'и'},
    {U'І', U'И'},
    {U'ї', U'и'},
    {U'Ї', U'И'},
    {U'є', U'е'},
    {U'Є', U'Е'},
    {U'ґ', U'г'},
    {U'Ґ', U'Г'},
    {U'ў', U'у'},
    {U'Ў', U'У'},
}};

// The replacements after the fillers, in order; compiled once.
struct Expressions {
    Regex filler{DictationTextCleaner::fillerPattern};
    Regex runsOfBlanks{"\\s{2,}"};
    Regex blankBeforePunctuation{"\\s+([,.!?;:])"};
    Regex runsOfCommas{"(?:\\s*,){2,}"};
};

const Expressions& expressions() {
    static const Expressions compiled;
    return compiled;
}

// The text with every mapped letter replaced; whether any was.
std::pair<std::string, bool> mapToRussian(std::string_view text) {
    // Almost every text has none of them: a byte search spares the decoding.
    static const std::vector<std::string> encoded = [] {
        std::vector<std::string> letters;
        for (const auto& [from, to] : kNonRussianCyrillic)
            letters.push_back(text::toUtf8(std::u32string(1, from)));
        return letters;
    }();
    if (std::none_of(encoded.begin(), encoded.end(),
                     [&](const std::string& letter) { return text.find(letter) != std::string_view::npos; }))
        return {std::string(text), false};
    std::u32string scalars = text::toUtf32(text);
    bool mapped = false;
    for (char32_t& scalar : scalars)
        for (const auto& [from, to] : kNonRussianCyrillic)
            if (scalar == from) {
                scalar = to;
                mapped = true;
                break;
            }
    return {mapped ? text::toUtf8(scalars) : std::string(text), mapped};
}

// A first character that changes when upper-cased and not when lower-cased is upper-cased, which may
// make it longer ("ß" becomes "SS").
std::string capitalised(std::string text) {
    const std::string first = text::graphemePrefix(text, 1);
    if (first.empty())
        return text;
    const std::string upper = text::uppercased(first);
    if (upper == first || text::lowercased(first) != first)
        return text;
    return upper + text.substr(first.size());
}

} // namespace

std::string DictationTextCleaner::clean(std::string_view text) {
    return clean(text, AppConstants::isCustomServerBuild());
}

std::string DictationTextCleaner::clean(std::string_view raw, bool isCustomServerBuild) {
    auto [result, mapped] = mapToRussian(text::sanitizeUtf8(raw));
    if (mapped)
        VelLog::info(VelLog::Category::system, "dictationCyrillicNormalized");
    const Expressions& e = expressions();
    result = e.filler.replaceAll(result, "");
    result = e.runsOfBlanks.replaceAll(result, " ");
    result = e.blankBeforePunctuation.replaceAll(result, "$1");
    result = e.runsOfCommas.replaceAll(result, ",");
    result = text::trimmed(result);
    result = text::trimmed(result, U",;");
    result = text::trimmed(result);
    std::string corrected = BrandDictionary::correct(result, isCustomServerBuild);
    if (corrected != result) {
        VelLog::info(VelLog::Category::system, "dictationBrandsCorrected");
        result = std::move(corrected);
    }
    return capitalised(std::move(result));
}

} // namespace velnor
