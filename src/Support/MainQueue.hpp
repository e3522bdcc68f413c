#pragma once

#include "Support/Executor.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace velnor {

namespace detail {
class WorkQueue;
}

// The application's event loop: work runs in post order on the thread that calls run(). It takes work
// until destroyed; what is still queued then is destroyed unrun.
class MainQueue final : public Executor {
public:
    MainQueue();
    ~MainQueue() override;

    bool post(Work work) override;
    TimerHandle postAfter(Duration delay, Work work) override;
    Clock& clock() override;
    const char* label() const override { return "com.apple.main-thread"; }

    // Runs work until stop() is called; returns after the work item that called stop().
    void run();
    // Thread-safe; a stop requested before run() makes the next run() return after ready work.
    void stop();
    // Runs everything that is ready now (and what that work posts), then returns. For tests and shutdown.
    void drain();

    // For a desktop toolkit whose event loop runs this queue's work in place of run(), so that work
    // also runs while a menu or an alert holds a nested loop. `wakeUp` is called on the posting thread,
    // outside the queue's lock, after each post, timer and stop(); it must only signal the loop, which
    // then calls runReady() on this queue's thread. None detaches the loop.
    void setWakeUp(std::function<void()> wakeUp);

    struct Pass {
        bool stopped = false;   // stop() was requested; the loop should end
        bool moreReady = false; // work is still ready: call again after the toolkit's own events
        std::optional<MonotonicTime> nextDue; // the earliest timer, when one waits
    };
    // Runs up to `limit` ready items (due timers first become ready), one at a time, and stops after
    // the item that called stop(), as run() does.
    Pass runReady(std::size_t limit = 64);

private:
    void wake() const;

    std::shared_ptr<detail::WorkQueue> queue_;
    bool stopRequested_ = false;
    // Guarded by the queue's lock; shared so that a wake-up in flight outlives a detach.
    std::shared_ptr<const std::function<void()>> wakeUp_;
};

} // namespace velnor
