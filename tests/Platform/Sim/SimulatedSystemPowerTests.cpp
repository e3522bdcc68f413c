/*
 * Checks that the simulated power and session sources hand their announcements to the main
 * executor: an inject or set call only queues them, and observers hear of them, in order, when the
 * test runs the ManualScheduler. Values read directly, such as the lock state, change at once.
 */
#include "Platform/Sim/SimulatedSessionState.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace velnor::sim {
namespace {

TEST(SimulatedSystemPower, AnnouncesOnTheMainExecutorOnlyToThoseStillListening) {
    ManualScheduler main;
    SimulatedSystemPower power(main);
    std::vector<std::string> seen;
    // The returned handle keeps the observer subscribed; resetting it below ends that, and the
    // next wake adds nothing to the list.
    auto wake = power.observeWake([&] { seen.push_back("wake"); });
    auto off = power.observePowerOff([&] { seen.push_back("powerOff"); });
    power.injectWillSleep(); // nobody registered: nothing comes
    power.registerForSystemPower([&](SystemPower::Message message, std::intptr_t) {
        seen.push_back(message == SystemPower::Message::willSleep ? "willSleep" : "canSleep");
    });
    power.injectCanSleep();
    power.injectWake();
    power.injectPowerOff();
    EXPECT_TRUE(seen.empty());
    main.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"canSleep", "wake", "powerOff"}));

    wake.reset();
    power.injectWake();
    main.runUntilIdle();
    EXPECT_EQ(seen.size(), 3u);
}

TEST(SimulatedSessionState, AnnouncesOnlyChangesOfTheLock) {
    ManualScheduler main;
    SimulatedSessionState session(main);
    std::vector<bool> changes;
    auto observed = session.observeScreenLock([&](bool locked) { changes.push_back(locked); });
    session.setScreenLocked(true);
    // Repeating the current state is no change, so three calls give two announcements: true, then
    // false.
    session.setScreenLocked(true);
    session.setScreenLocked(false);
    EXPECT_FALSE(session.isScreenLocked());
    main.runUntilIdle();
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));

    session.setIdleSeconds(120);
    EXPECT_EQ(session.idleSeconds(), 120.0);
    session.setIdleSeconds(std::nullopt);
    EXPECT_EQ(session.idleSeconds(), std::nullopt);
}

} // namespace
} // namespace velnor::sim
