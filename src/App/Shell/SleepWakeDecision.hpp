#pragma once

#include <optional>
#include <string>

namespace velnor {

// What the application does 5 s after a wake that followed a stop for sleep.
struct SleepWakeDecision {
    enum class Kind {
        // A call is active but a recording may not start now; `reason` says why.
        blocked,
        // A recording already runs or is starting.
        nothing,
        // No call any more: the user is only told that the recording was stopped.
        inform,
        // A call is active and automatic recording is off: the user is offered a new recording.
        offerRecord,
        // A call is active and automatic recording is on: a new recording starts.
        resumeRecording,
    };

    Kind kind = Kind::nothing;
    std::string reason; // only for `blocked`

    static SleepWakeDecision decide(bool callActive, bool autoRecordEnabled, bool alreadyRecording,
                                    const std::optional<std::string>& blockedReason);

    // The log form: the case name; for `blocked` followed by the quoted reason in parentheses.
    std::string description() const;

    bool operator==(const SleepWakeDecision&) const = default;
};

} // namespace velnor
