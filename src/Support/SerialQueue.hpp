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

    // Refuses new work from now on and waits up to `timeout` for the work already posted to run;
    // pending timers are destroyed unrun. For the end of the process, whose clean-up must not pull
    // away what that work still uses. True once the queue's threads have ended; false on time-out
    // (they go on, and the destructor still waits for them) and at once on the queue's own thread.
    bool close(Duration timeout);

protected:
    ThreadQueue(std::string label, Priority priority, unsigned threads);
    // Runs the work already posted, then refuses new work and destroys pending timers unrun. The final
    // classes call it first thing in their destructors, while work still running on the workers may
    // call this queue's virtual members; later calls find nothing left to do.
    void shutDown();

private:
    void stopTaking();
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
