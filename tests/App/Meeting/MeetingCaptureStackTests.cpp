#include "App/Meeting/SimulatedCaptureStack.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

class MeetingCaptureStackTest : public ::testing::Test, protected SimulatedCaptureStack {};

// A quit whose stop never finished releases the stack while both tracks run; the microphone's own
// queue is restarting the input at that moment, and the tap's hardware objects are torn down later.
TEST_F(MeetingCaptureStackTest, AStackReleasedWhileBothTracksRunLeavesNothingRunning) {
    rig.run(engine->start(std::nullopt, home.path() / "Recordings", true));
    rig.scheduler.advance(2s);
    ASSERT_EQ(tapRig.audio.runningIOProcs(), 1);
    ASSERT_TRUE(rig.audioEngine.isRunning());

    bool released = false;
    onMicrophoneRestart = [&] {
        if (std::exchange(released, true))
            return;
        engine.reset();
    };
    rig.audioEngine.postConfigurationChange();
    rig.scheduler.advance(2s);

    ASSERT_TRUE(released);
    EXPECT_EQ(tapRig.audio.runningIOProcs(), 0);
    EXPECT_EQ(tapRig.audio.liveTaps(), 0);
    EXPECT_EQ(tapRig.audio.aggregateDevices(), 0);
    EXPECT_FALSE(rig.audioEngine.isRunning());
    EXPECT_FALSE(rig.audioEngine.hasTap());
}

} // namespace
} // namespace velnor
