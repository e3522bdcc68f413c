/*
 * Answers from one snapshot whether to install now or wait, using shared checks for busyness,
 * quiet and the age of the offer. Without an offer time each decision is to wait, even for a
 * revoked roll-back.
 */
#include "Updates/QuietWindowPolicy.hpp"

#include <chrono>

namespace velnor::QuietWindowPolicy {

namespace {

constexpr double quietIdleSeconds = 600;
constexpr auto offerWait = std::chrono::seconds(86'400);

bool hardConditionsHold(const State& s) {
    return !s.isRecording && !s.isDictating && !s.isTranscribing && !s.hasPendingUploads && !s.callDetected;
}

bool quietWindowHolds(const State& s) {
    // Exactly 600 s of idleness is enough.
    return s.screenLocked || s.idleSeconds >= quietIdleSeconds;
}

// A moment after `now` (the clock set back) gives a negative wait, so an ordinary update waits.
bool offeredLongAgo(const State& s) {
    // Dereferences the offer time, so callers test it first.
    return s.now - *s.offeredAt >= offerWait;
}

} // namespace

Decision decide(const State& state) {
    if (!state.offeredAt || !hardConditionsHold(state))
        return Decision::wait;
    if (state.isRevokedRollback)
        return Decision::install;
    if (!quietWindowHolds(state))
        return Decision::wait;
    if (state.isUrgent || offeredLongAgo(state))
        return Decision::install;
    return Decision::wait;
}

Decision decideOnQuit(const State& state) {
    if (!state.offeredAt || !hardConditionsHold(state))
        return Decision::wait;
    if (state.isUrgent || offeredLongAgo(state))
        return Decision::install;
    return Decision::wait;
}

// The first match names the reason: a mandatory update on a locked screen gives "urgent". "idle"
// needs no test, since decide() has already required a lock or idleness.
std::optional<std::string> trigger(const State& state) {
    if (decide(state) != Decision::install)
        return std::nullopt;
    if (state.isRevokedRollback)
        return "revoked";
    if (state.isUrgent)
        return "urgent";
    if (state.screenLocked)
        return "locked";
    return "idle";
}

} // namespace velnor::QuietWindowPolicy
