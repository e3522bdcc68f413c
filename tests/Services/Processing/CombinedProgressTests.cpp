/*
 * Checks how the progress of two tracks is joined into one share of their total length, also when
 * two threads report at once.
 */
#include "Services/Processing/CombinedProgress.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace velnor {
namespace {

TEST(CombinedProgress, WeighsBothTracksByLength) {
    CombinedProgress progress(60, 30);
    EXPECT_DOUBLE_EQ(progress.reportMicrophone(30), 30.0 / 90);
    // The microphone's 30 still counts: 30 + 15 of 90.
    EXPECT_DOUBLE_EQ(progress.reportSystem(15), 45.0 / 90);
    EXPECT_DOUBLE_EQ(progress.reportMicrophone(60), 75.0 / 90);
    // A recogniser that reports more than was measured never pushes past the end.
    EXPECT_DOUBLE_EQ(progress.reportSystem(500), 1.0);

    // A total length of zero gives 0 instead of a division by zero.
    CombinedProgress microphoneOnly(0, 0);
    EXPECT_DOUBLE_EQ(microphoneOnly.reportMicrophone(12), 0.0);
}

TEST(CombinedProgress, TwoRecognisersReportAtOnce) {
    CombinedProgress progress(1000, 1000);
    std::thread system([&] {
        for (int s = 1; s <= 1000; ++s)
            EXPECT_LE(progress.reportSystem(s), 1.0);
    });
    for (int s = 1; s <= 1000; ++s)
        EXPECT_LE(progress.reportMicrophone(s), 1.0);
    system.join();
    // After the join both tracks stand at 1000, so 2000 of 2000 is done.
    EXPECT_DOUBLE_EQ(progress.reportMicrophone(1000), 1.0);
}

} // namespace
} // namespace velnor
