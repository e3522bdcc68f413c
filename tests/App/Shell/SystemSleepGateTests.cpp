/*
 * Puts a gate that answers system sleep messages between a simulated power source and a
 * hand-advanced scheduler, and counts the answers each message gets. A test starts the gate,
 * injects a message, then runs or advances the scheduler so that the message, the hook and the
 * grace timer take effect. The hook hands over a completion, and the test decides when, how often
 * and on which thread to call it. Answers are looked up by the value the injection returned, so a
 * missing or repeated answer shows as a wrong count.
 */
#include "App/Shell/SystemSleepGate.hpp"
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;

class SystemSleepGateTest : public ::testing::Test {
protected:
    // Runs the start as a scheduler task and drains the queue, so the start has finished when this
    // returns.
    void startGate() {
        main.post([&] { gate->start(); });
        main.runUntilIdle();
    }

    // A hook that keeps the completion for the test to call.
    void holdCompletions() {
        gate->onWillSleep = [this](SystemSleepGate::Completion completion) {
            held.push_back(std::move(completion));
        };
    }

    CaptureLogs logs;
    ManualScheduler main;
    sim::SimulatedSystemPower power{main};
    // Declared after the power source and scheduler it is built from, so it is destroyed before
    // them. A pointer lets a test destroy it early.
    std::unique_ptr<SystemSleepGate> gate = std::make_unique<SystemSleepGate>(power, main);
    std::vector<SystemSleepGate::Completion> held;
};

TEST_F(SystemSleepGateTest, WithoutAHookSleepIsAllowedAtOnce) {
    startGate();
    auto sleep = power.injectWillSleep();
    main.runUntilIdle();
    EXPECT_EQ(power.answerCount(sleep), 1u);
    EXPECT_EQ(power.answers().at(0).connection, power.connection());
    // A minute is far past the 8 s grace time, so a timer left running would show as a second
    // answer.
    main.advance(1min);
    EXPECT_EQ(power.answers().size(), 1u);
}

TEST_F(SystemSleepGateTest, TheAnswerWaitsForTheHooksCompletionAndComesOnce) {
    holdCompletions();
    startGate();
    auto sleep = power.injectWillSleep();
    main.advance(3s);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(power.answerCount(sleep), 0u);

    main.post([&] { held[0](); });
    main.runUntilIdle();
    EXPECT_EQ(power.answerCount(sleep), 1u);
    EXPECT_EQ(logs.lines("recording closed — allowing sleep"), 1u);

    main.post([&] { held[0](); });
    main.advance(10s); // neither a second completion nor the grace timer answers again
    EXPECT_EQ(power.answerCount(sleep), 1u);
    EXPECT_EQ(logs.count("sleepGraceExpired"), 0u);
}

TEST_F(SystemSleepGateTest, AHookThatNeverCompletesIsCutShortAfter8Seconds) {
    holdCompletions();
    startGate();
    auto sleep = power.injectWillSleep();
    main.advance(7s);
    EXPECT_EQ(power.answerCount(sleep), 0u);
    // 7 s + 1 s reaches the limit exactly: no answer at 7 s, one at 8 s.
    main.advance(1s);
    EXPECT_EQ(power.answerCount(sleep), 1u);
    EXPECT_EQ(logs.lines("recording did not close within 8.000000s — allowing sleep anyway"), 1u);
    auto expired = logs.named("sleepGraceExpired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].category, VelLog::Category::streamRecovery);
    EXPECT_EQ(expired[0].level, VelLog::Level::warn);

    // The stop finishing after the system slept does not answer a second time.
    main.post([&] { held[0](); });
    main.runUntilIdle();
    EXPECT_EQ(power.answerCount(sleep), 1u);
}

TEST_F(SystemSleepGateTest, EachSleepMessageHasItsOwnAnswer) {
    holdCompletions();
    startGate();
    auto first = power.injectWillSleep();
    // The first message uses up its 8 s and is answered by the timer, but its completion stays in
    // `held`. Calling both later must add nothing for the first and answer the second.
    main.advance(8s);
    auto second = power.injectWillSleep();
    main.runUntilIdle();
    ASSERT_EQ(held.size(), 2u);
    main.post([&] {
        held[0]();
        held[1]();
    });
    main.runUntilIdle();
    EXPECT_EQ(power.answerCount(first), 1u);
    EXPECT_EQ(power.answerCount(second), 1u);
}

TEST_F(SystemSleepGateTest, ACompletionCalledOffTheMainThreadAnswersFromIt) {
    holdCompletions();
    startGate();
    auto sleep = power.injectWillSleep();
    main.runUntilIdle();
    // The thread has ended before the count is read, so 0 shows that the completion only queued
    // the answer; the scheduler run then sends it.
    std::thread([&] { held[0](); }).join();
    EXPECT_EQ(power.answerCount(sleep), 0u);
    main.runUntilIdle();
    EXPECT_EQ(power.answerCount(sleep), 1u);
}

TEST_F(SystemSleepGateTest, IdleSleepIsNeverVetoed) {
    holdCompletions();
    startGate();
    auto idle = power.injectCanSleep();
    main.runUntilIdle();
    EXPECT_EQ(power.answerCount(idle), 1u);
    EXPECT_TRUE(held.empty());
}

TEST_F(SystemSleepGateTest, RegistersOnce) {
    startGate();
    auto connection = power.connection();
    startGate();
    EXPECT_EQ(power.connection(), connection);
    EXPECT_EQ(logs.lines("registered for system power notifications"), 1u);
}

TEST_F(SystemSleepGateTest, WithoutPowerManagementSleepProceedsUngated) {
    // Set before the start, because the already constructed gate registers only when started.
    power.failRegistration();
    holdCompletions();
    startGate();
    EXPECT_FALSE(gate->isRegistered());
    EXPECT_EQ(logs.lines("IORegisterForSystemPower failed — a recording will NOT be closed before sleep"),
              1u);
    auto unavailable = logs.named("sleepGateUnavailable");
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(unavailable[0].level, VelLog::Level::error);
    power.injectWillSleep();
    main.advance(10s);
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(power.answers().empty());
}

TEST_F(SystemSleepGateTest, MessagesAfterTheGateWentAreIgnored) {
    holdCompletions();
    startGate();
    auto sleep = power.injectWillSleep();
    main.runUntilIdle();
    // The completion in `held` outlives the gate, so calling it must do nothing. The 10 s also
    // cover the grace time of the pending message.
    gate.reset();
    main.post([&] { held[0](); });
    main.advance(10s);
    power.injectCanSleep();
    main.runUntilIdle();
    EXPECT_EQ(power.answerCount(sleep), 0u);
    EXPECT_TRUE(power.answers().empty());
}

} // namespace
} // namespace velnor
