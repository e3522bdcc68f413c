/*
 * One lock covers the count, the flags and the reason, so a failure and an answer arriving on
 * different threads cannot both start a report. Once one is handed out, inFlight_ blocks the next
 * until answer() is called.
 */
#include "Capture/WriteFailureTracker.hpp"

namespace velnor {

bool WriteFailureTracker::recordFailure(const std::string& reason) {
    std::lock_guard lock(lock_);
    ++consecutive_;
    lastReason_ = reason;
    if (consecutive_ < threshold_ || reported_ || inFlight_)
        return false;
    inFlight_ = true;
    return true;
}

void WriteFailureTracker::recordSuccess() {
    std::lock_guard lock(lock_);
    // Settled and pending reports stay as they are.
    consecutive_ = 0;
}

void WriteFailureTracker::answer(Answer answer) {
    std::lock_guard lock(lock_);
    if (answer != Answer::notYet)
        reported_ = true;
    inFlight_ = false;
}

std::string WriteFailureTracker::takeDueReport() {
    std::lock_guard lock(lock_);
    if (consecutive_ < threshold_ || reported_ || inFlight_)
        return {};
    inFlight_ = true;
    // An empty result means no report is due.
    return lastReason_.empty() ? std::string("?") : lastReason_;
}

int WriteFailureTracker::consecutive() const {
    std::lock_guard lock(lock_);
    return consecutive_;
}

bool WriteFailureTracker::reported() const {
    std::lock_guard lock(lock_);
    return reported_;
}

} // namespace velnor
