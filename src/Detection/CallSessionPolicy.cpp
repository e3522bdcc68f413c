/*
 * Decides whether a detected call may prompt the user and what its end does to the running
 * recording. Two pieces of state drive this: the origin of the recording, and a map of declined
 * calls keyed by identity. Time comes in through `now`, and stale entries go when a call is
 * skipped or a prompt is considered, so no timer is needed.
 */
#include "Detection/CallSessionPolicy.hpp"

namespace velnor {

void CallSessionPolicy::callStarted(const std::string& identity) {
    // A recording started for a call follows that call when its identity changes.
    if (origin_ && origin_->kind != RecordingOrigin::Kind::manual) {
        origin_->callIdentity = identity;
    }
}

void CallSessionPolicy::pruneSkipped(Date now) {
    std::erase_if(skipped_,
                  [&](const auto& entry) { return !(now - entry.second.skippedAt < skipLifetime); });
}

void CallSessionPolicy::skip(const std::string& identity, Date now) {
    pruneSkipped(now);
    // Skipping the same identity again restarts the six hours and clears any recorded end.
    skipped_[identity] = SkippedCall{now, std::nullopt};
}

void CallSessionPolicy::callEnded(const std::optional<std::string>& identity, Date now) {
    if (!identity) {
        return;
    }
    if (const auto entry = skipped_.find(*identity); entry != skipped_.end()) {
        entry->second.endedAt = now;
    }
}

bool CallSessionPolicy::shouldSuppressPrompt(const std::string& identity, Date now) {
    pruneSkipped(now);
    const auto entry = skipped_.find(identity);
    if (entry == skipped_.end()) {
        return false;
    }
    // Without a recorded end the call counts as still going on. With one, a return after 4 minutes
    // stays suppressed, while at exactly 5 the entry is dropped.
    if (!entry->second.endedAt || now - *entry->second.endedAt < skipReturnWindow) {
        return true;
    }
    skipped_.erase(entry);
    return false;
}

CallSessionPolicy::CallEndAction
CallSessionPolicy::actionOnCallEnded(const std::optional<std::string>& endedIdentity, bool autoStopEnabled,
                                     bool isRecording) const {
    if (!autoStopEnabled || !isRecording) {
        return CallEndAction::ignore;
    }
    if (!origin_ || origin_->kind == RecordingOrigin::Kind::manual) {
        return CallEndAction::keepAndNotify; // never stop what the user started, nor what we cannot place
    }
    // If either identity is unknown, the end is taken to be that of the recorded call.
    if (origin_->callIdentity && endedIdentity && *endedIdentity != *origin_->callIdentity) {
        return CallEndAction::ignore; // some other call ended
    }
    return CallEndAction::stop;
}

} // namespace velnor
