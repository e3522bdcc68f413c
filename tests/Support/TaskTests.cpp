/*
 * Checks coroutine tasks: how they start, move between executors, sleep, are cancelled and hand
 * over their result. spawn queues a task on an executor and returns a handle, whose get() later
 * gives the value or rethrows the error. With a ManualScheduler the test itself moves work and
 * time forward through runUntilIdle() and advance(), so a sleep of hours costs nothing and the
 * order of steps is fixed. SerialQueue and MainQueue are used where a test needs a second thread
 * or a queue that is destroyed under a task. The handles are declared outside such a queue's block
 * so that they can be examined afterwards.
 */
#include "Support/Async.hpp"
#include "Support/MainQueue.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"

#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace velnor;
using namespace std::chrono_literals;

namespace {

Task<int> answer(int value) {
    co_return value;
}

Task<int> sum() {
    int a = co_await answer(20);
    int b = co_await answer(22);
    co_return a + b;
}

// Throws after an await, so the error leaves a task that has already taken the result of another
// one.
Task<void> failing() {
    co_await answer(1);
    throw std::runtime_error("boom");
}

// Keeps every recorded step in order, with the executor it ran on.
struct Trace {
    std::vector<std::string> steps;
};

} // namespace

TEST(Task, NestedTasksReturnValuesAndPropagateErrors) {
    ManualScheduler scheduler;
    auto ok = spawn(scheduler, sum());
    auto bad = spawn(scheduler, failing());
    EXPECT_FALSE(ok.isDone()); // spawned work starts when the executor runs it
    scheduler.runUntilIdle();
    ASSERT_TRUE(ok.isDone());
    EXPECT_EQ(ok.get(), 42);
    // The error waits in the handle until get(), so running the scheduler above does not throw.
    EXPECT_THROW(bad.get(), std::runtime_error);
}

TEST(Task, AwaitingWorkOnAnotherQueueResumesOnTheTasksExecutor) {
    ManualScheduler scheduler;
    SerialQueue background("com.velnor.test.background");
    bool backOnScheduler = false;
    bool ranOnBackground = false;
    auto handle = spawn(scheduler, [&]() -> Task<void> {
        // The inner task moves to background, yet the outer one continues on the scheduler without
        // an explicit hop. The inner lambda is a temporary that lives until the whole co_await
        // expression ends, so its captures stay valid while the task is suspended.
        int value = co_await [&]() -> Task<int> {
            co_await resumeOn(background);
            ranOnBackground = background.isCurrent();
            co_return 7;
        }();
        backOnScheduler = scheduler.isCurrent() && value == 7;
    });
    // The background queue is outside the scheduler's control, so the scheduler may be idle before
    // the answer comes; runUntil keeps going until the task is done or 10 seconds are over.
    ASSERT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 10s));
    handle.get();
    EXPECT_TRUE(ranOnBackground);
    EXPECT_TRUE(backOnScheduler);
}

TEST(Task, SleepForWaitsOnTheSchedulersClock) {
    ManualScheduler scheduler;
    auto start = scheduler.monotonicNow();
    auto handle = spawn(scheduler, [&]() -> Task<Duration> {
        co_await sleepFor(300s);
        co_return scheduler.monotonicNow() - start;
    });
    // This also runs the queued start of the task, so the sleep begins at the starting time and is
    // one second short of its end.
    scheduler.advance(299s);
    EXPECT_FALSE(handle.isDone());
    scheduler.advance(1s);
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.get(), 300s);
}

