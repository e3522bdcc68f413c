#pragma once

#include "Permissions/SystemAudioProbeResult.hpp"
#include "Support/Clock.hpp"
#include "Support/Task.hpp"

#include <chrono>
#include <functional>
#include <utility>

namespace velnor {

// How the coordinator learns the system-audio permission before a start, replaceable for coordinators
// built for other purposes (and tests).
struct SystemAudioAccess {
    using Check = std::function<Task<SystemAudioProbeResult>()>;
    // The permission's own verdict within a time-out (the shared permission's check(timeout:)).
    using Verdict = std::function<Task<SystemAudioProbeResult>(Duration timeout)>;

    static constexpr Duration defaultTimeout = std::chrono::seconds(70);

    Check check;

    // Asks `verdict` with the default time-out of 70 s.
    static SystemAudioAccess asking(Verdict verdict) {
        return {[verdict = std::move(verdict)] { return verdict(defaultTimeout); }};
    }
};

} // namespace velnor
