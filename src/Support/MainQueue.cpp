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
    auto push = [&] { queue_->pushReady(std::move(work)); };
    if (detail::enqueue(queue_, push, detail::Wake::all))
        return true;
    work = nullptr;
    return false;
}

TimerHandle MainQueue::postAfter(Duration delay, Work work) {
    TimerHandle handle;
    auto push = [&] { handle = queue_->pushTimed(clock().monotonicNow() + delay, std::move(work)); };
    if (detail::enqueue(queue_, push, detail::Wake::all))
        return handle;
    work = nullptr;
    return TimerHandle::makeCancelled();
}

Clock& MainQueue::clock() {
    return SystemClock::instance();
}

void MainQueue::run() {
    // One item at a time: stop() from inside an item leaves the rest for the next run().
    detail::runWorkLoop(*queue_, this, clock(), false, [this] {
        if (!stopRequested_)
            return true;
        stopRequested_ = false;
        return false;
    });
}

void MainQueue::stop() {
    std::lock_guard lock(queue_->mutex);
    stopRequested_ = true;
    queue_->changed.notify_all();
}

void MainQueue::drain() {
    std::unique_lock lock(queue_->mutex);
    if (queue_->hasTimers())
        queue_->promoteDue(clock().monotonicNow());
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
