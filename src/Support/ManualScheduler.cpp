/*
 * Simulates executors and time by hand. The scheduler and its child executors put work into one
 * shared ready queue and one timer map, tagged with the executor it belongs to, and that executor
 * is marked current while the work runs. Ready work runs in post order through runOne(); timers
 * run straight from the map, and only in advance(), which steps the monotonic clock to their due
 * times. Wall time is a movable offset added to that clock. One mutex guards this state and is
 * released before any work or predicate is called.
 */
#include "Support/ManualScheduler.hpp"

#include <chrono>

namespace velnor {

// Holds no queue of its own: it forwards to the owner with itself as target, so order is kept
// across executors. It refers to the owner and must not be used after it.
class ManualScheduler::Child final : public Executor {
public:
    Child(ManualScheduler& owner, std::string label)
        : owner_(owner)
        , label_(std::move(label)) {}
    bool post(Work work) override { return owner_.enqueue(this, std::move(work)); }
    TimerHandle postAfter(Duration delay, Work work) override {
        return owner_.enqueueAfter(this, delay, std::move(work));
    }
    Clock& clock() override { return owner_; }
    const char* label() const override { return label_.c_str(); }

private:
    ManualScheduler& owner_;
    std::string label_;
};

Date ManualScheduler::defaultStart() {
    // 2026-01-15 09:00:00 UTC: a fixed, ordinary working day.
    return Date(std::chrono::seconds(1768467600));
}

// The offset is set back by the hour the monotonic clock starts with, so now() first returns
// start: for 09:00 the offset is 08:00, plus 1 hour.
ManualScheduler::ManualScheduler(Date start)
    : monotonic_(MonotonicTime(std::chrono::hours(1)))
    , wallAtMonotonicZero_(start - std::chrono::hours(1)) {}

// Queued work is moved out under the lock but destroyed after it, since a capture's destructor may
// post here and would otherwise deadlock; with closed_ set, that post is refused. The children
// outlive this body, so the target pointers are still valid.
ManualScheduler::~ManualScheduler() {
    std::deque<Item> ready;
    std::map<std::pair<MonotonicTime, std::uint64_t>, Timed> timers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready.swap(ready_);
        timers.swap(timers_);
    }
    // Destroyed unrun, in the order they would have run, each as its own executor's.
    for (auto& item : ready) {
        RunningScope scope(item.target);
        item.work = nullptr;
    }
    for (auto& [key, timed] : timers) {
        RunningScope scope(timed.target);
        timed.work = nullptr;
    }
}

bool ManualScheduler::post(Work work) {
    return enqueue(this, std::move(work));
}

TimerHandle ManualScheduler::postAfter(Duration delay, Work work) {
    return enqueueAfter(this, delay, std::move(work));
}

bool ManualScheduler::enqueue(Executor* target, Work work) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            ready_.push_back(Item{target, std::move(work)});
            // Under the lock: a runUntil() on the test's thread may return and end the scheduler as
            // soon as it is released.
            posted_.notify_all();
            return true;
        }
    }
    work = nullptr;
    return false;
}

TimerHandle ManualScheduler::enqueueAfter(Executor* target, Duration delay, Work work) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            auto handle = TimerHandle::make();
            // A negative delay counts as zero. Even then the work waits for advance(), and
            // advance(0) is enough.
            if (delay < Duration::zero())
                delay = Duration::zero();
            // The sequence number keeps keys unique and makes timers with the same due time run in
            // the order they were posted.
            timers_.emplace(std::pair{monotonic_ + delay, seq_++}, Timed{target, std::move(work), handle});
            posted_.notify_all();
            return handle;
        }
    }
    work = nullptr;
    return TimerHandle::makeCancelled();
}

Date ManualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return wallAtMonotonicZero_ + std::chrono::duration_cast<Date::duration>(monotonic_.time_since_epoch());
}

MonotonicTime ManualScheduler::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void ManualScheduler::setNow(Date date) {
    std::lock_guard lock(mutex_);
    // With the monotonic clock at 1 h, setting 12:00 stores 11:00; after advancing 30 min, now()
    // gives 11:00 + 1 h 30 min = 12:30.
    wallAtMonotonicZero_ = date - std::chrono::duration_cast<Date::duration>(monotonic_.time_since_epoch());
}

Executor& ManualScheduler::makeExecutor(std::string label) {
    std::lock_guard lock(mutex_);
    // Held by pointer so that returned references stay valid when the vector grows; they last as
    // long as the scheduler.
    children_.push_back(std::make_unique<Child>(*this, std::move(label)));
    return *children_.back();
}

bool ManualScheduler::runOne() {
    Item item;
    {
        std::lock_guard lock(mutex_);
        if (ready_.empty())
            return false;
        item = std::move(ready_.front());
        ready_.pop_front();
    }
    RunningScope scope(item.target);
    item.work();
    // Emptied while the target is still current, so captures are destroyed on the executor that
    // ran them.
    item.work = nullptr;
    return true;
}

std::size_t ManualScheduler::runUntilIdle() {
    std::size_t count = 0;
    while (runOne())
        ++count;
    return count;
}

std::size_t ManualScheduler::advance(Duration d) {
    MonotonicTime target;
    {
        std::lock_guard lock(mutex_);
        target = monotonic_ + d;
    }
    // Work that is already ready runs before time moves, so timers it sets count from the old
    // time.
    std::size_t count = runUntilIdle();
    for (;;) {
        Timed timed;
        {
            std::lock_guard lock(mutex_);
            // The map is read afresh on each pass, so timers set along the way can fire too. In
            // advance(20 s), a timer at 10 s that sets another for 5 s later sees it run at 15 s;
            // one due at 30 s stays.
            if (timers_.empty() || timers_.begin()->first.first > target)
                break;
            auto node = timers_.extract(timers_.begin());
            if (node.key().first > monotonic_)
                monotonic_ = node.key().first;
            timed = std::move(node.mapped());
        }
        // A cancelled timer is dropped uncounted, though the clock has still moved to its due
        // time.
        if (!timed.handle.isCancelled()) {
            RunningScope scope(timed.target);
            timed.work();
            timed.work = nullptr;
            ++count;
        }
        count += runUntilIdle();
    }
    {
        std::lock_guard lock(mutex_);
        if (target > monotonic_)
            monotonic_ = target;
    }
    return count + runUntilIdle();
}

bool ManualScheduler::runUntil(const std::function<bool()>& pred, Duration realTimeout) {
    auto deadline = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
        runUntilIdle();
        if (pred())
            return true;
        std::unique_lock lock(mutex_);
        // Only ready work ends the wait early; a new timer does not. On timeout the lock must be
        // released first, because runOne() takes it again, and then work that arrived at the last
        // moment still gets its turn before the final pred().
        if (!posted_.wait_until(lock, deadline, [this] { return !ready_.empty(); })) {
            lock.unlock();
            runUntilIdle();
            return pred();
        }
    }
}

std::size_t ManualScheduler::pendingTimers() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Cancelled timers stay in the map until advance() reaches them, so they are skipped here
    // instead of using the map's size.
    for (const auto& [key, timed] : timers_)
        if (!timed.handle.isCancelled())
            ++n;
    return n;
}

bool ManualScheduler::hasReadyWork() const {
    std::lock_guard lock(mutex_);
    return !ready_.empty();
}

} // namespace velnor
