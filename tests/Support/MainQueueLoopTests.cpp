#include "Support/MainQueue.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// A toolkit's loop drives the queue through its wake-up and runReady(), in place of run().
TEST(MainQueueLoop, WakesTheLoopOnEveryPostTimerAndStop) {
    MainQueue queue;
    std::atomic<int> wakes{0};
    queue.setWakeUp([&] { ++wakes; });

    std::thread([&] { queue.post([] {}); }).join();
    EXPECT_EQ(wakes.load(), 1);
    queue.postAfter(1h, [] {});
    EXPECT_EQ(wakes.load(), 2);
    queue.stop();
    EXPECT_EQ(wakes.load(), 3);

    queue.setWakeUp(nullptr);
    queue.post([] {});
    EXPECT_EQ(wakes.load(), 3);
}

TEST(MainQueueLoop, RunsABoundedTurnAndReportsWhatIsLeft) {
    MainQueue queue;
    std::vector<int> ran;
    bool onQueue = true;
    for (int i = 0; i < 5; ++i)
        queue.post([&, i] {
            ran.push_back(i);
            onQueue = onQueue && queue.isCurrent();
        });
    const auto before = queue.clock().monotonicNow();
    queue.postAfter(1h, [&] { ran.push_back(-1); });
    queue.postAfter(0s, [&] { ran.push_back(99); });

    auto pass = queue.runReady(3);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(pass.moreReady);
    EXPECT_FALSE(pass.stopped);

    pass = queue.runReady();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(pass.moreReady);
    ASSERT_TRUE(pass.nextDue.has_value());
    EXPECT_GE(*pass.nextDue, before + 1h);
}

TEST(MainQueueLoop, EndsTheTurnAfterTheWorkThatStoppedTheQueue) {
    MainQueue queue;
    std::vector<int> ran;
    queue.post([&] { ran.push_back(1); });
    queue.post([&] {
        ran.push_back(2);
        queue.stop();
    });
    queue.post([&] { ran.push_back(3); });

    auto pass = queue.runReady();
    EXPECT_TRUE(pass.stopped);
    EXPECT_TRUE(pass.moreReady);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    // The stop is taken once; the rest runs on the next turn.
    pass = queue.runReady();
    EXPECT_FALSE(pass.stopped);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    // A stop from elsewhere with nothing to run still ends the loop.
    std::thread([&] { queue.stop(); }).join();
    EXPECT_TRUE(queue.runReady().stopped);
}

} // namespace
} // namespace velnor
