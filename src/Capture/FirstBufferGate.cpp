/*
 * Keeps a one-way flag under a mutex: fire() sets it and wait() polls it from a coroutine. Each
 * round looks at the flag before the deadline, so even a zero timeout reports a gate that is
 * already open.
 */
#include "Capture/FirstBufferGate.hpp"

#include "Support/Async.hpp"

namespace velnor {

void FirstBufferGate::fire() {
    std::lock_guard lock(lock_);
    fired_ = true;
}

bool FirstBufferGate::hasFired() const {
    std::lock_guard lock(lock_);
    return fired_;
}

Task<bool> FirstBufferGate::wait(Duration timeout, Duration poll) {
    Executor& executor = co_await currentExecutor();
    Clock& clock = executor.clock();
    const MonotonicTime began = clock.monotonicNow();
    for (;;) {
        if (hasFired())
            co_return true;
        if (clock.monotonicNow() - began >= timeout)
            co_return false;
        bool cancelled = false;
        try {
            co_await sleepFor(poll);
        } catch (const CancellationError&) {
            // Polling on would spin: a cancelled task's sleeps end at once.
            cancelled = true;
        }
        // Read once more, since the gate may have fired during the interrupted sleep.
        if (cancelled)
            co_return hasFired();
    }
}

} // namespace velnor
