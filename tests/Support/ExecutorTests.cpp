/*
 * Tests the executors for order, timers, cancellation, blocking waits and shutdown. `Probe` and
 * `OnDestroy` are work items whose destructors report or react when they go, which lets the tests
 * tell work that ran from work thrown away. Shutdown differs by kind: `ManualScheduler` and
 * `MainQueue` drop what is still queued, checked by `expectDestructionDropsQueuedWork`, while
 * `SerialQueue` first runs its ready work and drops its pending timers. Several tests hold a queue
 * with a gate or let posting and destruction overlap, so the order of their steps matters.
 */
#include "Support/MainQueue.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace velnor;
using namespace std::chrono_literals;

namespace {

// What became of a work item: run, or destroyed unrun (and where).
struct Fate {
    std::atomic<int> ran{0};
    std::atomic<int> dropped{0};
    // This and the next field are plain, so they are written before `dropped` goes up; a thread
    // that sees the new count sees them too.
    std::thread::id droppedOn;
    bool droppedOnItsExecutor = false;
};

// Work that records its fate.
class Probe {
public:
    // Both must outlive the probe: an unrun one asks the executor and writes the fate in its
    // destructor.
    Probe(Fate& fate, Executor& executor)
        : fate_(&fate)
        , executor_(&executor) {}
    // Work is moved on its way into a queue; the null left behind keeps the emptied probe from
    // reporting a drop.
    Probe(Probe&& other) noexcept
        : fate_(std::exchange(other.fate_, nullptr))
        , executor_(other.executor_) {}
    Probe& operator=(Probe&&) = delete;
    ~Probe() {
        if (!fate_)
            return;
        fate_->droppedOn = std::this_thread::get_id();
        fate_->droppedOnItsExecutor = executor_->isCurrent();
        ++fate_->dropped;
    }
    // Clearing the pointer before counting keeps the destructor silent afterwards, so one item is
    // either run or dropped, not both. A second call would go through null, so an item is good for
    // one run.
    void operator()() { ++std::exchange(fate_, nullptr)->ran; }

private:
    Fate* fate_;
    Executor* executor_;
};

// Work that calls `onDestroy` when it goes, run or not (as work that ends a task does).
class OnDestroy {
public:
    explicit OnDestroy(std::function<void()> onDestroy)
        : onDestroy_(std::move(onDestroy)) {}
    // A moved-from `std::function` may still hold its target, so it is set to null here; otherwise
    // the callback could fire twice.
    OnDestroy(OnDestroy&& other) noexcept
        : onDestroy_(std::exchange(other.onDestroy_, nullptr)) {}
    OnDestroy& operator=(OnDestroy&&) = delete;
    ~OnDestroy() {
        if (onDestroy_)
            onDestroy_();
    }
    void operator()() {}

private:
    std::function<void()> onDestroy_;
};

// An executor under test and what owns it.
struct Subject {
    // Type-erased, yet the pointer still destroys the real type; `executor` belongs to it and
    // dangles once it is reset.
    std::shared_ptr<void> owner;
    Executor* executor;
};

// Executors that drop what is queued when they go: ready work, timers, and work posted while they go.
void expectDestructionDropsQueuedWork(const std::function<Subject()>& make) {
    Fate ready, timer, late;
    bool lateAccepted = true;
    TimerHandle lateTimer;
    auto subject = make();
    Executor& executor = *subject.executor;
    EXPECT_TRUE(executor.post(Probe(ready, executor)));
    auto pending = executor.postAfter(1h, Probe(timer, executor));
    EXPECT_FALSE(pending.isCancelled());
    // This item is dropped unrun, and its destructor then posts to an executor that is already
    // going away. Both calls must be refused: `late` is destroyed without running and the timer
    // handle comes back cancelled.
    executor.post(OnDestroy([&] {
        lateAccepted = executor.post(Probe(late, executor));
        lateTimer = executor.postAfter(0s, [] {});
    }));
    // The last owner goes here, so all the dropping happens inside this call, on this thread.
    subject.owner.reset();

    for (const Fate* fate : {&ready, &timer, &late}) {
        EXPECT_EQ(fate->ran, 0);
        EXPECT_EQ(fate->dropped, 1);
        EXPECT_EQ(fate->droppedOn, std::this_thread::get_id());
    }
    // While clearing its queue the executor must still count as current, so destructors of dropped
    // work find `isCurrent()` true.
    EXPECT_TRUE(ready.droppedOnItsExecutor);
    EXPECT_TRUE(timer.droppedOnItsExecutor);
    EXPECT_FALSE(lateAccepted);
    EXPECT_TRUE(lateTimer.isCancelled());
}

} // namespace

