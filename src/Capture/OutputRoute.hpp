#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velnor {

// The default output device and its nominal rate: what a process tap follows.
struct OutputRoute {
    std::string uid;
    double sampleRate = 0; // above 0 in a route that exists

    bool operator==(const OutputRoute&) const = default;

    // Whether a tap built for `a` needs a rebuild for `b`: one absent, another UID, or rates 0.5 Hz or
    // more apart.
    static bool differs(const std::optional<OutputRoute>& a, const std::optional<OutputRoute>& b);
};

// The current output route, and raw signals that it may have changed.
class OutputRouteProviding {
public:
    // `force`: rebuild even if the route looks the same (the audio service restarted).
    using Signal = std::function<void(bool force)>;
    using StopAction = std::function<void()>;

    virtual ~OutputRouteProviding() = default;
    virtual std::optional<OutputRoute> currentRoute() = 0;
    // Starts watching; the returned action ends it. None when nothing could be watched.
    virtual std::optional<StopAction> observe(Signal signal) = 0;
};

} // namespace velnor
