/*
 * Checks that power assertions are carried by logind inhibitor locks, using a fake logind on a
 * test bus. Creating an assertion takes a lock, which the fake can watch through a descriptor of
 * its own; releasing the assertion or destroying the object gives the lock up, and the watch shows
 * it. Failures come back as a status, and those caused by the bus or by logind are also logged.
 */
#include "Platform/Fixtures/FakeLogind.hpp"
#include "Platform/Host/LogindPowerAssertions.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>

namespace velnor {
namespace {

// Whether the lock is gone within a bounded wait: the bus daemon closes its copy of a passed
// descriptor a moment after it forwarded it.
bool released(int watch) {
    // A closed peer makes poll return 1. A lock still held gives 0 after five seconds and a poll
    // error gives -1, so both count as not released.
    pollfd fd{watch, POLLIN, 0};
    return ::poll(&fd, 1, 5000) == 1;
}

class LogindPowerAssertionsTest : public ::testing::Test {
protected:
    TempHome home;
    CaptureLogSink systemLog;
    // Declared after the sink it refers to, so it is destroyed first.
    ScopedDefaultLogSink installedLog{systemLog};
};

TEST_F(LogindPowerAssertionsTest, AnIdleLockIsHeldUntilTheAssertionIsReleased) {
    FakeLogind logind(home.path());
    LogindPowerAssertions assertions(logind.address());

    const auto first = assertions.create(PowerAssertions::preventUserIdleSystemSleep,
                                         PowerAssertions::levelOn, "Velnor: recording in progress");
    const auto second = assertions.create(PowerAssertions::preventUserIdleSystemSleep,
                                          PowerAssertions::levelOn, "Velnor: processing recording");

    ASSERT_EQ(first.status, PowerAssertions::success);
    ASSERT_EQ(second.status, PowerAssertions::success);
    EXPECT_NE(first.id, second.id);
    const auto inhibits = logind.inhibits();
    ASSERT_EQ(inhibits.size(), 2u);
    EXPECT_EQ(inhibits[0].what, "idle") << "an idle lock lets a sleep the user asks for go ahead";
    EXPECT_EQ(inhibits[0].who, "Velnor");
    EXPECT_EQ(inhibits[0].why, "Velnor: recording in progress");
    EXPECT_EQ(inhibits[0].mode, "block");
    EXPECT_TRUE(FakeLogind::stillHeld(inhibits[0].watch));

    EXPECT_EQ(assertions.release(first.id), PowerAssertions::success);
    EXPECT_TRUE(released(inhibits[0].watch));
    // Each assertion owns a lock of its own, so releasing the first leaves the second in place.
    EXPECT_TRUE(FakeLogind::stillHeld(inhibits[1].watch));
    // A released ID is spent; using it again is a bad argument.
    EXPECT_EQ(assertions.release(first.id), PowerAssertions::badArgument);
}

TEST_F(LogindPowerAssertionsTest, LocksStillHeldGoWithTheObject) {
    // The fake lives outside the inner scope, so its watch can still be polled after the
    // assertions object is gone without any release call.
    FakeLogind logind(home.path());
    {
        LogindPowerAssertions assertions(logind.address());
        ASSERT_EQ(
            assertions.create(PowerAssertions::preventUserIdleSystemSleep, PowerAssertions::levelOn, "x")
                .status,
            PowerAssertions::success);
    }
    EXPECT_TRUE(released(logind.inhibits().at(0).watch));
}

TEST_F(LogindPowerAssertionsTest, ARefusalOrAMissingBusFailsTheCreateAndIsLogged) {
    FakeLogind logind(home.path());
    logind.refuse = true;
    LogindPowerAssertions refusing(logind.address());
    EXPECT_EQ(
        refusing.create(PowerAssertions::preventUserIdleSystemSleep, PowerAssertions::levelOn, "x").status,
        PowerAssertions::generalError);

    LogindPowerAssertions nowhere("unix:path=" + (home.path() / "no-bus").string());
    EXPECT_EQ(
        nowhere.create(PowerAssertions::preventUserIdleSystemSleep, PowerAssertions::levelOn, "x").status,
        PowerAssertions::generalError);
    // An unknown assertion type is turned down without a log line, which is why three failed calls
    // leave two texts below.
    EXPECT_EQ(nowhere.create("NoDisplaySleep", PowerAssertions::levelOn, "x").status,
              PowerAssertions::badArgument);

    const auto texts = systemLog.texts("PowerAssertions");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "logind inhibitor refused: Permission denied");
    EXPECT_TRUE(texts[1].starts_with("system bus unavailable: ")) << texts[1];
}

} // namespace
} // namespace velnor
