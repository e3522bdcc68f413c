#pragma once

// The user's login session: whether its screen is locked, and how long the user has been idle.

#include "Support/Published.hpp"

#include <functional>
#include <optional>

namespace velnor {

class SessionState {
public:
    virtual ~SessionState() = default;

    // False when it cannot be told.
    virtual bool isScreenLocked() const = 0;
    // Seconds since the user last used the machine; 0 while active, none when it cannot be told.
    virtual std::optional<double> idleSeconds() const = 0;

    // Called on the main executor with the new state each time the screen is locked or unlocked.
    virtual Subscription observeScreenLock(std::function<void(bool locked)> handler) = 0;
};

} // namespace velnor
