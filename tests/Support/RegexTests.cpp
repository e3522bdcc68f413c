/*
 * Checks how Regex compiles patterns, searches and replaces in UTF-8 text, and reports positions
 * as byte offsets into the caller's string. The constructor throws RegexError for a bad pattern,
 * while make gives nullopt. A match carries the text and offset of its groups, and text() without
 * a number gives the whole match. Later tests cover templates, look-behind, escaping, malformed
 * text and use from several threads.
 */
#include "Support/Regex.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace velnor {
namespace {

TEST(RegexTests, BadPatternThrowsOrGivesNone) {
    EXPECT_EQ(Regex::make("(unclosed"), std::nullopt);
    try {
        // The range runs backwards, from z to a, so the pattern cannot be compiled.
        Regex bad("[z-a]");
        FAIL() << "compiled";
    } catch (const RegexError& e) {
        EXPECT_EQ(e.domain(), ErrorDomain::cocoa);
        EXPECT_EQ(e.code(), 2048);
        EXPECT_NE(e.description().find("[z-a]"), std::string::npos);
    }
}

TEST(RegexTests, FirstMatchReportsGroupsWithByteOffsets) {
    // The group (x)? finds nothing in this text. It still counts as a group, but it is reported as
    // unmatched and its text is empty.
    const Regex email("(\\w+)@(\\w+)(x)?");
    const std::string text = "письмо: иван@почта ок";
    const auto match = email.firstMatch(text);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->text(), "иван@почта");
    // Cyrillic letters take two bytes each, so the match starts at byte 14 although only 8
    // characters come before it.
    EXPECT_EQ(match->offset(), text.find("иван"));
    EXPECT_EQ(match->length(), std::string("иван@почта").size());
    EXPECT_EQ(match->text(1), "иван");
    EXPECT_EQ(match->groups[2].offset, text.find("почта"));
    EXPECT_FALSE(match->matched(3));
    EXPECT_EQ(match->text(3), "");
    EXPECT_EQ(email.captureGroupCount(), 3u);
    EXPECT_EQ(email.firstMatch("no address"), std::nullopt);
}

TEST(RegexTests, AllMatchesIncludingEmptyOnes) {
    const auto matches = Regex("\\d+").allMatches("a1 b22 c333");
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[1].text(), "22");
    EXPECT_EQ(matches[2].offset(), 8u);
    // x* matches the empty text before a, before b and at the end, so two characters give three
    // matches. The search has to step forward after an empty match or it would not end.
    EXPECT_EQ(Regex("x*").countMatches("ab"), 3u);
    EXPECT_TRUE(Regex("\\d+").allMatches("").empty());
}

TEST(RegexTests, OptionsAndWholeTextMatching) {
    EXPECT_TRUE(Regex("привет", Regex::caseInsensitive).search("ПРИВЕТ, мир"));
    EXPECT_FALSE(Regex("привет").search("ПРИВЕТ"));
    EXPECT_EQ(Regex("^b", Regex::multiline).countMatches("a\nb\nb"), 2u);
    EXPECT_EQ(Regex("^b").countMatches("a\nb\nb"), 0u);
    EXPECT_TRUE(Regex("a.b", Regex::dotMatchesAll).matches("a\nb"));
    EXPECT_FALSE(Regex("a.b").matches("a\nb"));
    EXPECT_TRUE(Regex("a.b*", Regex::literal).search("xa.b*y"));
    EXPECT_FALSE(Regex("a.b", Regex::literal).search("axb"));
    EXPECT_TRUE(Regex("ИВАН", Regex::literal | Regex::caseInsensitive).search("иван"));

    const Regex meet("^[a-z]{3}-[a-z]{4}-[a-z]{3}$");
    EXPECT_TRUE(meet.matches("abc-defg-hij"));
    EXPECT_FALSE(meet.matches("abc-defg-hijk"));
    // search accepts a match anywhere in the text, while matches requires the pattern to cover all
    // of it.
    EXPECT_TRUE(Regex("b").search("abc"));
    EXPECT_FALSE(Regex("b").matches("abc"));
}