TEST(Task, CancelledSleepEndsAtOnceWithCancellationError) {
    ManualScheduler scheduler;
    bool sawCancellation = false;
    auto handle = spawn(scheduler, [&]() -> Task<void> {
        try {
            co_await sleepFor(24h);
        } catch (const CancellationError&) {
            sawCancellation = true;
            // Without the rethrow the task would end normally and get() would not throw.
            throw;
        }
    });
    // Brings the task to its sleep first, so the cancellation meets a suspended task and not one
    // that has yet to start.
    scheduler.runUntilIdle();
    handle.cancel();
    scheduler.runUntilIdle(); // no time passes
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(sawCancellation);
    EXPECT_THROW(handle.get(), CancellationError);
    // The timer for the 24 hours must be removed as well, not left to fire later.
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST(Task, CancellationReachesAwaitedTasksAndChecks) {
    ManualScheduler scheduler;
    std::vector<std::string> steps;
    // A named lambda, because its coroutine reaches the captures through the lambda object, which
    // must outlive the suspended task.
    auto inner = [&]() -> Task<void> {
        steps.push_back("inner start");
        co_await sleepFor(10s);
        steps.push_back("inner after sleep");
    };
    auto handle = spawn(scheduler, [&]() -> Task<void> {
        try {
            co_await inner();
        } catch (const CancellationError&) {
            steps.push_back("inner cancelled");
        }
        // Catching the error does not clear the cancelled state: isCancelled() still gives true,
        // and checkCancellation() then throws out of the task.
        steps.push_back(co_await isCancelled() ? "sees cancelled" : "not cancelled");
        co_await checkCancellation();
        steps.push_back("unreachable");
    });
    scheduler.runUntilIdle();
    handle.cancel();
    // Goes past the 10-second sleep to show that the inner task does not carry on after it.
    scheduler.advance(20s);
    EXPECT_EQ(steps, (std::vector<std::string>{"inner start", "inner cancelled", "sees cancelled"}));
    EXPECT_THROW(handle.get(), CancellationError);
}

namespace {

// An actor: its state lives on its own queue; every async method hops there first.
class Counter {
public:
    explicit Counter(Executor& queue)
        : queue_(queue) {}

    // value_ is read before the sleep and written after it, so a call that runs on the queue in
    // between still sees the old value. log is held by reference and must outlive the suspended
    // task.
    Task<int> slowIncrement(std::vector<std::string>& log) {
        co_await resumeOn(queue_);
        log.push_back("slow begins");
        int before = value_;
        co_await sleepFor(5s);
        log.push_back("slow resumes");
        value_ = before + 1;
        co_return value_;
    }
    Task<int> read(std::vector<std::string>& log) {
        co_await resumeOn(queue_);
        log.push_back("read");
        co_return value_;
    }

private:
    // Held by reference, so the executor must outlive the Counter.
    Executor& queue_;
    int value_ = 0;
};

} // namespace

TEST(Task, AnotherCallRunsWhileAnActorMethodIsSuspended) {
    ManualScheduler scheduler;
    Executor& actorQueue = scheduler.makeExecutor("com.velnor.test.actor");
    Counter counter(actorQueue);
    std::vector<std::string> log;
    auto slow = spawn(scheduler, counter.slowIncrement(log));
    // Runs slowIncrement as far as its sleep, so that read is started while it is suspended. The
    // read then gives 0, because the new value is not written until 5 seconds have passed.
    scheduler.runUntilIdle();
    auto read = spawn(scheduler, counter.read(log));
    scheduler.runUntilIdle();
    EXPECT_TRUE(read.isDone());
    EXPECT_EQ(read.get(), 0);
    scheduler.advance(5s);
    EXPECT_EQ(slow.get(), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"slow begins", "read", "slow resumes"}));
}

TEST(Promise, ResumesExactlyOnceWhenCompletedTwice) {
    ManualScheduler scheduler;
    std::vector<Promise<int>> saved;
    int resumptions = 0;
    auto handle = spawn(scheduler, [&]() -> Task<int> {
        // The starter just stores the promise, which leaves the task suspended until the other
        // thread answers.
        int value = co_await Promise<int>::await([&](Promise<int> p) { saved.push_back(p); });
        ++resumptions;
        co_return value;
    });
    scheduler.runUntilIdle();
    ASSERT_EQ(saved.size(), 1u);
    std::thread other([&] {
        // resolve and reject tell whether they settled the promise. The first call does; the two
        // after it are refused and the value stays 1.
        EXPECT_TRUE(saved[0].resolve(1));
        EXPECT_FALSE(saved[0].resolve(2));
        EXPECT_FALSE(saved[0].reject(std::runtime_error("late")));
    });
    other.join();
    scheduler.runUntilIdle();
    EXPECT_EQ(handle.get(), 1);
    EXPECT_EQ(resumptions, 1);
}

TEST(Promise, ResolvedInsideTheStarterAndDroppedUnresolved) {
    ManualScheduler scheduler;
    auto immediate = spawn(scheduler, []() -> Task<std::string> {
        // The answer arrives before the starter has returned, so await must handle a promise that
        // is settled before there is anything to resume.
        co_return co_await Promise<std::string>::await([](Promise<std::string> p) { p.resolve("now"); });
    });
    // The starter lets its promise go without an answer. The awaiting task must then end with an
    // Error instead of waiting for ever.
    auto dropped =
        spawn(scheduler, []() -> Task<void> { co_await Promise<void>::await([](Promise<void>) {}); });
    scheduler.runUntilIdle();
    EXPECT_EQ(immediate.get(), "now");
    ASSERT_TRUE(dropped.isDone());
    EXPECT_THROW(dropped.get(), Error);
}

