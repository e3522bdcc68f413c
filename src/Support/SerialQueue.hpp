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

// A pool of threads draining one work queue. With one thread it is a serial queue. The threads start
// with the first work, so a queue never used costs none. Destruction runs the work already posted,
// then refuses new work and destroys pending timers unrun.
class ThreadQueue : public Executor {
public:
    ~ThreadQueue() override;

    bool post(Work work) override;
    TimerHandle postAfter(Duration delay, Work work) override;
    Clock& clock() override;
    const char* label() const override { return label_.c_str(); }
    Priority priority() const { return priority_; }

    // Waits until the work posted before this call has run. Returns false on time-out, and at once
    // when called from this queue's own thread (waiting there could never end) or the queue refuses.
    bool syncWait(Duration timeout);

protected:
    ThreadQueue(std::string label, Priority priority, unsigned threads);
    // Runs the work already posted, then refuses new work and destroys pending timers unrun. Once only;
    // the final classes call it first thing in their destructors, while work still running on the
    // workers may call this queue's virtual members.
    void shutDown();

private:
    // Under the queue's lock, while not stopping.
    void startWorkers();
    void workerMain();

    std::string label_;
    Priority priority_;
    unsigned threadCount_;
    std::shared_ptr<detail::WorkQueue> queue_;
    std::vector<std::thread> threads_;
};

// A serial queue: work runs one item at a time, in post order, on the queue's own thread.
class SerialQueue final : public ThreadQueue {
public:
    explicit SerialQueue(std::string label, Priority priority = Priority::normal)
        : ThreadQueue(std::move(label), priority, 1) {}
    ~SerialQueue() override { shutDown(); }
};

// A concurrent pool; items may run at the same time on its threads.
class ConcurrentQueue final : public ThreadQueue {
public:
    ConcurrentQueue(std::string label, Priority priority, unsigned threads = 0);
    ~ConcurrentQueue() override { shutDown(); }

    // The process-wide pool of a priority (the platform's global queues).
    static ConcurrentQueue& global(Priority priority);
};

} // namespace velnor
