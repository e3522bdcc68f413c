/*
 * Checks how microphone segments and system segments become one transcript, ordered by start and
 * freed of repeats. The tests hand both lists, with the label for microphone speech, to the static
 * merge and read which segments are left, in what order and under which speaker. Two neighbours
 * count as repeats when they overlap for long enough and share enough words, and then the longer
 * text stays. The word comparison is also tested alone, through isSameUtterance, and no state is
 * shared between tests.
 */
#include "Transcription/TranscriptMerger.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

// The constructor takes the speaker before the text. The helper swaps them so that a microphone
// segment can leave the speaker out.
TranscriptSegment segment(double start, double end, std::string text, std::string speaker = "") {
    return TranscriptSegment(start, end, std::move(speaker), std::move(text));
}

TEST(TranscriptMerger, EmptyListsGiveAnEmptyRussianTranscript) {
    const Transcript merged = TranscriptMerger::merge({}, {}, "Я");
    EXPECT_TRUE(merged.segments.empty());
    EXPECT_EQ(merged.language, "ru");
    EXPECT_EQ(TranscriptMerger::merge({}, {}, "Я", "en").language, "en");
}

TEST(TranscriptMerger, LabelsMicrophoneSegmentsWithNewIdsAndSortsStably) {
    const TranscriptSegment mic1 = segment(5, 6, "раз", "ignored");
    const TranscriptSegment mic2 = segment(1, 2, "два");
    const TranscriptSegment system1 = segment(1, 1.5, "три", "Собеседник");
    const TranscriptSegment system2 = segment(3, 4, "четыре", "Собеседник");
    const Transcript merged = TranscriptMerger::merge({mic1, mic2}, {system1, system2}, "Я");
    ASSERT_EQ(merged.segments.size(), 4u);
    EXPECT_EQ(merged.segments[0].text, "два");
    EXPECT_EQ(merged.segments[0].speaker, "Я");
    // A relabelled microphone segment gets a fresh id, while the system segments below must come
    // out equal to their inputs.
    EXPECT_NE(merged.segments[0].id, mic2.id);
    EXPECT_EQ(merged.segments[1], system1); // equal start: microphone first, then system
    EXPECT_EQ(merged.segments[2], system2);
    EXPECT_EQ(merged.segments[3].speaker, "Я");
}

TEST(TranscriptMerger, KeepsTheLongerOfTwoOverlappingSameUtterances) {
    // These overlap from 10.2 to 11.0, and their words agree once case and punctuation are
    // dropped. The lengths are 11 and 13 characters, so the system text wins.
    const TranscriptSegment mic = segment(10.0, 11.0, "Привет всем");
    const TranscriptSegment system = segment(10.2, 11.1, "привет, всем!", "Собеседник");
    const Transcript merged = TranscriptMerger::merge({mic}, {system}, "Я");
    ASSERT_EQ(merged.segments.size(), 1u);
    EXPECT_EQ(merged.segments[0], system);

    // Equal lengths: the earlier (microphone) one stays; so it does with equal starts.
    for (double systemStart : {10.2, 10.0}) {
        const Transcript tie =
            TranscriptMerger::merge({mic}, {segment(systemStart, 11.1, "привет всем", "Собеседник")}, "Я");
        ASSERT_EQ(tie.segments.size(), 1u);
        EXPECT_EQ(tie.segments[0].speaker, "Я");
        EXPECT_EQ(tie.segments[0].text, "Привет всем");
    }
}

TEST(TranscriptMerger, AnOverlapOfExactlyFiftyMillisecondsKeepsBoth) {
    // The overlap runs from 0.0 to 0.05. The words are identical, so the limit, which must be
    // exceeded and not just reached, is what keeps both.
    const Transcript merged =
        TranscriptMerger::merge({segment(0.0, 1.0, "да")}, {segment(0.0, 0.05, "да")}, "Я");
    EXPECT_EQ(merged.segments.size(), 2u);
}

TEST(TranscriptMerger, ComparesOnlyWithTheLastKeptSegmentAndChainsReplacements) {
    // The third repeats the first, not the second: it is compared with the second only and stays.
    const Transcript apart =
        TranscriptMerger::merge({segment(0, 3, "один два три"), segment(2.5, 5, "один два три")},
                                {segment(1, 4, "другие слова совсем", "С")}, "Я");
    EXPECT_EQ(apart.segments.size(), 3u);

    // In order of start the lengths are 6, 9 and 20 characters, all from the same two words. The
    // second replaces the first, and the third is then compared with that replacement and replaces
    // it too.
    const Transcript chained =
        TranscriptMerger::merge({segment(0, 2, "да нет"), segment(1.5, 4, "да нет да нет да нет")},
                                {segment(1, 3, "да нет да", "С")}, "Я");
    ASSERT_EQ(chained.segments.size(), 1u);
    EXPECT_EQ(chained.segments[0].text, "да нет да нет да нет");
}

TEST(TranscriptMerger, TextsWithoutWordsCountAsTheSameAndTheLongerStays) {
    const Transcript merged =
        TranscriptMerger::merge({segment(0, 1, "...")}, {segment(0.5, 1.5, "—", "С")}, "Я");
    ASSERT_EQ(merged.segments.size(), 1u);
    EXPECT_EQ(merged.segments[0].text, "...");
}

TEST(TranscriptMerger, SameUtterance) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // The measure is shared words over distinct words of both texts, and 0.6 is enough. For "раз
    // раз два" and "два раз" the sets are equal, so it is 2 of 2.
    const Case cases[] = {
        {"Привет всем", "привет, всем!", true},
        {"Ёлка", "елка", true},
        {"ЁЛКА", "елка", true},
        {"е\u0308лка", "ёлка", true},  // decomposed ё is ё
        {"cafe\u0301", "café", true},  // canonical equivalence
        {"a b c d", "a b c e", true},  // 3 shared of 5 distinct: exactly 0.6
        {"a b c d", "a b e f", false}, // 2 of 6
        {"", "", true},
        {"...", "—", true},
        {"", "слово", false},
        {"слово", "!!!", false},
        {"раз раз два", "два раз", true}, // duplicates collapse
        {"x1 2y", "X1, 2Y", true},        // numbers are word characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(TranscriptMerger::isSameUtterance(c.a, c.b), c.same);
        // The answer must not depend on which text comes first.
        EXPECT_EQ(TranscriptMerger::isSameUtterance(c.b, c.a), c.same);
    }
}

TEST(TranscriptMerger, LengthIsCountedInUserPerceivedCharacters) {
    // "е" + combining diaeresis is one character, so the two texts are equally long: the first stays.
    const Transcript merged =
        TranscriptMerger::merge({segment(0, 1, "ёж")}, {segment(0.5, 1.5, "е\u0308ж", "С")}, "Я");
    ASSERT_EQ(merged.segments.size(), 1u);
    // Counted in code points, the second text would be longer by its combining mark, and the
    // speaker left would be С.
    EXPECT_EQ(merged.segments[0].speaker, "Я");
}

} // namespace
} // namespace velnor
