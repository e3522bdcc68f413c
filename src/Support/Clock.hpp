#pragma once

#include <chrono>

namespace velnor {

using Duration = std::chrono::nanoseconds;
// A point in calendar time (the platform's Date).
using Date = std::chrono::system_clock::time_point;
// A point on the monotonic clock; timers run on it, so moving the wall clock never reorders them.
using MonotonicTime = std::chrono::steady_clock::time_point;

// Seconds as a double, the form most settings and payloads use.
inline double toSeconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}
inline Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    virtual MonotonicTime monotonicNow() const = 0;
};

class SystemClock final : public Clock {
public:
    Date now() const override { return std::chrono::system_clock::now(); }
    MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }

    // The process-wide real clock.
    static SystemClock& instance();
};

} // namespace velnor
