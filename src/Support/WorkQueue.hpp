#pragma once

#include "Support/Executor.hpp"

#include <condition_variable>
#include <cstdint>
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
    // Worker threads that have left their loop (they leave only once stopping), told through `finished`.
    std::size_t finishedWorkers = 0;
    std::condition_variable finished;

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
        if (head_ == ready_.size())
            return std::nullopt;
        Work work = std::move(ready_[head_++]);
        if (head_ == ready_.size())
            clearReady();
        else if (head_ >= 1024 && head_ * 2 >= ready_.size())
            compactReady(); // a queue that never empties would otherwise grow without end
        return work;
    }

    // Moves every ready item to `batch` (which must be empty), in order. The two vectors trade their
    // storage, so a busy queue allocates nothing per batch.
    void takeReady(std::vector<Work>& batch) {
        if (head_ == 0) {
            batch.swap(ready_);
        } else {
            batch.reserve(ready_.size() - head_);
            for (std::size_t i = head_; i < ready_.size(); ++i)
                batch.push_back(std::move(ready_[i]));
            clearReady();
        }
    }

    bool hasReady() const { return head_ != ready_.size(); }
    bool hasTimers() const { return !timers_.empty(); }
    std::optional<MonotonicTime> nextDue() const {
        if (timers_.empty())
            return std::nullopt;
        return timers_.begin()->first.first;
    }

    // Everything still queued, ready work first, then timers in due order.
    std::vector<Work> takeAll() {
        std::vector<Work> all;
        takeReady(all);
        all.reserve(all.size() + timers_.size());
        for (auto& [key, timed] : timers_)
            all.push_back(std::move(timed.work));
        timers_.clear();
        return all;
    }

private:
    void clearReady() {
        ready_.clear();
        head_ = 0;
    }
    void compactReady() {
        ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    // Ready work is ready_[head_..]: popping from the front only moves the index.
    std::vector<Work> ready_;
    std::size_t head_ = 0;
    std::map<std::pair<MonotonicTime, std::uint64_t>, Timed> timers_;
    std::uint64_t nextSeq_ = 0;
};

// Whom enqueue() wakes: one waiting thread, all of them (a new timer may be due before what each waits
// for), or the one thread of a queue only when the work is the first ready item. The last is enough for
// a queue with a single thread: that thread sleeps only after seeing nothing ready, so whoever made
// the list non-empty has woken it or will, and later posts skip the wake-up.
enum class Wake { one, all, firstReady };

// Hands work to `queue` unless it is stopping: `push` runs under the lock, then a waiting thread is
// woken. The wake-up comes after the lock is released (so the woken thread does not wait for it), when
// the work may already have run and ended the executor; so a wake-up holds its own reference to the
// queue, taken under the lock, for the condition variable to outlive it. A post that wakes nobody
// touches nothing once the lock is released.
template <class Push> bool enqueue(const std::shared_ptr<WorkQueue>& queue, Push push, Wake wake) {
    std::shared_ptr<WorkQueue> hold;
    {
        std::lock_guard lock(queue->mutex);
        if (queue->stopping)
            return false;
        const bool wasIdle = !queue->hasReady();
        push();
        if (wake != Wake::firstReady || wasIdle)
            hold = queue;
    }
    if (!hold)
        return true;
    if (wake == Wake::all)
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
// Returns when stopping and nothing is ready; timers no longer fire once stopping. The clock is read
// only while timers are waiting. With `batches`, all the ready work is taken under one lock and run
// before the lock is taken again: only for a queue with a single thread (a batch would serialise a
// pool's work) whose `keepGoing` cannot turn false while the batch runs.
template <class KeepGoing>
void runWorkLoop(WorkQueue& queue, Executor* owner, Clock& clock, bool batches, KeepGoing keepGoing) {
    std::vector<Work> batch;
    std::unique_lock lock(queue.mutex);
    while (keepGoing()) {
        if (!queue.stopping && queue.hasTimers())
            queue.promoteDue(clock.monotonicNow());
        if (batches && queue.hasReady()) {
            queue.takeReady(batch);
            lock.unlock();
            {
                Executor::RunningScope scope(owner);
                for (Work& work : batch) {
                    work();
                    work = nullptr; // destroy captures outside the lock, inside the scope
                }
            }
            batch.clear();
            lock.lock();
            continue;
        }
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
