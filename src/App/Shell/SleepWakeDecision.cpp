/*
 * Maps the state found after a wake to one action, and gives that action a text form for the log.
 * The decision is a pure function of its four arguments.
 */
#include "App/Shell/SleepWakeDecision.hpp"

namespace velnor {

SleepWakeDecision SleepWakeDecision::decide(bool callActive, bool autoRecordEnabled, bool alreadyRecording,
                                            const std::optional<std::string>& blockedReason) {
    // The order of the checks sets the priority: a running recording gives nothing even when no
    // call is active.
    if (alreadyRecording)
        return {Kind::nothing, {}};
    if (!callActive)
        return {Kind::inform, {}};
    // Tested before the automatic setting, so a block wins over a resume. Presence counts, not
    // content: an empty reason still blocks.
    if (blockedReason)
        return {Kind::blocked, *blockedReason};
    if (autoRecordEnabled)
        return {Kind::resumeRecording, {}};
    return {Kind::offerRecord, {}};
}

std::string SleepWakeDecision::description() const {
    switch (kind) {
    case Kind::blocked: {
        // Quoted as a string literal, with quotes, backslashes and line breaks escaped.
        std::string text = "blocked(\"";
        // Escaping keeps the result on one line: a, quote, line break becomes a\"\n.
        for (char c : reason) {
            switch (c) {
            case '"':
            case '\\':
                text += '\\';
                text += c;
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                text += c;
            }
        }
        return text + "\")";
    }
    case Kind::nothing:
        return "nothing";
    case Kind::inform:
        return "inform";
    case Kind::offerRecord:
        return "offerRecord";
    case Kind::resumeRecording:
        return "resumeRecording";
    }
    return "nothing";
}

} // namespace velnor
