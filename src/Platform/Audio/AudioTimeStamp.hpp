#pragma once

#include <cstdint>

namespace velnor {

// The time stamp an audio source attaches to a buffer: the sample time and the host time (on
// HostClock) of the buffer's first frame, each valid only when its flag is set.
struct AudioTimeStamp {
    static constexpr std::uint32_t kSampleTimeValid = 0x1;
    static constexpr std::uint32_t kHostTimeValid = 0x2;

    double sampleTime = 0;
    std::uint64_t hostTime = 0;
    std::uint32_t flags = 0;

    bool hasHostTime() const { return (flags & kHostTimeValid) != 0; }
    bool hasSampleTime() const { return (flags & kSampleTimeValid) != 0; }

    static AudioTimeStamp atHostTime(std::uint64_t hostTime) { return {0, hostTime, kHostTimeValid}; }

    bool operator==(const AudioTimeStamp&) const = default;
};

} // namespace velnor
