#include "Support/SerialQueue.hpp"

#include "Support/WorkQueue.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <mutex>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velnor {

namespace {

// Lower-priority queues run their threads at a higher nice value; raising priority needs privileges,
// so higher classes keep the default.
void applyPriority(Priority priority) {
    int nice = 0;
    switch (priority) {
    case Priority::background:
        nice = 10;
        break;
    case Priority::utility:
        nice = 5;
        break;
    default:
        return;
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

} // namespace

ThreadQueue::ThreadQueue(std::string label, Priority priority, unsigned threads)
    : label_(std::move(label))
    , priority_(priority)
    , threadCount_(std::max(1u, threads))
    , queue_(std::make_shared<detail::WorkQueue>()) {}

ThreadQueue::~ThreadQueue() {
    shutDown();
}

void ThreadQueue::stopTaking() {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping)
        return;
    queue_->stopping = true;
    queue_->changed.notify_all();
}

void ThreadQueue::shutDown() {
    stopTaking();
    // Ready work still runs; delayed work never does. No thread starts once stopping is set, so the
    // list is read here without the lock.
    for (auto& thread : threads_)
        if (thread.joinable())
            thread.join();
    // Only after the workers: what the timers end may resume this queue's tasks, still one at a time.
    std::vector<Work> left;
    {
        std::lock_guard lock(queue_->mutex);
        left = queue_->takeAll();
    }
    detail::discard(std::move(left), this);
}

bool ThreadQueue::close(Duration timeout) {
    if (isCurrent())
        return false;
    stopTaking();
    {
        std::unique_lock lock(queue_->mutex);
        if (!queue_->finished.wait_for(lock, timeout,
                                       [&] { return queue_->finishedWorkers == threads_.size(); }))
            return false;
    }
    shutDown();
    return true;
}

void ThreadQueue::startWorkers() {
    if (!threads_.empty())
        return;
    threads_.reserve(threadCount_);
    for (unsigned i = 0; i < threadCount_; ++i)
        threads_.emplace_back([this] { workerMain(); });
}

void ThreadQueue::workerMain() {
    applyPriority(priority_);
    detail::runWorkLoop(*queue_, this, SystemClock::instance(), threadCount_ == 1, [] { return true; });
    std::lock_guard lock(queue_->mutex);
    ++queue_->finishedWorkers;
    queue_->finished.notify_all();
}

bool ThreadQueue::post(Work work) {
    auto push = [&] {
        startWorkers();
        queue_->pushReady(std::move(work));
    };
    if (detail::enqueue(queue_, push, threadCount_ == 1 ? detail::Wake::firstReady : detail::Wake::one))
        return true;
    work = nullptr;
    return false;
}

TimerHandle ThreadQueue::postAfter(Duration delay, Work work) {
    TimerHandle handle;
    auto push = [&] {
        startWorkers();
        handle = queue_->pushTimed(clock().monotonicNow() + delay, std::move(work));
    };
    // Every worker may be waiting for an earlier deadline; wake them all to re-evaluate.
    if (detail::enqueue(queue_, push, detail::Wake::all))
        return handle;
    work = nullptr;
    return TimerHandle::makeCancelled();
}

Clock& ThreadQueue::clock() {
    return SystemClock::instance();
}

bool ThreadQueue::syncWait(Duration timeout) {
    if (isCurrent())
        return false;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (!post([done] { done->set_value(); }))
        return false;
    return future.wait_for(timeout) == std::future_status::ready;
}

ConcurrentQueue::ConcurrentQueue(std::string label, Priority priority, unsigned threads)
    : ThreadQueue(std::move(label), priority,
                  threads ? threads : std::max(2u, std::thread::hardware_concurrency())) {}

ConcurrentQueue& ConcurrentQueue::global(Priority priority) {
    static constexpr std::array labels = {"com.apple.root.background-qos", "com.apple.root.utility-qos",
                                          "com.apple.root.default-qos", "com.apple.root.user-initiated-qos",
                                          "com.apple.root.user-interactive-qos"};
    static std::array<std::once_flag, 5> once;
    static std::array<ConcurrentQueue*, 5> pools{};
    auto index = static_cast<std::size_t>(priority);
    // Never destroyed: detached work may still be running at exit.
    std::call_once(once[index], [&] { pools[index] = new ConcurrentQueue(labels[index], priority); });
    return *pools[index];
}

} // namespace velnor