TEST(FirstOf, TheFirstAnswerWinsAndTheLoserIsCancelled) {
    ManualScheduler scheduler;
    bool loserCancelled = false;
    auto slow = [&]() -> Task<std::string> {
        try {
            co_await sleepFor(10s);
        } catch (const CancellationError&) {
            loserCancelled = true;
            throw;
        }
        co_return "slow";
    };
    auto fast = []() -> Task<std::string> {
        co_await sleepFor(2s);
        co_return "fast";
    };
    auto handle = spawn(scheduler, [&]() -> Task<std::string> {
        std::vector<Task<std::string>> racers;
        racers.push_back(slow());
        racers.push_back(fast());
        co_return co_await firstOf(std::move(racers));
    });
    // At 2 seconds fast is finished and slow has 8 to go. The handle is already done, so the race
    // cancels the loser and does not sit out its sleep.
    scheduler.advance(2s);
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.get(), "fast");
    EXPECT_TRUE(loserCancelled);
}

TEST(FirstOf, AnErrorCanWinAndALateAnswerIsDropped) {
    ManualScheduler scheduler;
    std::vector<Promise<int>> late;
    // Ignores cancellation, like a blocking probe that cannot be interrupted.
    auto stuck = [&]() -> Task<int> {
        co_return co_await Promise<int>::await([&](Promise<int> p) { late.push_back(p); });
    };
    auto timeout = []() -> Task<int> {
        co_await sleepFor(1s);
        throw TimeoutError();
    };
    auto handle = spawn(scheduler, [&]() -> Task<int> {
        std::vector<Task<int>> racers;
        racers.push_back(stuck());
        racers.push_back(timeout());
        co_return co_await firstOf(std::move(racers));
    });
    scheduler.advance(1s);
    // The race has ended although stuck is still waiting for its promise, so a loser that does not
    // react to cancellation cannot hold it up.
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.get(), TimeoutError);
    ASSERT_EQ(late.size(), 1u);
    // Answers the losing task after the race; the second get() shows that the outcome does not
    // change.
    late[0].resolve(5);
    late.clear();
    scheduler.runUntilIdle();
    EXPECT_THROW(handle.get(), TimeoutError);
}

TEST(SyncWait, ReturnsTheValueOrTimesOut) {
    SerialQueue queue("com.velnor.test.syncwait");
    // Blocks the test thread until the task, running on queue, is done, so the caller must not
    // itself be on that queue.
    EXPECT_EQ(syncWait(queue, sum(), 10s), 42);
    EXPECT_THROW(syncWait(queue, failing(), 10s), std::runtime_error);
    EXPECT_THROW(syncWait(
                     queue, []() -> Task<void> { co_await sleepFor(1h); }(), 10ms),
                 TimeoutError);
}

TEST(TaskHandle, AnotherTaskCanAwaitItsValue) {
    ManualScheduler scheduler;
    auto producer = spawn(scheduler, []() -> Task<int> {
        co_await sleepFor(3s);
        co_return 9;
    });
    // The consumer suspends until the producer ends at 3 seconds and then adds 1 to its 9. It
    // captures the producer's handle by reference, so that handle must outlive it.
    auto consumer = spawn(scheduler, [&]() -> Task<int> { co_return co_await producer.value() + 1; });
    scheduler.advance(3s);
    EXPECT_EQ(consumer.get(), 10);
}

