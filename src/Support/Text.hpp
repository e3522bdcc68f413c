#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode helpers for UTF-8 text: user-perceived characters, trimming by character classes, case
// mapping and UTF-8 repair. Character classes follow the platform's CharacterSet definitions.
namespace velnor::text {

enum class CharacterSet {
    whitespaces,            // general category Zs, and tab
    newlines,               // U+000A..U+000D, U+0085, U+2028, U+2029
    whitespacesAndNewlines, // both of the above
    separators,             // general category Z (Zs, Zl, Zp), U+000A..U+000D and U+0085; no tab
    unicodeWhiteSpace,      // the Unicode White_Space property
    controlCharacters,      // general categories Cc and Cf
    punctuation,            // general category P
    letters,                // general categories L and M
    decimalDigits,          // general category Nd
    alphanumerics,          // general categories L, M and N
};

bool isMember(char32_t scalar, CharacterSet set);

// Removes the scalars of `set` from both ends. Invalid UTF-8 bytes are never trimmed.
std::string trimmed(std::string_view text, CharacterSet set = CharacterSet::whitespacesAndNewlines);
// Removes the listed scalars from both ends (e.g. U",;").
std::string trimmed(std::string_view text, std::u32string_view scalars);
// True when the text is empty or only white space and newlines.
bool isBlank(std::string_view text);
// True when any scalar of the text belongs to `set`.
bool containsAny(std::string_view text, CharacterSet set);

// Extended grapheme clusters (the platform's Character).
std::size_t graphemeCount(std::string_view text);
// The first `count` grapheme clusters (the whole text when it has fewer).
std::string graphemePrefix(std::string_view text, std::size_t count);
// The clusters in order.
std::vector<std::string> graphemeClusters(std::string_view text);

// Full Unicode case mappings without a locale ("ß" upper-cases to "SS").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Default Unicode case folding, for case-insensitive comparison.
std::string caseFolded(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// True when `needle` occurs in `haystack` ignoring case; an empty needle is never contained.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
// Canonical composition (NFC), so a precomposed letter and letter + combining mark compare equal.
std::string normalizedNfc(std::string_view text);

bool isValidUtf8(std::string_view text);
// Each ill-formed sequence (maximal subpart) becomes U+FFFD; valid text is returned unchanged.
std::string sanitizeUtf8(std::string_view text);

// Reads the scalar that starts at `offset` and moves `offset` past it. An ill-formed sequence reads
// as U+FFFD and is skipped as one maximal subpart, as the platform's decoder does.
// Precondition: offset < text.size().
char32_t decodeUtf8(std::string_view text, std::size_t& offset);
// Scalars of the text (ill-formed sequences as U+FFFD), and back.
std::u32string toUtf32(std::string_view text);
std::string toUtf8(std::u32string_view scalars);
// Appends one scalar; surrogates and values above U+10FFFF append U+FFFD.
void appendUtf8(std::string& out, char32_t scalar);

} // namespace velnor::text
