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
    , queue_(std::make_unique<detail::WorkQueue>()) {
    threads = std::max(1u, threads);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { workerMain(); });
}

ThreadQueue::~ThreadQueue() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
        // Delayed work never runs once the queue is going away; ready work still does.
        queue_->dropTimers();
    }
    queue_->changed.notify_all();
    for (auto& thread : threads_)
        if (thread.joinable())
            thread.join();
}

void ThreadQueue::workerMain() {
    applyPriority(priority_);
    // No virtual calls here: the derived queue may still be under construction.
    detail::runWorkLoop(*queue_, this, SystemClock::instance(), [] { return true; });
}

void ThreadQueue::post(Work work) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->stopping)
            return;
        queue_->pushReady(std::move(work));
    }
    queue_->changed.notify_one();
}

TimerHandle ThreadQueue::postAfter(Duration delay, Work work) {
    TimerHandle handle;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->stopping)
            return TimerHandle::make();
        handle = queue_->pushTimed(clock().monotonicNow() + delay, std::move(work));
    }
    // Every worker may be waiting for an earlier deadline; wake them to re-evaluate.
    queue_->changed.notify_all();
    return handle;
}

Clock& ThreadQueue::clock() {
    return SystemClock::instance();
}

bool ThreadQueue::syncWait(Duration timeout) {
    if (isCurrent())
        return false;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post([done] { done->set_value(); });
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
