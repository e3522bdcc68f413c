#pragma once

#include "Support/Clock.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace velnor {

using Work = std::move_only_function<void()>;

// Priority of a queue's threads, after the platform's quality-of-service classes.
enum class Priority { background, utility, normal, userInitiated, userInteractive };

// Cancels delayed work that has not started yet. Copies share one flag.
class TimerHandle {
public:
    TimerHandle() = default;
    static TimerHandle make() { return TimerHandle(std::make_shared<std::atomic<bool>>(false)); }
    // The handle of a timer that will never fire (an executor refused it).
    static TimerHandle makeCancelled() { return TimerHandle(std::make_shared<std::atomic<bool>>(true)); }

    void cancel() const {
        if (flag_)
            flag_->store(true);
    }
    bool isCancelled() const { return flag_ && flag_->load(); }
    explicit operator bool() const { return flag_ != nullptr; }

private:
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> flag)
        : flag_(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Something that runs work: the main queue, a serial queue, a pool, or a test scheduler.
//
// Work that will never run is destroyed unrun: work posted after the executor stopped taking it (post
// answers false, postAfter a cancelled handle; the work is destroyed on the posting thread), a cancelled
// timer, and what is still pending when the executor goes. Whatever such work owns ends there; a task
// it would have resumed ends with CancellationError for whoever awaits it (see Task.hpp). Nothing is
// destroyed under an executor's own lock, so that ending may post again.
class Executor {
public:
    virtual ~Executor() = default;

    // Queues work to run in post order. False when the executor no longer takes work.
    virtual bool post(Work work) = 0;
    // Runs work after delay on this executor's clock, unless the handle was cancelled first.
    virtual TimerHandle postAfter(Duration delay, Work work) = 0;
    // True while the calling thread runs work of this executor.
    virtual bool isCurrent() const;
    virtual Clock& clock() = 0;
    virtual const char* label() const = 0;

    // The executor whose work the calling thread is running, or null.
    static Executor* current();

    // Marks the calling thread as running work of `executor` for the scope's lifetime.
    class RunningScope {
    public:
        explicit RunningScope(Executor* executor);
        ~RunningScope();
        RunningScope(const RunningScope&) = delete;
        RunningScope& operator=(const RunningScope&) = delete;

    private:
        Executor* previous_;
    };
};

} // namespace velnor
