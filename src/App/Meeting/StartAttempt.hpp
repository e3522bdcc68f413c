#pragma once

#include "Support/Task.hpp"

#include <exception>
#include <utility>

namespace velnor {

// A recording start awaited to its end: whether it started, or what it threw. Lets a caller that may
// be gone by then check its own lifetime before it looks at the outcome.
struct StartAttempt {
    bool started = false;
    std::exception_ptr failure;
};

inline Task<StartAttempt> attemptStart(Task<bool> start) {
    StartAttempt attempt;
    try {
        attempt.started = co_await std::move(start);
    } catch (...) {
        attempt.failure = std::current_exception();
    }
    co_return attempt;
}

} // namespace velnor
