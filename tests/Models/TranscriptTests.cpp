/*
 * Pins down the JSON form of transcript segments and whole transcripts in both directions. Writing
 * is strict: sorted keys, upper-case ids and no key for an absent score. Reading is looser about
 * id case, null scores and unknown keys, but throws DecodingError for missing or mistyped required
 * values.
 */
#include "Models/Transcript.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

// Dereferenced during static initialisation without a check, so the literal must parse.
const Uuid knownId = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

Json parsed(std::string_view text) {
    return json::parseJson(text);
}

TEST(TranscriptSegmentJson, WritesFiveKeysWithoutScoresAndUpperCaseId) {
    const TranscriptSegment segment(knownId, 1.5, 2.25, "", "привет");
    const Json encoded = segment.toJson();
    EXPECT_EQ(
        json::encodeJson(encoded),
        R"({"end":2.25,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","speaker":"","start":1.5,"text":"привет"})");
}

TEST(TranscriptSegmentJson, WritesPresentScoresInTheirShortestFloatForm) {
    const TranscriptSegment segment(knownId, 0, 1, "Я", "да", 0.3f, -0.1f, std::nullopt);
    const Json encoded = segment.toJson();
    // 0.3f widened to double would print as 0.30000001192092896, so the writer has to pick the
    // shortest digits that identify the float.
    EXPECT_EQ(json::encodeJson(encoded.at("no_speech_prob")), "0.3");
    EXPECT_EQ(json::encodeJson(encoded.at("avg_logprob")), "-0.1");
    EXPECT_FALSE(encoded.contains("compression_ratio"));
    EXPECT_EQ(TranscriptSegment::fromJson(encoded), segment);
}

TEST(TranscriptSegmentJson, ReadsLowerCaseIdsNullScoresAndIgnoresUnknownKeys) {
    const TranscriptSegment segment = TranscriptSegment::fromJson(
        parsed(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","start":1,"end":2,"speaker":"","text":"т",)"
               R"("no_speech_prob":null,"compression_ratio":2.5,"extra":{"x":1}})"));
    EXPECT_EQ(segment.id, knownId);
    EXPECT_EQ(segment.speaker, "");
    EXPECT_FALSE(segment.noSpeechProb);
    EXPECT_EQ(segment.compressionRatio, 2.5f);
    // Writing the segment again normalises it: the null score and the unknown key disappear, and
    // the id turns upper-case.
    const Json again = segment.toJson();
    EXPECT_FALSE(again.contains("no_speech_prob"));
    EXPECT_FALSE(again.contains("extra"));
    EXPECT_EQ(again.at("id"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(TranscriptSegmentJson, RejectsMissingKeysAndWrongTypesAndSoDoesTheTranscript) {
    // Has no braces, so it can serve both as a complete segment and as the start of one with a bad
    // score added.
    const std::string good =
        R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","start":1,"end":2,"speaker":"","text":"т")";
    // Each entry has a single defect. Null is refused for end, although a score may be null.
    const std::vector<std::string> bad = {
        R"({"start":1,"end":2,"speaker":"","text":"т"})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","start":"1","end":2,"speaker":"","text":"т"})",
        R"({"id":"not-a-uuid","start":1,"end":2,"speaker":"","text":"т"})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","start":1,"end":2,"text":"т"})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","start":1,"end":2,"speaker":"","text":5})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","start":1,"end":null,"speaker":"","text":"т"})",
        R"({)" + good + R"(,"avg_logprob":"low"})",
    };
    for (const std::string& segment : bad) {
        SCOPED_TRACE(segment);
        EXPECT_THROW(TranscriptSegment::fromJson(parsed(segment)), DecodingError);
        // The bad segment follows a good one: a single defect must fail the whole transcript, not
        // just drop that segment.
        EXPECT_THROW(Transcript::fromJson(
                         parsed(R"({"segments":[{)" + good + "}," + segment + R"(],"language":"ru"})")),
                     DecodingError);
    }
    // Both keys are required, even when there are no segments.
    EXPECT_THROW(Transcript::fromJson(parsed(R"({"segments":[]})")), DecodingError);
    EXPECT_THROW(Transcript::fromJson(parsed(R"({"language":"ru"})")), DecodingError);
}

TEST(TranscriptJson, RoundTripKeepsSegmentsAndIdentifiers) {
    const Transcript transcript{{TranscriptSegment(0.5, 1.75, "Я", "первый", 0.1f, std::nullopt, 1.25f),
                                 TranscriptSegment(2.0, 3.0, "", "второй")},
                                "ru"};
    const std::string text = json::encodeJson(transcript.toJson());
    const Transcript decoded = Transcript::fromJson(parsed(text));
    EXPECT_EQ(decoded, transcript);
    // Segments built without an id are given different ones, and the comparison above shows that
    // they survive the round trip.
    EXPECT_NE(decoded.segments[0].id, decoded.segments[1].id);
}

} // namespace
} // namespace velnor
