/*
 * Checks the UTF-8 text helpers against fixed inputs and exact expected results. The tests run
 * from counting and cutting by visible character, through trimming and membership by character
 * set, to case mapping, repair of ill-formed bytes and conversion to code points. They share no
 * state, so they can run in any order. Escaped bytes are used where the exact encoding matters,
 * for instance where a letter and its mark must stay separate code points.
 */
#include "Support/Text.hpp"

#include <gtest/gtest.h>

namespace velnor::text {
namespace {

// The count is of clusters, not bytes or code points: the family is five code points, three people
// and two joiners, yet counts as 1. In the line with two marks, the letter with its marks, the
// space and the last letter make 3.
TEST(TextTests, CountsUserPerceivedCharacters) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"привет", 6},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1}, // thumbs up + skin tone
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1}, // family (ZWJ)
        {"\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA", 1},                                         // flag
        {"и\xCC\x86", 1},           // и + combining breve
        {"е\xCC\x88\xCC\x81 ж", 3}, // two combining marks on one letter
        {"\r\n", 1},
    };
    for (const auto& [text, count] : cases)
        EXPECT_EQ(graphemeCount(text), count) << text;
}

TEST(TextTests, PrefixNeverSplitsACluster) {
    const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    // The limit counts clusters, so 1 returns both code points of the emoji, eight bytes in all.
    EXPECT_EQ(graphemePrefix(thumbs + "ab", 1), thumbs);
    EXPECT_EQ(graphemePrefix("и\xCC\x86x", 1), "и\xCC\x86");
    EXPECT_EQ(graphemePrefix("abc", 0), "");
    // A limit past the end returns the whole text.
    EXPECT_EQ(graphemePrefix("abc", 10), "abc");
    const auto clusters = graphemeClusters("a" + thumbs + "й");
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[1], thumbs);
    EXPECT_EQ(clusters[2], "й");
}

// Trimming works inward from both ends and stops at the first character outside the set, so the
// space in "x y" stays.
TEST(TextTests, TrimsByCharacterSet) {
    struct Case {
        std::string text;
        CharacterSet set;
        std::string expected;
    };
    const Case cases[] = {
        {" \t\u00A0x y\u3000 ", CharacterSet::whitespaces, "x y"},
        {"\nx\n", CharacterSet::whitespaces, "\nx\n"},
        {"\r\n\u2028x\u0085\u2029", CharacterSet::newlines, "x"},
        {" x ", CharacterSet::newlines, " x "},
        {" \t\n\u2029x y\u00A0\r\u000B", CharacterSet::whitespacesAndNewlines, "x y"},
        {"\u2028 x \u0085", CharacterSet::separators, "x"},
        {"\tx\t", CharacterSet::separators, "\tx\t"}, // tab is blank, not a separator
        {"\u0001\u200Bx\u00AD\u007F", CharacterSet::controlCharacters, "x"},
        {"«x»!?", CharacterSet::punctuation, "x"},
        {"\u2003\u00A0x", CharacterSet::unicodeWhiteSpace, "x"},
        {"", CharacterSet::whitespacesAndNewlines, ""},
        {" \n ", CharacterSet::whitespacesAndNewlines, ""},
        {" \xFF ", CharacterSet::whitespacesAndNewlines, "\xFF"}, // ill-formed bytes are content
    };
    for (const Case& c : cases)
        EXPECT_EQ(trimmed(c.text, c.set), c.expected) << static_cast<int>(c.set) << " [" << c.text << "]";
    // A custom set is given as UTF-32 text; the comma after x survives because it is not at an
    // end.
    EXPECT_EQ(trimmed(",;x, y;,", U",;"), "x, y");
    EXPECT_EQ(trimmed("  x  "), "x");
}

TEST(TextTests, MembershipAndBlankness) {
    EXPECT_TRUE(isBlank(""));
    EXPECT_TRUE(isBlank(" \n\t\u3000\u2028"));
    EXPECT_FALSE(isBlank(" x "));
    // An ill-formed byte counts as content, which agrees with trimming.
    EXPECT_FALSE(isBlank("\xFF"));
    EXPECT_TRUE(containsAny("a\u200Bb", CharacterSet::controlCharacters));
    EXPECT_FALSE(containsAny("обычный текст", CharacterSet::controlCharacters));
    EXPECT_TRUE(isMember(U'ё', CharacterSet::letters));
    EXPECT_TRUE(isMember(U'\u0301', CharacterSet::alphanumerics)); // a mark
    EXPECT_TRUE(isMember(U'٣', CharacterSet::decimalDigits));
    EXPECT_FALSE(isMember(U'$', CharacterSet::punctuation)); // a symbol, not punctuation
}

// Mapping may change the length: the six letters of "straße" become seven, since ß has the
// two-letter capital form SS.
TEST(TextTests, CaseMappingIsLocaleIndependent) {
    EXPECT_EQ(lowercased("ПРИВЕТ ÄB Ёж"), "привет äb ёж");
    EXPECT_EQ(uppercased("straße"), "STRASSE");
    EXPECT_EQ(lowercased("TITLE"), "title");
    EXPECT_EQ(caseFolded("Straße"), caseFolded("STRASSE"));
    EXPECT_TRUE(equalsIgnoringCase("Закрытый", "ЗАКРЫТЫЙ"));
    EXPECT_FALSE(equalsIgnoringCase("Закрытый", "Открытый"));
    EXPECT_TRUE(containsIgnoringCase("Встреча в ZOOM", "zoom"));
    EXPECT_TRUE(containsIgnoringCase("Собрание отдела", "СОБРАН"));
    EXPECT_FALSE(containsIgnoringCase("Собрание", "звонок"));
    // An empty needle is found nowhere, unlike with std::string::find, which finds it at 0.
    EXPECT_FALSE(containsIgnoringCase("abc", ""));
    EXPECT_EQ(normalizedNfc("и\xCC\x86"), "й");
}

TEST(TextTests, SanitizesIllFormedUtf8LikeThePlatformDecoder) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The literal with \xFF is split because a hex escape takes in any hex digits that follow, and
    // b is one.
    const std::pair<std::string, std::string> cases[] = {
        {"привет", "привет"},
        {fffd, fffd}, // a real U+FFFD is valid text
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xD0", fffd},                                  // cut multi-byte character
        {"\xE2\x82x", fffd + "x"},                       // one replacement for the maximal subpart
        {"\xC0\xAF", fffd + fffd},                       // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},            // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(sanitizeUtf8(input), expected);
        // Text is valid exactly when repair leaves it unchanged, so a genuine U+FFFD still passes.
        EXPECT_EQ(isValidUtf8(input), input == expected);
    }
}

TEST(TextTests, ConvertsBetweenUtf8AndScalars) {
    // The four characters take one, two, three and four bytes, covering each UTF-8 length.
    const std::string text = "aж€\xF0\x9F\x91\x8D";
    EXPECT_EQ(toUtf32(text), U"aж€\U0001F44D");
    EXPECT_EQ(toUtf8(toUtf32(text)), text);
    std::string out;
    // A surrogate and a number past U+10FFFF have no UTF-8 form, so each is appended as U+FFFD.
    appendUtf8(out, 0xD800);
    appendUtf8(out, 0x110000);
    EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
} // namespace velnor::text
