/*
 * Reads the monotonic clock as a single nanosecond count and turns seconds into the same ticks, so
 * 1.5 seconds become 1,500,000,000.
 */
#include "Platform/Audio/HostClock.hpp"

#include <cmath>
#include <ctime>

namespace velnor {

std::uint64_t HostClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

std::uint64_t HostClock::fromSeconds(double seconds) noexcept {
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    if (seconds >= 1.8e10) // beyond 2^64 ns
        return UINT64_MAX;
    return std::uint64_t(std::llround(seconds * 1e9));
}

} // namespace velnor
