#pragma once

// Stand-in for the poll worker, with the two entry points the pairing flow calls: it records the polls
// asked of it and keeps the 300 s timer, but sends nothing. The real worker (server polls, reachability,
// the drains of the delivery queues) replaces this class behind the same members.

#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <chrono>
#include <memory>
#include <vector>

namespace velnor {

class PollWorker {
public:
    static constexpr Duration interval = std::chrono::seconds(300);

    // Lives on `mainQueue`: every member below is called there, and the timer fires there.
    explicit PollWorker(Executor& mainQueue);
    ~PollWorker();
    PollWorker(const PollWorker&) = delete;
    PollWorker& operator=(const PollWorker&) = delete;

    // The process's worker, as the composition root installed it (SharedInstance).
    static PollWorker& shared();

    // One poll now. The stand-in only records the call, with its argument.
    Task<void> pollOnce(bool waitForDrain);
    // Starts the repeating timer unless it runs already, logging "scheduling — interval=300.000000s"
    // (info); it does not poll at once. Each tick asks for a poll that waits for the drain.
    void ensureScheduled();
    bool isScheduled() const { return static_cast<bool>(timer_); }

    // The waitForDrain argument of every poll asked for so far (timer ticks included), in order.
    const std::vector<bool>& pollCalls() const { return pollCalls_; }

private:
    void scheduleTick();
    void assertOnMainQueue() const;

    Executor& mainQueue_;
    SystemLog logger_;
    TimerHandle timer_;
    std::vector<bool> pollCalls_;
    // Ticks hold this weakly, so a tick after the worker is gone does nothing.
    LifetimeToken<PollWorker> self_{this};
};

} // namespace velnor
