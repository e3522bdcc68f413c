#pragma once

#include "Support/Executor.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace velnor::detail {

// Ready work plus delayed work ordered by due time, shared by the thread-backed executors.
// Callers hold `mutex`.
class WorkQueue {
public:
    struct Timed {
        Work work;
        TimerHandle handle;
    };

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;

    void pushReady(Work work) { ready_.push_back(std::move(work)); }
    TimerHandle pushTimed(MonotonicTime due, Work work) {
        auto handle = TimerHandle::make();
        timers_.emplace(std::pair{due, nextSeq_++}, Timed{std::move(work), handle});
        return handle;
    }

    // Moves timers due at `now` to the ready list, in due order; drops cancelled ones.
    void promoteDue(MonotonicTime now) {
        while (!timers_.empty() && timers_.begin()->first.first <= now) {
            auto node = timers_.extract(timers_.begin());
            if (node.mapped().handle.isCancelled())
                continue;
            auto handle = node.mapped().handle;
            ready_.push_back([work = std::move(node.mapped().work), handle]() mutable {
                if (!handle.isCancelled())
                    work();
            });
        }
    }

    std::optional<Work> popReady() {
        if (ready_.empty())
            return std::nullopt;
        Work work = std::move(ready_.front());
        ready_.pop_front();
        return work;
    }

    bool hasReady() const { return !ready_.empty(); }
    std::optional<MonotonicTime> nextDue() const {
        if (timers_.empty())
            return std::nullopt;
        return timers_.begin()->first.first;
    }
    void dropTimers() { timers_.clear(); }

private:
    std::deque<Work> ready_;
    std::map<std::pair<MonotonicTime, std::uint64_t>, Timed> timers_;
    std::uint64_t nextSeq_ = 0;
};

// Runs work from `queue` on the calling thread until `keepGoing` (checked under the lock) turns false.
// Returns when stopping and nothing is ready.
template <class KeepGoing>
void runWorkLoop(WorkQueue& queue, Executor* owner, Clock& clock, KeepGoing keepGoing) {
    std::unique_lock lock(queue.mutex);
    while (keepGoing()) {
        queue.promoteDue(clock.monotonicNow());
        if (auto work = queue.popReady()) {
            lock.unlock();
            {
                Executor::RunningScope scope(owner);
                (*work)();
                *work = nullptr; // destroy captures outside the lock, inside the scope
            }
            lock.lock();
            continue;
        }
        if (queue.stopping)
            return;
        if (auto due = queue.nextDue())
            queue.changed.wait_until(lock, *due);
        else
            queue.changed.wait(lock);
    }
}

} // namespace velnor::detail
