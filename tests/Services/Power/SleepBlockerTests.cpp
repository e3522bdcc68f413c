/*
 * Checks that keyed holds and releases become at most one simulated power assertion per key, and
 * that what happens is told to two logs. The fixture gives the blocker simulated assertions, a
 * capture sink for its system log and a structured log written to a file in a temporary home. A
 * test calls hold and release, then compares the held assertions, the system log texts and the
 * records read back from the file. The structured log runs on a manual scheduler, so it has to be
 * run before the file is read.
 */
#include "Platform/Sim/SimulatedPowerAssertions.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Power/SleepBlocker.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

class SleepBlockerTest : public ::testing::Test {
protected:
    SleepBlockerTest() {
        VelLogWriter::Options options;
        options.file = home.path() / "velnor.log";
        options.systemLogSink = &mirror;
        // One manual scheduler serves the writer in both roles, so a test decides when its pending
        // work runs.
        writer = std::make_unique<VelLogWriter>(std::move(options), logScheduler, logScheduler);
        installed.emplace(*writer);
    }

    // "hold:recording", "release:processing", ... as the structured log has them.
    std::vector<std::string> logged() {
        // Runs what the writer still has queued; without it the file could lack the latest
        // records.
        logScheduler.runUntilIdle();
        std::vector<std::string> found;
        // A record without a context is treated as having an empty one, so it is listed rather
        // than dropped.
        for (const auto& event : readLogEvents(*writer->file()))
            found.push_back(event.event + ":" + event.context.value_or(VelLog::Context{})["key"]);
        return found;
    }
    std::vector<std::string> heldNames() {
        std::vector<std::string> names;
        for (const auto& held : assertions.held())
            names.push_back(held.name);
        return names;
    }

    TempHome home;
    CaptureLogSink systemLog;
    CaptureLogSink mirror;
    ManualScheduler logScheduler;
    std::unique_ptr<VelLogWriter> writer;
    std::optional<VelLog::ScopedWriter> installed;
    sim::SimulatedPowerAssertions assertions;
    // Declared last and so destroyed first, while the assertions and logs it uses still exist.
    SleepBlocker blocker{assertions, SystemLog("com.velnor.app", "SleepBlocker", &systemLog)};
};

TEST_F(SleepBlockerTest, OneAssertionPerKeyWhateverTheNumberOfHolds) {
    blocker.hold("recording", "Velnor: recording in progress");
    blocker.hold("recording", "другая причина");
    EXPECT_EQ(assertions.createCalls(), 1);
    ASSERT_EQ(assertions.held().size(), 1u);
    const auto held = assertions.held()[0];
    EXPECT_EQ(held.type, "PreventUserIdleSystemSleep");
    EXPECT_EQ(held.level, 255);
    EXPECT_EQ(held.name, "Velnor: recording in progress") << "the first reason stays";

    // Holds are not counted: this one release ends what two holds asked for.
    blocker.release("recording");
    EXPECT_TRUE(assertions.held().empty());
    EXPECT_FALSE(blocker.isHeld("recording"));
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"sleepBlockHold:recording", "sleepBlockRelease:recording"}));
    EXPECT_EQ(systemLog.texts(),
              (std::vector<std::string>{"sleep blocked (recording)", "sleep unblocked (recording)"}));
}

TEST_F(SleepBlockerTest, KeysAreIndependentAndAReleaseOfAFreeKeyDoesNothing) {
    blocker.release("recording");
    EXPECT_TRUE(logged().empty());
    EXPECT_TRUE(systemLog.texts().empty());

    blocker.hold(SleepBlocker::recordingKey, SleepBlocker::recordingReason);
    blocker.hold(SleepBlocker::processingKey, SleepBlocker::processingReason);
    blocker.release(SleepBlocker::recordingKey);
    EXPECT_EQ(heldNames(), (std::vector<std::string>{"Velnor: processing recording"}));
    EXPECT_TRUE(blocker.isHeld("processing"));
}

TEST_F(SleepBlockerTest, ARefusedAssertionIsLoggedAndTheNextHoldAsksAgain) {
    assertions.failCreates(PowerAssertions::generalError);
    blocker.hold("recording", "Velnor: recording in progress");
    EXPECT_FALSE(blocker.isHeld("recording"));
    EXPECT_EQ(systemLog.texts(),
              (std::vector<std::string>{"sleep assertion 'recording' failed: -536870212"}));
    // A refusal reaches the system log only; the structured log gets no hold record for it.
    EXPECT_TRUE(logged().empty());

    assertions.failCreates(PowerAssertions::success);
    blocker.hold("recording", "Velnor: recording in progress");
    // The refused request counts too: one refused and one granted make two.
    EXPECT_EQ(assertions.createCalls(), 2);
    EXPECT_TRUE(blocker.isHeld("recording"));
}

TEST_F(SleepBlockerTest, WhatIsStillHeldGoesBackWithTheBlocker) {
    {
        SleepBlocker shortLived{assertions, SystemLog("com.velnor.app", "SleepBlocker", &systemLog)};
        shortLived.hold("processing", "Velnor: processing recording");
    }
    // The fixture's own blocker holds nothing here, so an empty list means that shortLived
    // released its assertion when its scope ended.
    EXPECT_TRUE(assertions.held().empty());
}

} // namespace
} // namespace velnor
