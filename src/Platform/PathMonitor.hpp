#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;

// Whether the network can be used (the platform's NWPath.Status).
enum class PathStatus {
    satisfied,
    unsatisfied,
    // Usable once a connection is brought up on demand (a VPN on demand); not usable yet.
    requiresConnection,
};

inline std::string_view toString(PathStatus status) {
    switch (status) {
    case PathStatus::satisfied:
        return "satisfied";
    case PathStatus::unsatisfied:
        return "unsatisfied";
    case PathStatus::requiresConnection:
        return "requiresConnection";
    }
    return "unsatisfied";
}

// One state of the machine's network, as a path update reports it.
struct NetworkPath {
    PathStatus status = PathStatus::unsatisfied;
    // Names of the interfaces the path may use ("en0", "utun4"), in the monitor's order of preference.
    std::vector<std::string> availableInterfaces;

    bool operator==(const NetworkPath&) const = default;
};

// Watches the network path (the platform's NWPathMonitor). Once started, it reports the current path
// and then every change of it, each update on the queue given to start().
class PathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;

    virtual ~PathMonitor() = default;

    // Installs `handler` and begins delivering updates to it on `queue`, which must outlive the
    // monitor. The first update is the path as it is now. Only the first call counts; a monitor that
    // was cancelled never starts again.
    virtual void start(Executor& queue, UpdateHandler handler) = 0;

    // Stops the updates for good. Updates already queued are dropped. Destroying a monitor cancels it.
    virtual void cancel() = 0;
};

} // namespace velnor
