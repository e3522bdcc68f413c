/*
 * Checks when a change of network path makes the watcher call back, first as a plain decision on
 * two snapshots and then through a scripted monitor. Most tests push paths, run the manual
 * scheduler until it is idle and only then read the callback count or the log, because an update
 * waits on the queue until the scheduler runs it. The first path after a start only sets the state
 * that later ones are compared with. The last test uses the watcher's own queue instead and has to
 * wait for another thread.
 */
#include "Platform/Sim/ScriptedPathMonitor.hpp"
#include "Services/Server/NetworkWatcher.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using sim::ScriptedPathMonitor;
using Snapshot = NetworkWatcher::Snapshot;

// This is compared with the unrendered format of a log entry. The rendered text is checked only at
// its two ends, which leaves open how the boolean is printed.
constexpr std::string_view kLogFormat = "network changed (up=%{bool,public}d) — asking the server";

NetworkPath up(std::vector<std::string> interfaces) {
    return ScriptedPathMonitor::satisfied(std::move(interfaces));
}
NetworkPath down() {
    return ScriptedPathMonitor::unsatisfied();
}
NetworkPath needsConnection(std::vector<std::string> interfaces = {}) {
    return NetworkPath{PathStatus::requiresConnection, std::move(interfaces)};
}

// With no previous snapshot, or with the current path down, the answer is no. Otherwise it is yes
// if the path was down before or the interface list differs. Losing every interface while still up
// counts as a difference, so {en0} to {} polls.
TEST(NetworkWatcherShouldPoll, PollsOnlyWhenAKnownPathComesUpOrChangesWhileUp) {
    struct Case {
        const char* name;
        std::optional<Snapshot> previous;
        Snapshot current;
        bool poll;
    };
    const Case cases[] = {
        {"first, up", std::nullopt, {true, {"en0"}}, false},
        {"first, down", std::nullopt, {false, {}}, false},
        {"comes up", Snapshot{false, {}}, {true, {"en0"}}, true},
        {"comes up on the same interfaces", Snapshot{false, {"en0"}}, {true, {"en0"}}, true},
        {"same while up", Snapshot{true, {"en0"}}, {true, {"en0"}}, false},
        {"interface added while up", Snapshot{true, {"en0"}}, {true, {"en0", "utun4"}}, true},
        {"interface replaced while up", Snapshot{true, {"en0"}}, {true, {"en1"}}, true},
        {"all interfaces gone while up", Snapshot{true, {"en0"}}, {true, {}}, true},
        {"goes down", Snapshot{true, {"en0"}}, {false, {}}, false},
        {"stays down with other interfaces", Snapshot{false, {}}, {false, {"en0"}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetworkWatcher::shouldPoll(c.previous, c.current), c.poll) << c.name;
}

// The watcher owns the monitor, and the raw pointer kept beside it is valid only while the watcher
// lives. The watcher is declared after the scheduler and the log sink so that it is destroyed
// before them.
class NetworkWatcherTest : public ::testing::Test {
protected:
    NetworkWatcherTest() {
        auto scripted = std::make_unique<ScriptedPathMonitor>();
        // The pointer has to be taken before the move, which leaves the local empty.
        monitor = scripted.get();
        watcher = std::make_unique<NetworkWatcher>(std::move(scripted), queue);
    }

    void start() {
        watcher->start([this] {
            ++callbacks;
            // One call off the queue turns the flag false for good, so a later correct call cannot
            // hide it.
            onQueue = onQueue && queue.isCurrent();
        });
    }

    ManualScheduler scheduler;
    Executor& queue = scheduler.makeExecutor(NetworkWatcher::queueLabel);
    CaptureLogSink log;
    ScopedDefaultLogSink logScope{log};
    ScriptedPathMonitor* monitor = nullptr;
    std::unique_ptr<NetworkWatcher> watcher;
    int callbacks = 0;
    bool onQueue = true;
};

TEST_F(NetworkWatcherTest, CallsBackWhenTheNetworkComesUpOrItsInterfacesChange) {
    // Each script is a run of path updates, the first being the one the monitor reports at start,
    // with the number of callbacks expected after each update.
    struct Step {
        NetworkPath path;
        // This is the running total, not the number for this step: "requires connection is not up"
        // expects 0, 0, 1, 1, so its last update adds nothing.
        int callbacks;
    };
    struct Script {
        const char* name;
        std::vector<Step> steps;
    };
    const Script scripts[] = {
        {"first update up", {{up({"en0"}), 0}}},
        {"first update down", {{down(), 0}}},
        {"down then up", {{down(), 0}, {up({"en0"}), 1}}},
        {"interface added, then repeated",
         {{up({"en0"}), 0}, {up({"en0", "utun4"}), 1}, {up({"en0", "utun4"}), 1}}},
        {"lost, then back on the same interfaces", {{up({"en0"}), 0}, {down(), 0}, {up({"en0"}), 1}}},
        {"order alone is no change", {{up({"utun4", "en0"}), 0}, {up({"en0", "utun4"}), 0}}},
        {"requires connection is not up",
         {{down(), 0}, {needsConnection({"utun4"}), 0}, {up({"utun4"}), 1}, {needsConnection({"utun4"}), 1}}},
        {"interfaces change while down", {{down(), 0}, {needsConnection({"en0"}), 0}, {down(), 0}}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        // The first path goes in through the constructor, so it is the one reported at start. Each
        // script also gets its own watcher, because a snapshot left from the script before would
        // turn that first update into a change.
        auto scripted = std::make_unique<ScriptedPathMonitor>(script.steps.front().path);
        auto* scriptedMonitor = scripted.get();
        NetworkWatcher scriptWatcher(std::move(scripted), queue);
        int count = 0;
        scriptWatcher.start([&count] { ++count; });
        scheduler.runUntilIdle();
        EXPECT_EQ(count, script.steps.front().callbacks);
        for (std::size_t i = 1; i < script.steps.size(); ++i) {
            scriptedMonitor->push(script.steps[i].path);
            scheduler.runUntilIdle();
            EXPECT_EQ(count, script.steps[i].callbacks) << "after update " << i;
        }
    }
}

// All four updates are queued before any is handled, and each must still be judged on its own. If
// they were merged into the last one, the two rises would give fewer than two callbacks.
TEST_F(NetworkWatcherTest, CallsBackOnItsQueueAndLogsEachCallback) {
    start();
    monitor->push(down());
    monitor->push(up({"en0"}));
    monitor->push(down());
    monitor->push(up({"en0", "utun4"}));
    scheduler.runUntilIdle();

    EXPECT_EQ(callbacks, 2);
    EXPECT_TRUE(onQueue);
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.subsystem, "com.velnor.app");
        EXPECT_EQ(entry.category, "NetworkWatcher");
        EXPECT_EQ(entry.level, LogLevel::info);
        EXPECT_EQ(entry.format, kLogFormat);
        EXPECT_TRUE(entry.text.starts_with("network changed (up=")) << entry.text;
        EXPECT_TRUE(entry.text.ends_with(") — asking the server")) << entry.text;
    }
}

// A path pushed before the start queues no work, hence the zero from the scheduler. A second start
// changes nothing: the first callback stays in place and the one passed later is dropped.
TEST_F(NetworkWatcherTest, TouchesNothingBeforeStartAndStartsTheMonitorOnce) {
    monitor->push(up({"en0"}));
    EXPECT_EQ(scheduler.runUntilIdle(), 0u);
    EXPECT_EQ(monitor->startCalls(), 0);

    start();
    int second = 0;
    watcher->start([&second] { ++second; });
    // The path known at start is the first update and only recorded.
    scheduler.runUntilIdle();
    EXPECT_EQ(callbacks, 0);

    monitor->push(up({"en0", "utun4"}));
    scheduler.runUntilIdle();
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(second, 0);
    // The monitor was not started a second time.
    EXPECT_EQ(monitor->startCalls(), 1);
}

// Going from down to up would normally call back. Here that update is already queued when the
// watcher is destroyed, so it must find out that its target is gone and neither call nor log.
TEST_F(NetworkWatcherTest, UpdatesQueuedWhenTheWatcherGoesAwayCallNobody) {
    start();
    monitor->push(down());
    scheduler.runUntilIdle();
    monitor->push(up({"en0"}));
    watcher.reset();
    scheduler.runUntilIdle();
    EXPECT_EQ(callbacks, 0);
    EXPECT_TRUE(log.entries().empty());
}

// No queue is passed in, so the callback may run on another thread and the labels need the mutex.
// The initial down path must be handled before the pushed one, or the rise would be taken as the
// first update and call nobody.
TEST(NetworkWatcherOwnQueue, CallsBackOnTheNetworkWatcherQueue) {
    auto scripted = std::make_unique<ScriptedPathMonitor>(down());
    auto* monitor = scripted.get();
    NetworkWatcher watcher(std::move(scripted));

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> labels;
    watcher.start([&] {
        std::lock_guard lock(mutex);
        auto* current = Executor::current();
        // An empty executor pointer becomes a readable label, so a call off any queue fails the
        // comparison below instead of crashing.
        labels.emplace_back(current ? current->label() : "(none)");
        changed.notify_all();
    });
    monitor->push(up({"en0"}));

    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so a callback that came before the wait began is
    // not missed. The 30 seconds are only an upper bound.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return !labels.empty(); }));
    EXPECT_EQ(labels, std::vector<std::string>{NetworkWatcher::queueLabel});
}

} // namespace
} // namespace velnor