// A task whose executor will not take its resumption ends with CancellationError for whoever awaits
// it; its catch blocks run; and no frame is left behind (the leak checker would see it).
TEST(Task, AnAwaiterGetsCancellationErrorWhenTheAwaitedTasksQueueGoes) {
    ManualScheduler scheduler;
    // Lets the test thread wait until the method has reached its sleep on the other queue.
    std::promise<void> sleeping;
    bool unwoundOnItsQueue = false;
    // Being optional, it tells a catch block that did not run from one that ran on the wrong
    // executor.
    std::optional<bool> awaiterBackOnItsExecutor;
    TaskHandle<int> handle;
    {
        SerialQueue queue("com.velnor.test.going");
        auto actorMethod = [&]() -> Task<int> {
            co_await resumeOn(queue);
            try {
                sleeping.set_value();
                co_await sleepFor(24h);
            } catch (const CancellationError&) {
                unwoundOnItsQueue = queue.isCurrent();
                throw;
            }
            co_return 1;
        };
        handle = spawn(scheduler, [&]() -> Task<int> {
            try {
                co_return co_await actorMethod();
            } catch (const CancellationError&) {
                awaiterBackOnItsExecutor = scheduler.isCurrent();
                throw;
            }
        });
        scheduler.runUntilIdle();
        ASSERT_EQ(sleeping.get_future().wait_for(10s), std::future_status::ready);
    }
    // The awaiter belongs to the scheduler, so its catch block needs this run even though the
    // queue is already gone.
    scheduler.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.get(), CancellationError);
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_TRUE(unwoundOnItsQueue);
    EXPECT_EQ(awaiterBackOnItsExecutor, true);
}

TEST(Task, ADroppedResumptionEndsTheTaskAndItsHandleAwaiters) {
    // A separate executor that outlives the main queue, so the waiter can still be resumed after
    // that queue is destroyed.
    ManualScheduler observer;
    std::vector<Promise<int>> pending;
    bool caughtOnMain = false;
    TaskHandle<int> handle;
    TaskHandle<int> waiter;
    {
        MainQueue main;
        handle = spawn(main, [&]() -> Task<int> {
            try {
                co_return co_await Promise<int>::await([&](Promise<int> p) { pending.push_back(p); });
            } catch (const CancellationError&) {
                // Runs while the main queue is being destroyed, and isCurrent() is expected to
                // hold even then.
                caughtOnMain = main.isCurrent();
                throw;
            }
        });
        // Takes the task as far as its promise, which the starter stores in pending.
        main.drain();
        ASSERT_EQ(pending.size(), 1u);
        waiter = spawn(observer, [&]() -> Task<int> { co_return co_await handle.value(); });
        observer.runUntilIdle();
        EXPECT_FALSE(waiter.isDone());
        pending[0].resolve(5); // the resumption is queued on the main queue, which goes before running it
    }
    observer.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    // The promise accepted 5, but the task was not resumed to take it, so the task and its waiter
    // both end with the cancellation error.
    EXPECT_THROW(handle.get(), CancellationError);
    EXPECT_THROW(waiter.get(), CancellationError);
    EXPECT_TRUE(caughtOnMain);
}

TEST(Task, AnAbandonedTaskIsCancelledSoItsRetryLoopEnds) {
    int attempts = 0;
    TaskHandle<void> handle;
    {
        ManualScheduler scheduler;
        handle = spawn(scheduler, [&]() -> Task<void> {
            // The catch below swallows every error, so this condition is the only way out of the
            // loop.
            while (!co_await isCancelled()) {
                ++attempts;
                try {
                    co_await sleepFor(1h);
                } catch (...) {
                    // swallows every error, as a retry loop does
                }
            }
        });
        scheduler.advance(2h);
        // Attempts begin at 0, 1 and 2 hours, which makes three.
        EXPECT_EQ(attempts, 3);
    }
    ASSERT_TRUE(handle.isDone());
    // The loop ended by returning normally, so get() has nothing to throw, although the handle
    // still reports that it was cancelled.
    EXPECT_NO_THROW(handle.get());
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_EQ(attempts, 3);
}

TEST(Task, SpawnOnAQueueThatRefusesEndsAtOnceWithoutStarting) {
    bool started = false;
    TaskHandle<void> late;
    {
        SerialQueue queue("com.velnor.test.refusing");
        // This job occupies the queue until post() is refused, which happens once the end of the
        // block starts destroying the queue. The spawn after the loop therefore meets a queue that
        // takes no more work.
        queue.post([&] {
            while (queue.post([] {})) // until the queue starts going away
                std::this_thread::yield();
            // Assigned on the queue and read after the block, which relies on the queue's
            // destructor waiting for this job to finish.
            late = spawn(queue, [&]() -> Task<void> {
                started = true;
                co_return;
            });
        });
    }
    ASSERT_TRUE(late.isDone());
    EXPECT_THROW(late.get(), CancellationError);
    EXPECT_TRUE(late.isCancelled());
    EXPECT_FALSE(started);
}