TEST(ManualScheduler, TimersFireInDueOrderAtTheirDueTime) {
    ManualScheduler scheduler;
    std::vector<std::pair<std::string, Duration>> fired;
    auto start = scheduler.monotonicNow();
    auto record = [&](std::string name) {
        return [&, name] { fired.emplace_back(name, scheduler.monotonicNow() - start); };
    };
    scheduler.postAfter(30s, record("c"));
    scheduler.postAfter(10s, record("a"));
    scheduler.postAfter(10s, record("b")); // same due time: post order
    auto cancelled = scheduler.postAfter(20s, record("x"));
    scheduler.post(record("now"));
    cancelled.cancel();

    // Three items run by 15 s: "now", then "a" and "b"; "x" is cancelled and "c" isn't due until
    // 30 s.
    EXPECT_EQ(scheduler.advance(15s), 3u);
    // Jumps to 1 h 15 s, yet "c" must read 30 s: the clock stops at each due time on the way
    // instead of leaping to the end.
    scheduler.advance(1h);
    std::vector<std::pair<std::string, Duration>> expected = {
        {"now", 0s}, {"a", 10s}, {"b", 10s}, {"c", 30s}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(scheduler.monotonicNow() - start, 15s + 1h);
}

TEST(ManualScheduler, WorkPostedByTimersRunsInTimeOrder) {
    ManualScheduler scheduler;
    std::vector<int> order;
    scheduler.postAfter(10s, [&] {
        order.push_back(1);
        scheduler.postAfter(5s, [&] { order.push_back(3); }); // due at 15 s
        // Ready at once, so it runs at 10 s, ahead of the nested timer at 15 s, although it was
        // posted after it.
        scheduler.post([&] { order.push_back(2); });
    });
    scheduler.postAfter(20s, [&] { order.push_back(4); });
    scheduler.advance(25s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ManualScheduler, SettingTheWallClockBackwardsKeepsTimers) {
    ManualScheduler scheduler;
    auto wall = scheduler.now();
    std::vector<int> order;
    scheduler.postAfter(60s, [&] { order.push_back(2); });
    scheduler.postAfter(30s, [&] { order.push_back(1); });
    // Moves just the wall clock; due times count on the monotonic one, so both timers stay 30 s
    // and 60 s away.
    scheduler.setNow(wall - 24h);
    EXPECT_EQ(scheduler.now(), wall - 24h);
    scheduler.advance(29s);
    EXPECT_TRUE(order.empty());
    scheduler.advance(31s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(scheduler.now(), wall - 24h + 60s);
}

TEST(ManualScheduler, NamedExecutorsKnowWhenTheyRun) {
    ManualScheduler scheduler;
    Executor& a = scheduler.makeExecutor("a");
    Executor& b = scheduler.makeExecutor("b");
    bool aSawItself = false, aSawB = true;
    a.post([&] {
        aSawItself = a.isCurrent();
        aSawB = b.isCurrent();
    });
    EXPECT_FALSE(a.isCurrent());
    scheduler.runUntilIdle();
    EXPECT_TRUE(aSawItself);
    EXPECT_FALSE(aSawB);
}

TEST(ManualScheduler, RunUntilWaitsForWorkFromOtherThreads) {
    ManualScheduler scheduler;
    bool done = false;
    std::thread worker([&] { scheduler.post([&] { done = true; }); });
    EXPECT_TRUE(scheduler.runUntil([&] { return done; }, 10s));
    worker.join();
}

TEST(ManualScheduler, DestructionDropsQueuedWorkAndRefusesMore) {
    expectDestructionDropsQueuedWork([] {
        auto scheduler = std::make_shared<ManualScheduler>();
        return Subject{scheduler, scheduler.get()};
    });
    // The same rules hold for a named executor, whose life is tied to the scheduler: destroying
    // the scheduler also drops the child's work.
    expectDestructionDropsQueuedWork([] {
        auto scheduler = std::make_shared<ManualScheduler>();
        return Subject{scheduler, &scheduler->makeExecutor("com.velnor.test.child")};
    });
}

TEST(ManualScheduler, CanGoAsSoonAsRunUntilSawWorkFromAnotherThread) {
    // The poster may still be inside post when the scheduler goes.
    for (int i = 0; i < 200; ++i) {
        auto scheduler = std::make_unique<ManualScheduler>();
        std::atomic<bool> done{false};
        std::thread poster([s = scheduler.get(), &done] { s->post([&done] { done = true; }); });
        ASSERT_TRUE(scheduler->runUntil([&] { return done.load(); }, 10s));
        // Joining first would hide the overlap this test is after; 200 rounds vary its timing.
        scheduler.reset();
        poster.join();
    }
}

TEST(SerialQueue, RunsInPostOrderOnItsOwnThread) {
    SerialQueue queue("com.velnor.test.serial");
    std::vector<int> order;
    std::atomic<bool> onQueue{true};
    for (int i = 0; i < 100; ++i)
        queue.post([&, i] {
            order.push_back(i);
            onQueue = onQueue && queue.isCurrent();
        });
    // `order` has no lock: the queue's thread writes it, and a successful wait puts those writes
    // before the reads below.
    ASSERT_TRUE(queue.syncWait(10s));
    EXPECT_EQ(order.size(), 100u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncWaitFromItsOwnThreadReturnsFalseInsteadOfDeadlocking) {
    SerialQueue queue("com.velnor.test.self");
    std::promise<bool> result;
    queue.post([&] { result.set_value(queue.syncWait(50ms)); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(future.get());
}

TEST(SerialQueue, SyncWaitTimesOutWhileTheQueueIsBusy) {
    SerialQueue queue("com.velnor.test.busy");
    std::promise<void> release;
    auto gate = release.get_future().share();
    queue.post([gate] { gate.wait(); });
    EXPECT_FALSE(queue.syncWait(20ms));
    release.set_value();
    EXPECT_TRUE(queue.syncWait(10s));
}

TEST(SerialQueue, DelayedWorkRunsAndCanBeCancelled) {
    SerialQueue queue("com.velnor.test.timer");
    // Hold the queue so the cancelled item is surely still pending when it is cancelled.
    std::promise<void> release;
    auto gate = release.get_future().share();
    queue.post([gate] { gate.wait(); });
    std::promise<int> fired;
    // Due immediately, so just the gate keeps it from running before `cancel`. Had it run, the
    // value would be 1.
    auto cancelled = queue.postAfter(Duration::zero(), [&] { fired.set_value(1); });
    cancelled.cancel();
    queue.postAfter(1ms, [&] { fired.set_value(2); });
    release.set_value();
    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), 2);
    // `fired` is destroyed before `queue`, so the callback must have returned before the scope
    // ends.
    EXPECT_TRUE(queue.syncWait(10s));
}

TEST(SerialQueue, CanGoAsSoonAsItsLastItemRan) {
    // The poster may still be inside post when the queue goes.
    for (int i = 0; i < 200; ++i) {
        auto queue = std::make_unique<SerialQueue>("com.velnor.test.last");
        std::promise<void> ran;
        std::thread poster([q = queue.get(), &ran] { q->post([&ran] { ran.set_value(); }); });
        ran.get_future().wait();
        queue.reset();
        poster.join();
    }
}

TEST(SerialQueue, GoingAwayRunsReadyWorkThenRefusesWorkAndDropsTimers) {
    Fate beforeStop, refused, timer;
    int accepted = 0;
    int posted = 0;
    bool refusedPost = false;
    TimerHandle refusedTimer;
    std::thread::id queueThread;
    {
        SerialQueue queue("com.velnor.test.stop");
        queue.postAfter(1h, Probe(timer, queue));
        queue.post(Probe(beforeStop, queue));
        // Keeps the queue busy until its destructor begins, which shows as `post` answering false.
        // Work accepted up to then must still run, hence `accepted` equals `posted`; both counters
        // change on the queue's thread and are read once the destructor is done.
        queue.post([&] {
            queueThread = std::this_thread::get_id();
            // Until the queue starts going away; what it took before still runs.
            while (queue.post([&] { ++accepted; })) {
                ++posted;
                std::this_thread::yield();
            }
            refusedPost = true;
            queue.post(Probe(refused, queue));
            refusedTimer = queue.postAfter(0s, [] {});
        });
    }
    EXPECT_EQ(beforeStop.ran, 1);
    EXPECT_TRUE(refusedPost);
    EXPECT_EQ(accepted, posted);
    EXPECT_EQ(refused.ran, 0);
    EXPECT_EQ(refused.dropped, 1);
    // Refused work dies on the thread that posted it, while the leftover timer dies on the thread
    // that destroys the queue.
    EXPECT_EQ(refused.droppedOn, queueThread);
    EXPECT_TRUE(refusedTimer.isCancelled());
    EXPECT_EQ(timer.ran, 0);
    EXPECT_EQ(timer.dropped, 1);
    EXPECT_EQ(timer.droppedOn, std::this_thread::get_id());
    EXPECT_TRUE(timer.droppedOnItsExecutor);
}

// Closing is how the process ends a queue it never destroys: once close answers true, nothing of the
// queue runs any more, whatever is posted later.
TEST(SerialQueue, ClosingRunsWhatWasPostedThenNothingMore) {
    // Declared before the queue because items destroyed with it would still write here.
    Fate posted, timer, late;
    SerialQueue queue("com.velnor.test.close");
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> inside{false};
    queue.post([&, gate] {
        inside = true;
        gate.wait();
    });
    queue.post(Probe(posted, queue));
    queue.postAfter(1h, Probe(timer, queue));
    // Waits until the first item holds the queue, so `posted` is surely stuck behind it when
    // `close` times out.
    while (!inside)
        std::this_thread::yield();

    // Busy past the time-out: the queue already refuses work, and what it took is still to run.
    EXPECT_FALSE(queue.close(20ms));
    EXPECT_FALSE(queue.post(Probe(late, queue)));
    EXPECT_EQ(posted.ran, 0);
    release.set_value();
    EXPECT_TRUE(queue.close(10s));
    EXPECT_EQ(posted.ran, 1);
    EXPECT_EQ(timer.ran, 0);
    EXPECT_EQ(timer.dropped, 1);
    EXPECT_EQ(late.dropped, 1);
    EXPECT_TRUE(queue.postAfter(0s, [] {}).isCancelled());
    EXPECT_TRUE(queue.close(0s)); // again: nothing left
}

TEST(ThreadQueue, ClosingFromItsOwnThreadOrUnusedAnswersAtOnce) {
    ConcurrentQueue unused("com.velnor.test.unused", Priority::normal, 3);
    EXPECT_TRUE(unused.close(0s));
    SerialQueue queue("com.velnor.test.closeSelf");
    std::promise<bool> result;
    // The queue can't wait for its own running item, so `close` gives up at once and, unlike a
    // timed-out one, leaves the queue open: the later post is still accepted.
    queue.post([&] { result.set_value(queue.close(10s)); });
    auto answer = result.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(queue.post([] {}));
}

TEST(SerialQueue, ATimerFiresWhileReadyWorkNeverRunsOut) {
    // Work that posts itself again and again keeps the ready list from ever emptying; a timer that comes
    // due meanwhile must still get its turn.
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        std::unique_ptr<ThreadQueue> queue;
        if (threads == 1)
            queue = std::make_unique<SerialQueue>("com.velnor.test.busyTimer");
        else
            queue = std::make_unique<ConcurrentQueue>("com.velnor.test.busyTimer", Priority::normal, threads);
        std::atomic<bool> fired{false};
        std::promise<void> done;
        // One chain of work: each turn posts one successor or ends the chain, so `done` is set
        // once even with three threads.
        std::function<void()> spin = [&] {
            if (fired)
                return done.set_value();
            queue->post([&] { spin(); });
        };
        queue->post([&] { spin(); });
        queue->postAfter(1ms, [&] { fired = true; });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
        queue.reset(); // its threads end before what their work refers to
    }
}

TEST(ConcurrentQueue, RunsWorkOnSeveralThreads) {
    ConcurrentQueue pool("com.velnor.test.pool", Priority::utility, 4);
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    std::promise<void> gate;
    auto open = gate.get_future().share();
    for (int i = 0; i < 4; ++i)
        pool.post([&, open] {
            peak = std::max(peak.load(), ++inside);
            // Holds items inside so that they overlap. The polling below lasts about 1 s (200
            // times 5 ms), less than this 2 s limit, so early items don't leave before others can
            // join them.
            open.wait_for(2s);
            --inside;
        });
    for (int i = 0; i < 200 && peak < 2; ++i)
        std::this_thread::sleep_for(5ms);
    gate.set_value();
    ASSERT_TRUE(pool.syncWait(10s));
    EXPECT_GE(peak.load(), 2);
}

TEST(MainQueue, RunsFifoUntilStopped) {
    MainQueue main;
    std::vector<int> order;
    std::thread other([&] {
        for (int i = 0; i < 50; ++i)
            main.post([&, i] { order.push_back(i); });
        main.post([&] {
            EXPECT_TRUE(main.isCurrent());
            main.stop();
        });
    });
    // Runs the items on this thread and returns after `stop`, whether they were posted before or
    // during the call. `stop` is posted last, so the 50 numbers come first, and `order` is touched
    // on this thread alone.
    main.run();
    other.join();
    ASSERT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_FALSE(main.isCurrent());
}

TEST(MainQueue, DelayedWorkFiresWhileRunning) {
    MainQueue main;
    bool fired = false;
    main.postAfter(2ms, [&] {
        fired = true;
        main.stop();
    });
    main.run();
    EXPECT_TRUE(fired);
}

TEST(MainQueue, DestructionDropsQueuedWorkAndRefusesMore) {
    expectDestructionDropsQueuedWork([] {
        auto main = std::make_shared<MainQueue>();
        return Subject{main, main.get()};
    });
}

TEST(MainQueue, CanGoAsSoonAsTheItemThatStoppedItRan) {
    // The poster may still be inside post when the queue goes.
    for (int i = 0; i < 200; ++i) {
        auto main = std::make_unique<MainQueue>();
        std::thread poster([m = main.get()] { m->post([m] { m->stop(); }); });
        main->run();
        // Joining before this line would wait out the overlap, since `run` can return as soon as
        // the item has called `stop`.
        main.reset();
        poster.join();
    }
}
