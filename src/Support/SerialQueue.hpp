#pragma once

#include "Support/Executor.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velnor {

namespace detail {
class WorkQueue;
}

// A pool of threads draining one work queue. With one thread it is a serial queue.
class ThreadQueue : public Executor {
public:
    ~ThreadQueue() override;

    void post(Work work) override;
    TimerHandle postAfter(Duration delay, Work work) override;
    Clock& clock() override;
    const char* label() const override { return label_.c_str(); }
    Priority priority() const { return priority_; }

    // Waits until the work posted before this call has run. Returns false on time-out, and at once
    // when called from this queue's own thread (waiting there could never end).
    bool syncWait(Duration timeout);

protected:
    ThreadQueue(std::string label, Priority priority, unsigned threads);

private:
    void workerMain();

    std::string label_;
    Priority priority_;
    std::unique_ptr<detail::WorkQueue> queue_;
    std::vector<std::thread> threads_;
};

// A serial queue: work runs one item at a time, in post order, on the queue's own thread.
class SerialQueue final : public ThreadQueue {
public:
    explicit SerialQueue(std::string label, Priority priority = Priority::normal)
        : ThreadQueue(std::move(label), priority, 1) {}
};

// A concurrent pool; items may run at the same time on its threads.
class ConcurrentQueue final : public ThreadQueue {
public:
    ConcurrentQueue(std::string label, Priority priority, unsigned threads = 0);

    // The process-wide pool of a priority (the platform's global queues).
    static ConcurrentQueue& global(Priority priority);
};

} // namespace velnor
