#pragma once

// Ties the running recording to the call it was started for, and remembers the calls the user chose
// not to record. A plain value owned by the application and used on the main thread; not persisted.

#include "Support/Clock.hpp"

#include <map>
#include <optional>
#include <string>

namespace velnor {

class CallSessionPolicy {
public:
    // How the running recording was started.
    struct RecordingOrigin {
        enum class Kind { automatic, prompt, manual };
        Kind kind = Kind::manual;
        std::optional<std::string> callIdentity; // always set for automatic; may be none for prompt

        static RecordingOrigin autoStarted(std::string identity) {
            return {Kind::automatic, std::move(identity)};
        }
        static RecordingOrigin prompted(std::optional<std::string> identity) {
            return {Kind::prompt, std::move(identity)};
        }
        static RecordingOrigin manualStart() { return {Kind::manual, std::nullopt}; }

        friend bool operator==(const RecordingOrigin&, const RecordingOrigin&) = default;
    };

    struct SkippedCall {
        Date skippedAt;
        std::optional<Date> endedAt;

        friend bool operator==(const SkippedCall&, const SkippedCall&) = default;
    };

    enum class CallEndAction { stop, keepAndNotify, ignore };

    // A skipped call is forgotten this long after the skip, even while it goes on.
    static constexpr Duration skipLifetime = std::chrono::hours(6);
    // A skipped call that comes back within this time of its end is the same declined call.
    static constexpr Duration skipReturnWindow = std::chrono::minutes(5);

    void callStarted(const std::string& identity);
    void recordingStarted(RecordingOrigin origin) { origin_ = std::move(origin); }
    void recordingStopped() { origin_.reset(); }
    void skip(const std::string& identity, Date now);
    void callEnded(const std::optional<std::string>& identity, Date now);
    bool shouldSuppressPrompt(const std::string& identity, Date now);
    CallEndAction actionOnCallEnded(const std::optional<std::string>& endedIdentity, bool autoStopEnabled,
                                    bool isRecording) const;

    const std::optional<RecordingOrigin>& origin() const { return origin_; }
    const std::map<std::string, SkippedCall>& skipped() const { return skipped_; }

private:
    void pruneSkipped(Date now);

    std::optional<RecordingOrigin> origin_;
    std::map<std::string, SkippedCall> skipped_;
};

// When call detection may run and when the user may be interrupted.
struct CallDetectionGate {
    static bool mayStart(bool setupCompleted) { return setupCompleted; }
    static bool mayInterruptUser(bool isRecording, bool hasActiveCall, bool isDictating) {
        return !isRecording && !hasActiveCall && !isDictating;
    }
};

} // namespace velnor
