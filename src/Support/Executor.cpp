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
    static SystemClock clock;
    return clock;
}

} // namespace velnor
