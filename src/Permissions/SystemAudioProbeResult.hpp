#pragma once

#include <string>
#include <string_view>

namespace velnor {

// The verdict on the system-audio recording permission: known, or unknown with the reason why.
struct SystemAudioProbeResult {
    enum class Kind { granted, denied, unknown };
    enum class Reason {
        timedOut,    // no answer within the time-out
        failed,      // the probe itself failed
        unsupported, // the system cannot tell
        recording,   // a recording runs, so no probe was made
    };

    Kind kind = Kind::unknown;
    Reason reason = Reason::failed; // with unknown

    static constexpr SystemAudioProbeResult granted() { return {Kind::granted, Reason::failed}; }
    static constexpr SystemAudioProbeResult denied() { return {Kind::denied, Reason::failed}; }
    static constexpr SystemAudioProbeResult unknown(Reason reason) { return {Kind::unknown, reason}; }

    // Granted or denied: a verdict worth keeping.
    constexpr bool isDefinitive() const { return kind != Kind::unknown; }

    friend constexpr bool operator==(const SystemAudioProbeResult& a, const SystemAudioProbeResult& b) {
        return a.kind == b.kind && (a.kind != Kind::unknown || a.reason == b.reason);
    }
};

// "timedOut", "failed", "unsupported", "recording".
constexpr std::string_view toString(SystemAudioProbeResult::Reason reason) {
    switch (reason) {
    case SystemAudioProbeResult::Reason::timedOut:
        return "timedOut";
    case SystemAudioProbeResult::Reason::failed:
        return "failed";
    case SystemAudioProbeResult::Reason::unsupported:
        return "unsupported";
    case SystemAudioProbeResult::Reason::recording:
        return "recording";
    }
    return "failed";
}

// "granted", "denied", "unknown(<reason>)".
inline std::string toString(const SystemAudioProbeResult& result) {
    switch (result.kind) {
    case SystemAudioProbeResult::Kind::granted:
        return "granted";
    case SystemAudioProbeResult::Kind::denied:
        return "denied";
    case SystemAudioProbeResult::Kind::unknown:
        break;
    }
    return "unknown(" + std::string(toString(result.reason)) + ")";
}

} // namespace velnor
