#pragma once

#include <string>
#include <string_view>

namespace velnor {

// Turns the recogniser's raw text into the text that is inserted: Ukrainian and Belarusian letters
// become their Russian counterparts, filler sounds go, spacing around punctuation is repaired, stray
// separators at the ends are trimmed, brand names are corrected and the first letter is capitalised.
// Stateless; any thread. Ill-formed UTF-8 is repaired first.
struct DictationTextCleaner {
    // The filler sounds as whole words, with one comma or full stop right after.
    static constexpr std::string_view fillerPattern =
        "(?i)(?<![\\p{L}\\p{N}])(?:э+[-э]*|м+м[-м]*|а+а[-а]*|uh+|um+|erm+|hm+m*)(?![\\p{L}\\p{N}])[,.]?";

    // With the build's own custom-server flag.
    static std::string clean(std::string_view text);
    static std::string clean(std::string_view text, bool isCustomServerBuild);
};

} // namespace velnor
