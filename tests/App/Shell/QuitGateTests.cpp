/*
 * Checks in mock time that a quit runs an asynchronous stop and sends its reply once, when the
 * stop ends or the time limit passes, whichever comes first, and which quit reasons count as
 * coming from the system. The stop and the reply append to one shared vector, so the order of its
 * entries shows which happened first. Calling the gate runs nothing by itself, so a test has to
 * move the scheduler before it looks at the entries.
 */
#include "App/Shell/QuitGate.hpp"
#include "Support/Async.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;

class QuitGateTest : public ::testing::Test {
protected:
    // A stop that takes `duration` of mock time, then records that it finished.
    QuitGate::Stop stopTaking(Duration duration) {
        return [this, duration]() -> Task<void> {
            co_await sleepFor(duration);
            events.push_back("stopped");
        };
    }
    QuitGate::Reply recordReply() {
        return [this] { events.push_back("reply"); };
    }

    ManualScheduler main;
    std::vector<std::string> events;
};

TEST_F(QuitGateTest, RepliesOnceWhenTheStopIsDone) {
    QuitGate::stopThenReply(main, 5s, stopTaking(2s), recordReply());
    EXPECT_TRUE(events.empty()); // returns before anything ran
    main.advance(2s);
    EXPECT_EQ(events, (std::vector<std::string>{"stopped", "reply"}));
    main.advance(10s);
    // The 5s limit falls within these 10s, so a reply sent by the timer as well would make the
    // size 3.
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(QuitGateTest, RepliesAtTheTimeLimitAndLetsTheStopGoOn) {
    QuitGate::stopThenReply(main, 5s, stopTaking(10s), recordReply());
    main.advance(4s);
    EXPECT_TRUE(events.empty());
    main.advance(1s);
    EXPECT_EQ(events, std::vector<std::string>{"reply"});
    main.advance(5s);
    // 4s, 1s and 5s add up to the stop's 10s: reaching the limit did not cancel it, and its end
    // adds no second reply.
    EXPECT_EQ(events, (std::vector<std::string>{"reply", "stopped"}));
}

TEST_F(QuitGateTest, ANegativeLimitRepliesAtOnce) {
    QuitGate::stopThenReply(main, -3s, stopTaking(1s), recordReply());
    main.advance(0s); // due timers fire, without time passing
    EXPECT_EQ(events, std::vector<std::string>{"reply"});
}

TEST_F(QuitGateTest, AFailingStopCountsAsDone) {
    QuitGate::stopThenReply(
        main, 5s, []() -> Task<void> { throw std::runtime_error("stop failed"); }, recordReply());
    main.runUntilIdle();
    EXPECT_EQ(events, std::vector<std::string>{"reply"});
    main.advance(5s);
    EXPECT_EQ(events.size(), 1u);
}

TEST(QuitReason, OnlyShutdownRestartAndLogOutAreSystemInitiated) {
    using Descriptor = CurrentAppleEvent::Descriptor;
    struct Case {
        const char* name;
        std::optional<Descriptor> event;
        bool expected;
    };
    // Each code packs four ASCII characters with the first in the high byte: 0x73, 0x68, 0x75,
    // 0x74 are s, h, u, t.
    const Case cases[] = {
        {"shut", Descriptor{0x73687574}, true},
        {"rest", Descriptor{0x72657374}, true},
        {"rlgo", Descriptor{0x726C676F}, true},
        {"logo asks the user", Descriptor{0x6C6F676F}, false},
        {"no quit reason", Descriptor{std::nullopt}, false},
        {"no event", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuitReason::isSystemInitiated(c.event), c.expected) << c.name;
    EXPECT_FALSE(QuitReason::isSystemInitiated(std::optional<std::uint32_t>()));
}

} // namespace
} // namespace velnor
