#pragma once

#include "Support/Executor.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velnor::detail {

// Ready work plus delayed work ordered by due time, shared by the thread-backed executors.
// Callers hold `mutex`. Work leaves it to be run or destroyed outside the lock: destroying work may
// end a task, which may post again.
class WorkQueue {
public:
    struct Timed {
        Work work;
        TimerHandle handle;
    };

    std::mutex mutex;
    std::condition_variable changed;
    // Set once: the queue takes no more work, and its timers no longer fire.
    bool stopping = false;

    void pushReady(Work work) { ready_.push_back(std::move(work)); }
    TimerHandle pushTimed(MonotonicTime due, Work work) {
        auto handle = TimerHandle::make();
        timers_.emplace(std::pair{due, nextSeq_++}, Timed{std::move(work), handle});
        return handle;
    }

    // Moves timers due at `now` to the ready list, in due order. A cancelled one moves too, and is
    // destroyed unrun when its turn comes.
    void promoteDue(MonotonicTime now) {
        while (!timers_.empty() && timers_.begin()->first.first <= now) {
            auto node = timers_.extract(timers_.begin());
            ready_.push_back([timed = std::move(node.mapped())]() mutable {
                if (!timed.handle.isCancelled())
                    timed.work();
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

    // Everything still queued, ready work first, then timers in due order.
    std::vector<Work> takeAll() {
        std::vector<Work> all;
        all.reserve(ready_.size() + timers_.size());
        for (auto& work : ready_)
            all.push_back(std::move(work));
        ready_.clear();
        for (auto& [key, timed] : timers_)
            all.push_back(std::move(timed.work));
        timers_.clear();
        return all;
    }

private:
    std::deque<Work> ready_;
    std::map<std::pair<MonotonicTime, std::uint64_t>, Timed> timers_;
    std::uint64_t nextSeq_ = 0;
};

// Hands work to `queue` unless it is stopping: `push` runs under the lock, then a waiting thread is
// woken. `hold` is a copy of the executor's owner of the queue, taken before the work went in: the
// wake-up comes after the lock is released (so the woken thread does not wait for it), when the work
// may already have run and ended the executor, and the condition variable must outlive the wake-up.
template <class Push> bool enqueue(std::shared_ptr<WorkQueue> hold, Push push, bool wakeAll) {
    {
        std::lock_guard lock(hold->mutex);
        if (hold->stopping)
            return false;
        push();
    }
    if (wakeAll)
        hold->changed.notify_all();
    else
        hold->changed.notify_one();
    return true;
}

// Destroys work that will never run, in order, with the calling thread marked as `owner`'s: what it
// ends (a task of `owner` resumed to end with CancellationError) sees itself on its executor.
inline void discard(std::vector<Work> work, Executor* owner) {
    Executor::RunningScope scope(owner);
    for (auto& item : work)
        item = nullptr;
}

// Runs work from `queue` on the calling thread until `keepGoing` (checked under the lock) turns false.
// Returns when stopping and nothing is ready; timers no longer fire once stopping.
template <class KeepGoing>
void runWorkLoop(WorkQueue& queue, Executor* owner, Clock& clock, KeepGoing keepGoing) {
    std::unique_lock lock(queue.mutex);
    while (keepGoing()) {
        if (!queue.stopping)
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
