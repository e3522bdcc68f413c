#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// Corrects known misspellings of product and company names in recognised text. The built-in table is
// empty in this build, so it changes nothing; the matcher is kept whole for the entries to come.
// Stateless; any thread.
struct BrandDictionary {
    struct Brand {
        std::string canonical;
        // Wrong written forms, in normalised form (normalise).
        std::vector<std::string> variants;
    };
    struct Stem {
        std::string wrong;
        std::string canonical;
        bool operator==(const Stem&) const = default;
    };
    struct Split {
        std::string core;
        std::string prefix;
        std::string suffix;
        bool operator==(const Split&) const = default;
    };

    static const std::vector<Brand>& builtInBrands();
    // None for a custom-server build; else the built-in table's stems.
    static const std::vector<Stem>& stems(bool isCustomServerBuild);
    // Every non-empty variant of every brand, the longest wrong forms first (stable).
    static std::vector<Stem> computeStems(const std::vector<Brand>& brands);

    static std::string correct(std::string_view text, bool isCustomServerBuild);
    // The words of `text` corrected against `stems`: windows of two pieces matched exactly, then of one
    // piece, which may also carry an ending of up to three letters in the canonical form's script.
    static std::string correct(std::string_view text, const std::vector<Stem>& stems);
    static std::optional<std::string> correctWord(std::string_view word, bool allowInflection,
                                                  const std::vector<Stem>& stems);

    // Leading and trailing runs of «»"'()[]{},.!?;:…—– split off the core.
    static Split splitPunctuation(std::string_view word);
    // Lower-cased, without spaces, hyphens, en and em dashes and full stops.
    static std::string normalise(std::string_view word);
    // Any scalar in U+0400..U+04FF.
    static bool isCyrillic(std::string_view text);
};

} // namespace velnor
