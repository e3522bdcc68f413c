#pragma once

// The running applications of the user's session, in the system's order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

struct RunningAppLike {
    std::optional<std::string> bundleIdentifier; // none for processes without a bundle
    std::int32_t processIdentifier = 0;

    friend bool operator==(const RunningAppLike&, const RunningAppLike&) = default;
};

class NSWorkspaceLike {
public:
    virtual ~NSWorkspaceLike() = default;
    // May be called from any thread.
    virtual std::vector<RunningAppLike> runningApps() const = 0;
};

} // namespace velnor
