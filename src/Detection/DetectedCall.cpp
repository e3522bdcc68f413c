/*
 * Turns a detected call into the text used to compare it and the text used to log it, and names
 * the ways a call is seen.
 */
#include "Detection/DetectedCall.hpp"

namespace velnor {

std::string_view toString(CallSource source) {
    switch (source) {
    case CallSource::window:
        return "window";
    case CallSource::tab:
        return "tab";
    case CallSource::microphone:
        return "microphone";
    }
    return "";
}

namespace {
// An empty key counts as none, so both give the same identity, without a trailing "#".
bool hasKey(const DetectedCall& call) {
    return call.meetingKey.has_value() && !call.meetingKey->empty();
}
} // namespace

std::string DetectedCall::identity() const {
    return hasKey(*this) ? bundleID + "#" + *meetingKey : bundleID;
}

std::string DetectedCall::logDescription() const {
    return bundleID + (hasKey(*this) ? " hasKey=1" : " hasKey=0");
}

} // namespace velnor
