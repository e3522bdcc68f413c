/*
 * Checks the sleep, wake, power-off, screen lock and idle notices taken from logind. The fake
 * logind sends signals that arrive on bus threads, and the tests run the resulting main-executor
 * work through waitFor before they look at the outcome. Order matters for sleep: registering takes
 * a delay lock, answering the sleep message gives it up, and waking takes a new one.
 */
#include "Platform/Fixtures/FakeLogind.hpp"
#include "Platform/Host/LogindSessionState.hpp"
#include "Platform/Host/LogindSystemPower.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;

class LogindTest : public ::testing::Test {
protected:
    // Runs main-executor work posted by the bus threads until `pred` holds; some of what it reads
    // changes on a bus thread without posting anything, so it is asked again every few milliseconds.
    bool waitFor(const std::function<bool()>& pred) {
        // A thousand rounds of up to 10 ms bound the wait at about ten seconds, so a lost signal
        // fails the test instead of hanging it.
        for (int i = 0; i < 1000; ++i)
            if (main.runUntil(pred, 10ms))
                return true;
        return false;
    }

    TempHome home;
    CaptureLogSink systemLog;
    ScopedDefaultLogSink installedLog{systemLog};
    ManualScheduler main;
};

TEST_F(LogindTest, SleepWaitsForTheAnswerAndTheLockComesBackAfterWake) {
    FakeLogind logind(home.path());
    LogindSystemPower power(main, logind.address());
    std::vector<std::intptr_t> sleeps;
    int wakes = 0, powerOffs = 0;
    auto wake = power.observeWake([&] { ++wakes; });
    auto off = power.observePowerOff([&] { ++powerOffs; });
    auto connection = power.registerForSystemPower([&](SystemPower::Message message, std::intptr_t argument) {
        EXPECT_EQ(message, SystemPower::Message::willSleep);
        sleeps.push_back(argument);
    });
    ASSERT_NE(connection, 0u);
    // Registering again returns the existing connection, and the single inhibitor counted below
    // shows that no second lock was taken.
    EXPECT_EQ(power.registerForSystemPower([](auto, auto) {}), connection);
    auto inhibits = logind.inhibits();
    ASSERT_EQ(inhibits.size(), 1u);
    EXPECT_EQ(inhibits[0].what, "sleep");
    EXPECT_EQ(inhibits[0].mode, "delay");
    EXPECT_TRUE(FakeLogind::stillHeld(inhibits[0].watch));

    logind.prepareForSleep(true);
    ASSERT_TRUE(waitFor([&] { return sleeps.size() == 1; }));
    // The lock must outlast delivery of the message, because logind may go ahead with the sleep
    // once the delay locks are gone.
    EXPECT_TRUE(FakeLogind::stillHeld(inhibits[0].watch));
    power.allowPowerChange(connection, sleeps[0] + 1); // not this message's answer
    EXPECT_TRUE(FakeLogind::stillHeld(inhibits[0].watch));
    // The matching argument drops the lock before the call returns, so the checks below need no
    // waiting.
    power.allowPowerChange(connection, sleeps[0]);
    EXPECT_FALSE(FakeLogind::stillHeld(inhibits[0].watch));
    EXPECT_FALSE(power.holdsSleepLock());

    logind.prepareForSleep(false);
    // The wake notice and the new lock need not arrive together, so the test waits for both.
    ASSERT_TRUE(waitFor([&] { return wakes == 1 && power.holdsSleepLock(); }));
    // The fake's list keeps the lock already given up as entry 0, so the new one is entry 1.
    inhibits = logind.inhibits();
    ASSERT_EQ(inhibits.size(), 2u);
    EXPECT_TRUE(FakeLogind::stillHeld(inhibits[1].watch));

    logind.prepareForShutdown(true);
    ASSERT_TRUE(waitFor([&] { return powerOffs == 1; }));
    EXPECT_EQ(wakes, 1);
}

TEST_F(LogindTest, TheSessionReportsLockAndIdleTime) {
    FakeLogind logind(home.path());
    // Locked before the session object exists, so the state has to come from an initial read and
    // not from a change signal.
    logind.setLocked(true);
    LogindSessionState session(main, logind.address());
    ASSERT_TRUE(session.isAvailable());
    EXPECT_TRUE(session.isScreenLocked());
    // A session in use reads as 0.0, while one that cannot be reached reads as nullopt.
    EXPECT_EQ(session.idleSeconds(), 0.0);

    std::vector<bool> changes;
    auto observed = session.observeScreenLock([&](bool locked) { changes.push_back(locked); });
    logind.setLocked(false);
    ASSERT_TRUE(waitFor([&] { return changes.size() == 1; }));
    EXPECT_EQ(changes, std::vector{false});
    EXPECT_FALSE(session.isScreenLocked());

    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto nowMicros = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
    // The idle start is given in microseconds on the monotonic clock. Setting it 90,000,000 back
    // means 90 seconds of idling, and the figure keeps growing while the test runs, hence the
    // comparison with at least 90.
    logind.setIdle(true, nowMicros - 90'000'000);
    ASSERT_TRUE(waitFor([&] { return session.idleSeconds().value_or(0) > 0; }));
    EXPECT_GE(*session.idleSeconds(), 90.0);
    EXPECT_EQ(changes.size(), 1u); // idle changes are not lock changes
}

TEST_F(LogindTest, WithoutABusOrLogindNothingIsRegisteredAndTheLogSaysWhy) {
    const std::string nowhere = "unix:path=" + (home.path() / "no-bus").string();
    LogindSystemPower noBus(main, nowhere);
    // Connection 0 marks a failed registration, both without a bus and when logind refuses.
    EXPECT_EQ(noBus.registerForSystemPower([](auto, auto) {}), 0u);
    LogindSessionState noSession(main, nowhere);
    EXPECT_FALSE(noSession.isAvailable());
    EXPECT_FALSE(noSession.isScreenLocked());
    EXPECT_EQ(noSession.idleSeconds(), std::nullopt);

    FakeLogind logind(home.path());
    logind.refuse = true;
    LogindSystemPower refused(main, logind.address());
    EXPECT_EQ(refused.registerForSystemPower([](auto, auto) {}), 0u);

    auto texts = systemLog.texts("SystemPower");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].starts_with("system bus unavailable: ")) << texts[0];
    EXPECT_EQ(texts[1], "logind unavailable: Permission denied");
    EXPECT_EQ(systemLog.texts("Session").size(), 1u);
}

} // namespace
} // namespace velnor
