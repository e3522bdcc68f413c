/*
 * Drives the recording timeline with a clock the test sets by hand, so that elapsed time without
 * pauses can be checked to the second.
 */
#include "Capture/RecordingTimeline.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(RecordingTimelineTest, ExcludesPausesAndCountsFutureStampsAsNow) {
    double now = 1000;
    RecordingTimeline timeline([&] { return now; });
    EXPECT_EQ(timeline.expectedSeconds(now), 0) << "not begun";
    timeline.setPaused(false);
    timeline.begin();
    now = 1010;
    EXPECT_DOUBLE_EQ(timeline.expectedSeconds(1005), 5);
    EXPECT_DOUBLE_EQ(timeline.expectedSeconds(1050), 10) << "a stamp in the future counts as now";
    EXPECT_DOUBLE_EQ(timeline.expectedSeconds(900), 0) << "never negative";

    timeline.setPaused(true);
    now = 1020;
    timeline.setPaused(true); // a second pause changes nothing
    EXPECT_TRUE(timeline.isPaused());
    EXPECT_DOUBLE_EQ(timeline.expectedSeconds(now), 10) << "the running pause is excluded";
    EXPECT_DOUBLE_EQ(timeline.expectedSeconds(1015), 10);
    now = 1040;
    timeline.setPaused(false);
    timeline.setPaused(false);
    now = 1045;
    // 45 seconds since the begin, less the pause from 1010 to 1040, leave 15. Had the second
    // setPaused(true) at 1020 restarted the pause, only 20 would be taken off and this would be
    // 25.
    EXPECT_DOUBLE_EQ(timeline.expectedSeconds(now), 15);

    timeline.begin();
    EXPECT_DOUBLE_EQ(timeline.expectedSeconds(now), 0) << "begin() forgets earlier pauses";
}

TEST(RecordingTimelineTest, HostSecondsNeedAValidHostTime) {
    EXPECT_EQ(RecordingTimeline::hostSeconds(AudioTimeStamp::atHostTime(2'500'000'000)), 2.5);
    // The stamp carries a host time but flags only its sample time as valid; the flag decides, not
    // the number.
    EXPECT_EQ(
        RecordingTimeline::hostSeconds(AudioTimeStamp{0, 2'500'000'000, AudioTimeStamp::kSampleTimeValid}),
        std::nullopt);
    EXPECT_EQ(RecordingTimeline::hostSeconds(std::optional<AudioTimeStamp>()), std::nullopt);
}

} // namespace
} // namespace velnor
