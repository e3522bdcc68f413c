#pragma once

#include "Support/Executor.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velnor {

// Executor and clock in one, for tests: nothing runs until the test calls runUntilIdle() or advance(),
// and then everything runs on the test's thread in a reproducible order. Work may be posted from any
// thread. The wall clock can be set freely (also backwards); timers follow the monotonic clock, which
// only advance() moves. Destruction refuses new work and destroys what is still queued unrun, on the
// destroying thread.
class ManualScheduler final : public Executor, public Clock {
public:
    explicit ManualScheduler(Date start = defaultStart());
    ~ManualScheduler() override;

    // Executor
    bool post(Work work) override;
    TimerHandle postAfter(Duration delay, Work work) override;
    Clock& clock() override { return *this; }
    const char* label() const override { return "manual"; }

    // Clock
    Date now() const override;
    MonotonicTime monotonicNow() const override;

    // A named serial executor whose work runs on this scheduler (its own isCurrent identity).
    Executor& makeExecutor(std::string label);

    // Runs ready work, and what it posts, until nothing is ready. Returns how many items ran.
    std::size_t runUntilIdle();
    // Moves time forward by d, running due work in time order (each at its due time), then ready work.
    std::size_t advance(Duration d);
    // Runs ready work until pred() holds, waiting up to `realTimeout` for work posted by other threads.
    // Timers do not fire. Returns pred()'s final value.
    bool runUntil(const std::function<bool()>& pred, Duration realTimeout);

    // Sets the wall clock; the monotonic clock and pending timers are unaffected.
    void setNow(Date date);

    std::size_t pendingTimers() const;
    bool hasReadyWork() const;

    static Date defaultStart();

private:
    struct Item {
        Executor* target;
        Work work;
    };
    struct Timed {
        Executor* target;
        Work work;
        TimerHandle handle;
    };
    class Child;

    bool enqueue(Executor* target, Work work);
    TimerHandle enqueueAfter(Executor* target, Duration delay, Work work);
    bool runOne();

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Item> ready_;
    std::map<std::pair<MonotonicTime, std::uint64_t>, Timed> timers_;
    std::uint64_t seq_ = 0;
    bool closed_ = false;
    MonotonicTime monotonic_;
    Date wallAtMonotonicZero_;
    std::vector<std::unique_ptr<Child>> children_;
};

} // namespace velnor
