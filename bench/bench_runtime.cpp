// The runtime's executors, task hops and Published beside the same work done with a plain mutex,
// condition variable and std::function queue. Each benchmark runs ours and the reference in turn in
// the same iterations (which goes first alternates) and reports both times per item and their ratio,
// ours over the reference: the figure a goal is set in.
#include "Support/Async.hpp"
#include "Support/Published.hpp"
#include "Support/SerialQueue.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace velnor;

namespace {

// Reference: one thread draining a std::function queue guarded by a mutex and a condition variable.
class PlainQueue {
public:
    PlainQueue()
        : thread_([this] { loop(); }) {}
    ~PlainQueue() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !work_.empty(); });
            if (work_.empty())
                return;
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool stop_ = false;
    std::thread thread_;
};

constexpr int kBatch = 1000;

// Times `ours` and `reference` (each doing kBatch items) alternately, and reports nanoseconds per item
// of both and ours / reference.
template <class Ours, class Reference> void compare(benchmark::State& state, Ours ours, Reference reference) {
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::nano> oursTime{0}, referenceTime{0};
    bool oursFirst = true;
    auto timed = [](auto& work) {
        const auto start = Clock::now();
        work();
        return Clock::now() - start;
    };
    for (auto _ : state) {
        if (oursFirst) {
            oursTime += timed(ours);
            referenceTime += timed(reference);
        } else {
            referenceTime += timed(reference);
            oursTime += timed(ours);
        }
        oursFirst = !oursFirst;
    }
    const double items = static_cast<double>(state.iterations()) * kBatch;
    state.counters["ours_ns"] = oursTime.count() / items;
    state.counters["reference_ns"] = referenceTime.count() / items;
    state.counters["ratio"] = oursTime.count() / referenceTime.count();
    state.SetItemsProcessed(static_cast<std::int64_t>(items) * 2);
}

template <class Queue> void postAndRun(Queue& queue) {
    std::promise<void> done;
    int count = 0;
    for (int i = 0; i < kBatch; ++i)
        queue.post([&count] { ++count; });
    queue.post([&done] { done.set_value(); });
    done.get_future().wait();
    benchmark::DoNotOptimize(count);
}

// Goal: at most 1.1.
void BM_SerialQueue_PostAndRun(benchmark::State& state) {
    SerialQueue ours("com.velnor.bench.serial");
    PlainQueue reference;
    compare(
        state, [&] { postAndRun(ours); }, [&] { postAndRun(reference); });
}

Task<int> pingPong(Executor& a, Executor& b, int rounds) {
    int hops = 0;
    for (int i = 0; i < rounds; ++i) {
        co_await resumeOn(b);
        co_await resumeOn(a);
        hops += 2;
    }
    co_return hops;
}

// Reference: the same round trips as callbacks posted between two plain queues.
void plainRoundTrips(PlainQueue& a, PlainQueue& b) {
    std::promise<void> done;
    std::function<void(int)> hop;
    hop = [&](int left) {
        if (left == 0) {
            done.set_value();
            return;
        }
        b.post([&, left] { a.post([&, left] { hop(left - 1); }); });
    };
    a.post([&] { hop(kBatch); });
    done.get_future().wait();
}

void BM_ResumeOn_RoundTrip(benchmark::State& state) {
    SerialQueue a("com.velnor.bench.a");
    SerialQueue b("com.velnor.bench.b");
    PlainQueue plainA, plainB;
    compare(
        state,
        [&] { benchmark::DoNotOptimize(syncWait(a, pingPong(a, b, kBatch), std::chrono::seconds(60))); },
        [&] { plainRoundTrips(plainA, plainB); });
}

// Goal: at most 1.0. Reference: a mutex-guarded value and a vector of std::function observers, copied
// to be called outside the lock.
void BM_Published_SetThreeObservers(benchmark::State& state) {
    Published<int> value(0);
    long sum = 0;
    auto s1 = value.observe([&](int v) { sum += v; });
    auto s2 = value.observe([&](int v) { sum += v; });
    auto s3 = value.observe([&](int v) { sum += v; });

    std::mutex mutex;
    int stored = 0;
    std::vector<std::function<void(int)>> observers(3, [&](int v) { sum += v; });
    int i = 0;
    compare(
        state,
        [&] {
            for (int n = 0; n < kBatch; ++n)
                value.set(++i);
        },
        [&] {
            for (int n = 0; n < kBatch; ++n) {
                std::vector<std::function<void(int)>> copy;
                int current;
                {
                    std::lock_guard lock(mutex);
                    stored = ++i;
                    current = stored;
                    copy = observers;
                }
                for (auto& observer : copy)
                    observer(current);
            }
        });
    benchmark::DoNotOptimize(sum);
}

} // namespace

BENCHMARK(BM_SerialQueue_PostAndRun)->UseRealTime();
BENCHMARK(BM_ResumeOn_RoundTrip)->UseRealTime();
BENCHMARK(BM_Published_SetThreeObservers)->UseRealTime();

BENCHMARK_MAIN();
