#pragma once

#include "Support/Executor.hpp"

#include <memory>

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

private:
    std::shared_ptr<detail::WorkQueue> queue_;
    bool stopRequested_ = false;
};

} // namespace velnor
