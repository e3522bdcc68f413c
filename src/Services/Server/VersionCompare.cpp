/*
 * Orders version texts by reading them as lists of whole numbers, so that "1.10" is newer than
 * "1.9", which a plain text comparison would get wrong. compare() parses both texts and walks the
 * two lists until a pair differs. Unreadable text is not an error: it reads as version 0.
 */
#include "Services/Server/VersionCompare.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace velnor::VersionCompare {

namespace {

// As the platform's Character: white space when its first scalar has the White_Space property.
bool isWhiteSpace(const std::string& character) {
    // decodeUtf8 reads the scalar at this offset, so the cluster must not be empty; the && below
    // makes sure of that.
    std::size_t offset = 0;
    return !character.empty() &&
           text::isMember(text::decodeUtf8(character, offset), text::CharacterSet::unicodeWhiteSpace);
}

bool isAsciiDigit(const std::string& character) {
    return character.size() == 1 && character[0] >= '0' && character[0] <= '9';
}

std::int64_t valueOf(const std::string& digits) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Overflow makes from_chars report an error: "9223372036854775808", one above the largest
    // value, gives 0.
    return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

} // namespace

std::vector<std::int64_t> parse(std::string_view text) {
    // Characters, not bytes: a digit carrying a combining mark is a foreign character.
    const std::vector<std::string> characters = text::graphemeClusters(text);
    std::size_t index = 0;
    while (index < characters.size() && isWhiteSpace(characters[index]))
        ++index;

    std::vector<std::int64_t> components;
    std::string run;
    for (; index < characters.size(); ++index) {
        const std::string& character = characters[index];
        if (isAsciiDigit(character)) {
            run += character;
        } else if (character == ".") {
            // A dot with no digits before it ends the reading: "1..2" gives [1] and ".5" gives
            // [0].
            if (run.empty())
                break;
            components.push_back(valueOf(run));
            run.clear();
        } else {
            break;
        }
    }
    // The last run has no dot after it, so it is added here: "1.2-3" stops at the hyphen with "2"
    // pending and gives [1, 2].
    if (!run.empty())
        components.push_back(valueOf(run));
    if (components.empty())
        components.push_back(0);
    return components;
}

int compare(std::string_view a, std::string_view b) {
    const std::vector<std::int64_t> left = parse(a);
    const std::vector<std::int64_t> right = parse(b);
    const std::size_t length = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < length; ++i) {
        // Padding with zeros makes "1.2" equal to "1.2.0" but older than "1.2.1".
        const std::int64_t x = i < left.size() ? left[i] : 0;
        const std::int64_t y = i < right.size() ? right[i] : 0;
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

} // namespace velnor::VersionCompare