TEST(RegexTests, ReplaceAllWithTemplates) {
    // The class stops at the next slash, so only the user name is replaced and /Music stays.
    EXPECT_EQ(
        Regex("/(Users|home)/[^/\\s\"]+").replaceAll("/Users/ivan/Music and /home/petr/x", "/$1/<user>"),
        "/Users/<user>/Music and /home/<user>/x");
    EXPECT_EQ(Regex("\\s+([,.!?;:])").replaceAll("привет , мир !", "$1"), "привет, мир!");
    EXPECT_EQ(Regex("(\\d)").replaceFirst("a1b2", "<$1>"), "a<1>b2");
    // The template holds a backslash before $1, which makes the dollar sign plain text instead of
    // a group reference.
    EXPECT_EQ(Regex("x").replaceAll("axb", "\\$1"), "a$1b");
    // The pattern has one group, so $2 refers to nothing and is an error rather than empty text.
    EXPECT_THROW(Regex("(a)").replaceAll("a", "$2"), RegexError);
}

TEST(RegexTests, BoundedLookBehindAndUnicodeClasses) {
    // The look-behind spares a UUID that is the value of a binaryUUID key. Its {0,4} limits give
    // it a greatest length; with five spaces after the colon the value would be replaced.
    const Regex uuid("(?<!\"binaryUUID\"\\s{0,4}:\\s{0,4}\")\\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                     "[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\b");
    const std::string id = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    EXPECT_EQ(uuid.replaceAll("{\"binaryUUID\" :  \"" + id + "\"}", "<uuid>"),
              "{\"binaryUUID\" :  \"" + id + "\"}");
    EXPECT_EQ(uuid.replaceAll("{\"id\": \"" + id + "\"}", "<uuid>"), "{\"id\": \"<uuid>\"}");

    // The branches for м and а need the letter at least twice, so the one-letter word а is kept.
    // The look-arounds refuse a letter or digit on either side, which protects the inside of
    // words, and the closing [,.]? takes the comma along.
    const Regex filler(
        "(?i)(?<![\\p{L}\\p{N}])(?:э+[-э]*|м+м[-м]*|а+а[-а]*|uh+|um+|erm+|hm+m*)(?![\\p{L}\\p{N}])[,.]?");
    EXPECT_EQ(filler.replaceAll("ЭЭ, привет", ""), " привет");
    EXPECT_EQ(filler.replaceAll("hmm, ok", ""), " ok");
    EXPECT_EQ(filler.replaceAll("а мама", ""), "а мама");
}

TEST(RegexTests, EscapingMakesTextLiteral) {
    const std::string tricky = "a.b*(c)[d]{2}$^|\\+?";
    EXPECT_TRUE(Regex(Regex::escapedPattern(tricky)).matches(tricky));
    EXPECT_FALSE(Regex(Regex::escapedPattern("a.b")).search("axb"));
    EXPECT_EQ(Regex("x").replaceAll("x", Regex::escapedTemplate("$1\\n")), "$1\\n");
}

TEST(RegexTests, IllFormedUtf8KeepsOffsetsInTheCallersBytes) {
    // FF and FE are not valid UTF-8, and C3 starts a sequence that is not finished. Each becomes a
    // three-byte U+FFFD in replaced text, yet the match offset stays 2; in the repaired text it
    // would be 6.
    const std::string text = "\xFF\xFE"
                             "ab\xC3";
    const auto match = Regex("ab").firstMatch(text);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->offset(), 2u);
    EXPECT_EQ(Regex("b").replaceAll(text, "c"), "\xEF\xBF\xBD\xEF\xBF\xBD"
                                                "ac\xEF\xBF\xBD");
}

TEST(RegexTests, OneCompiledPatternServesSeveralThreads) {
    const Regex word("\\p{L}+");
    // Sized before the threads start and written by each at its own index, so no lock is needed.
    std::vector<std::size_t> counts(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < counts.size(); ++i)
        threads.emplace_back([&, i] {
            const Regex copy = word;
            for (int k = 0; k < 200; ++k)
                counts[i] += copy.countMatches("раз два three");
        });
    for (std::thread& t : threads)
        t.join();
    // Three words in each of 200 rounds give 600.
    for (std::size_t count : counts)
        EXPECT_EQ(count, 600u);
}

} // namespace
} // namespace velnor
