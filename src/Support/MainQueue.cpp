/*
 * Queues work through post() and postAfter(), and runs it through run(), runReady() or drain().
 * Posting copies the wake-up function along with the queued item and calls it once enqueue has
 * returned, so a toolkit loop hears of new work. stop() raises a flag that run() and runReady()
 * clear when they obey it; drain() ignores it.
 */
#include "Support/MainQueue.hpp"

#include "Support/WorkQueue.hpp"

namespace velnor {

MainQueue::MainQueue()
    : queue_(std::make_shared<detail::WorkQueue>()) {}

MainQueue::~MainQueue() {
    std::vector<Work> left;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
        left = queue_->takeAll();
    }
    detail::discard(std::move(left), this);
}

bool MainQueue::post(Work work) {
    std::shared_ptr<const std::function<void()>> wakeUp;
    auto push = [&] {
        queue_->pushReady(std::move(work));
        wakeUp = wakeUp_;
    };
    if (detail::enqueue(queue_, push, detail::Wake::all)) {
        if (wakeUp)
            (*wakeUp)();
        return true;
    }
    work = nullptr;
    return false;
}

TimerHandle MainQueue::postAfter(Duration delay, Work work) {
    TimerHandle handle;
    std::shared_ptr<const std::function<void()>> wakeUp;
    auto push = [&] {
        handle = queue_->pushTimed(clock().monotonicNow() + delay, std::move(work));
        wakeUp = wakeUp_;
    };
    if (detail::enqueue(queue_, push, detail::Wake::all)) {
        if (wakeUp)
            (*wakeUp)();
        return handle;
    }
    work = nullptr;
    return TimerHandle::makeCancelled();
}

Clock& MainQueue::clock() {
    return SystemClock::instance();
}

void MainQueue::run() {
    // One item at a time: stop() from inside an item leaves the rest for the next run().
    detail::runWorkLoop(*queue_, this, clock(), false, [this] {
        // Cleared as the loop ends, so the next run() does not stop on an old request.
        if (!stopRequested_)
            return true;
        stopRequested_ = false;
        return false;
    });
}

void MainQueue::stop() {
    {
        std::lock_guard lock(queue_->mutex);
        stopRequested_ = true;
        queue_->changed.notify_all();
    }
    wake();
}

void MainQueue::wake() const {
    std::shared_ptr<const std::function<void()>> wakeUp;
    {
        std::lock_guard lock(queue_->mutex);
        wakeUp = wakeUp_;
    }
    if (wakeUp)
        (*wakeUp)();
}

void MainQueue::setWakeUp(std::function<void()> wakeUp) {
    // An empty function becomes a null pointer, because callers test only the pointer and calling
    // an empty std::function throws.
    auto shared = wakeUp ? std::make_shared<const std::function<void()>>(std::move(wakeUp)) : nullptr;
    std::lock_guard lock(queue_->mutex);
    wakeUp_ = std::move(shared);
}

MainQueue::Pass MainQueue::runReady(std::size_t limit) {
    Pass pass;
    std::unique_lock lock(queue_->mutex);
    // A stop() already pending on entry runs nothing. With limit 64 and 70 ready items, 64 run and
    // moreReady reports the rest.
    for (std::size_t ran = 0; ran < limit && !stopRequested_; ++ran) {
        if (queue_->hasTimers())
            queue_->promoteDue(clock().monotonicNow());
        auto work = queue_->popReady();
        if (!work)
            break;
        lock.unlock();
        {
            // Run and emptied with the lock released, so the work and its captures' destructors
            // can post here again.
            RunningScope scope(this);
            (*work)();
            *work = nullptr;
        }
        lock.lock();
    }
    if (stopRequested_) {
        stopRequested_ = false;
        pass.stopped = true;
    }
    // A timer that fell due during the last item is then reported through moreReady, not as a
    // nextDue already past.
    if (queue_->hasTimers())
        queue_->promoteDue(clock().monotonicNow());
    pass.moreReady = queue_->hasReady();
    pass.nextDue = queue_->nextDue();
    return pass;
}

void MainQueue::drain() {
    std::unique_lock lock(queue_->mutex);
    if (queue_->hasTimers())
        queue_->promoteDue(clock().monotonicNow());
    // Timers falling due meanwhile run too. Work that keeps reposting itself keeps this loop
    // going.
    while (auto work = queue_->popReady()) {
        lock.unlock();
        {
            RunningScope scope(this);
            (*work)();
            *work = nullptr;
        }
        lock.lock();
        if (queue_->hasTimers())
            queue_->promoteDue(clock().monotonicNow());
    }
}

} // namespace velnor
