#pragma once

#include <cstdint>

namespace velnor {

// The machine's host time: monotonic nanoseconds (CLOCK_MONOTONIC, the clock std::chrono::steady_clock
// uses here), the time base of every audio time stamp and of the recording timeline. Audio sources
// convert their own stamps to it before handing buffers on.
struct HostClock {
    // Host time now, in ticks (nanoseconds).
    static std::uint64_t now() noexcept;
    // Host seconds now.
    static double nowSeconds() noexcept { return toSeconds(now()); }

    static double toSeconds(std::uint64_t hostTime) noexcept { return double(hostTime) / 1e9; }
    // Ticks for `seconds`; negative or non-finite seconds give 0.
    static std::uint64_t fromSeconds(double seconds) noexcept;
};

} // namespace velnor
