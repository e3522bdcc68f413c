#pragma once

#include "Support/Clock.hpp"

#include <optional>
#include <string>

namespace velnor {

// Whether an update or the automatic roll-back of a blocked version may replace the running
// application now, for a snapshot of what the user is doing. Pure; callable from any thread.
namespace QuietWindowPolicy {

// Aggregate: built with the fields in this order.
struct State {
    Date now;
    // A meeting recording runs (the controller puts its general busy answer here).
    bool isRecording = false;
    bool isDictating = false;
    bool isTranscribing = false;
    bool hasPendingUploads = false;
    bool callDetected = false;
    bool screenLocked = false;
    // Seconds since the user's last input event.
    double idleSeconds = 0;
    // The offer is mandatory.
    bool isUrgent = false;
    // The install is the automatic roll-back away from a blocked version.
    bool isRevokedRollback = false;
    // When this version was first offered here; none when not recorded.
    std::optional<Date> offeredAt;
    friend bool operator==(const State&, const State&) = default;
};

enum class Decision { wait, install };

// While the application runs: nothing may be busy; a revoked roll-back then installs at once, an
// update needs a locked screen or 600 s of idleness, and an ordinary one also a day since the offer.
Decision decide(const State& state);
// While it quits: nothing busy, and mandatory or offered a day ago; lock, idleness and the roll-back
// flag play no part.
Decision decideOnQuit(const State& state);
// Why the window is open ("revoked", "urgent", "locked", "idle"); none unless decide() installs.
std::optional<std::string> trigger(const State& state);

} // namespace QuietWindowPolicy

} // namespace velnor
