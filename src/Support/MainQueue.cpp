#include "Support/MainQueue.hpp"

#include "Support/WorkQueue.hpp"

namespace velnor {

MainQueue::MainQueue()
    : queue_(std::make_unique<detail::WorkQueue>()) {}

MainQueue::~MainQueue() = default;

void MainQueue::post(Work work) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->pushReady(std::move(work));
    }
    queue_->changed.notify_all();
}

TimerHandle MainQueue::postAfter(Duration delay, Work work) {
    TimerHandle handle;
    {
        std::lock_guard lock(queue_->mutex);
        handle = queue_->pushTimed(clock().monotonicNow() + delay, std::move(work));
    }
    queue_->changed.notify_all();
    return handle;
}

Clock& MainQueue::clock() {
    return SystemClock::instance();
}

void MainQueue::run() {
    detail::runWorkLoop(*queue_, this, clock(), [this] {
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
    }
    queue_->changed.notify_all();
}

void MainQueue::drain() {
    std::unique_lock lock(queue_->mutex);
    queue_->promoteDue(clock().monotonicNow());
    while (auto work = queue_->popReady()) {
        lock.unlock();
        {
            RunningScope scope(this);
            (*work)();
            *work = nullptr;
        }
        lock.lock();
        queue_->promoteDue(clock().monotonicNow());
    }
}

} // namespace velnor
