#include "Support/Executor.hpp"

namespace velnor {

namespace {
thread_local Executor* currentExecutor = nullptr;
} // namespace

bool Executor::isCurrent() const {
    return currentExecutor == this;
}

Executor* Executor::current() {
    return currentExecutor;
}

Executor::RunningScope::RunningScope(Executor* executor)
    : previous_(currentExecutor) {
    currentExecutor = executor;
}

Executor::RunningScope::~RunningScope() {
    currentExecutor = previous_;
}

SystemClock& SystemClock::instance() {
    // Never destroyed: queues that outlive static destruction still read the time.
    static SystemClock* clock = new SystemClock;
    return *clock;
}

} // namespace velnor
