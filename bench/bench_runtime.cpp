// The runtime's executors, task hops and Published beside the same work done with a plain mutex,
// condition variable and std::function queue.
#include "Support/Async.hpp"
#include "Support/Published.hpp"
#include "Support/SerialQueue.hpp"

#include <benchmark/benchmark.h>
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

template <class Queue> void postAndRun(benchmark::State& state, Queue& queue) {
    for (auto _ : state) {
        std::promise<void> done;
        int count = 0;
        for (int i = 0; i < kBatch; ++i)
            queue.post([&count] { ++count; });
        queue.post([&done] { done.set_value(); });
        done.get_future().wait();
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_SerialQueue_PostAndRun(benchmark::State& state) {
    SerialQueue queue("com.velnor.bench.serial");
    postAndRun(state, queue);
}
void BM_Reference_PostAndRun(benchmark::State& state) {
    PlainQueue queue;
    postAndRun(state, queue);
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

void BM_ResumeOn_RoundTrip(benchmark::State& state) {
    SerialQueue a("com.velnor.bench.a");
    SerialQueue b("com.velnor.bench.b");
    for (auto _ : state)
        benchmark::DoNotOptimize(syncWait(a, pingPong(a, b, kBatch), std::chrono::seconds(60)));
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Reference: the same round trips as callbacks posted between two plain queues.
void BM_Reference_RoundTrip(benchmark::State& state) {
    PlainQueue a, b;
    for (auto _ : state) {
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
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Published_SetThreeSubscribers(benchmark::State& state) {
    Published<int> value(0);
    long sum = 0;
    auto s1 = value.observe([&](int v) { sum += v; });
    auto s2 = value.observe([&](int v) { sum += v; });
    auto s3 = value.observe([&](int v) { sum += v; });
    int i = 0;
    for (auto _ : state)
        value.set(++i);
    benchmark::DoNotOptimize(sum);
}

// Reference: a mutex-guarded value and a vector of std::function observers.
void BM_Reference_SetThreeObservers(benchmark::State& state) {
    std::mutex mutex;
    int stored = 0;
    long sum = 0;
    std::vector<std::function<void(int)>> observers(3, [&](int v) { sum += v; });
    int i = 0;
    for (auto _ : state) {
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
    benchmark::DoNotOptimize(sum);
}

} // namespace

BENCHMARK(BM_SerialQueue_PostAndRun)->UseRealTime();
BENCHMARK(BM_Reference_PostAndRun)->UseRealTime();
BENCHMARK(BM_ResumeOn_RoundTrip)->UseRealTime();
BENCHMARK(BM_Reference_RoundTrip)->UseRealTime();
BENCHMARK(BM_Published_SetThreeSubscribers);
BENCHMARK(BM_Reference_SetThreeObservers);

BENCHMARK_MAIN();
