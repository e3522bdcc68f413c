/*
 * Checks that a meeting survives the trip through JSON with and without optional fields, and that
 * one lacking its duration is refused.
 */
#include "Models/Meeting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

TEST(MeetingTest, OnlyTheFieldsThatArePresentAreWrittenAndTheRequiredOnesAreRead) {
    Meeting meeting{
        .id = Uuid::random(), .date = json::dateFromReferenceSeconds(800'000'000), .duration = 12.5};
    const Json coded = meeting.toJson();
    // Id, date and duration: unset optional fields leave no key, not even a null.
    EXPECT_EQ(coded.size(), 3u);
    EXPECT_EQ(Meeting::fromJson(coded), meeting);

    meeting.audioURL = FileURL::fromPath("/r/x_mic.caf");
    meeting.slug = "standup";
    meeting.transcript = Transcript{{}, "ru"};
    EXPECT_EQ(Meeting::fromJson(json::parseJson(json::encodeJson(meeting.toJson()))), meeting);

    Json missingDuration = meeting.toJson();
    missingDuration.erase("duration");
    EXPECT_THROW(Meeting::fromJson(missingDuration), DecodingError);
}

} // namespace
} // namespace velnor
