#pragma once

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Support/Clock.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// Crash and client-error reports: the session marker that tells a crashed session at the next launch,
// the report queue and its drain to the server. Until the reporting itself is built this reporter keeps
// nothing: no marker is written, no report queued or sent, and the previous session is never known.
// Main queue only.
class CrashReporter : public ClientErrorReporting {
public:
    // The oldest delivery still waiting: when it was queued and how often it was tried.
    struct PendingUpload {
        Date enqueuedAt;
        std::int64_t retries = 0;
        friend bool operator==(const PendingUpload&, const PendingUpload&) = default;
    };

    // What the marker of a session holds.
    struct SessionRecord {
        std::string version;
        std::string build;
        Date startedAt;
        std::int64_t processIdentifier = 0;
        bool recording = false;
        friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
    };

    using Context = std::map<std::string, std::string>;

    // The owner's providers, read when a report is made.
    std::function<bool()> isEnabled;
    std::function<std::optional<PendingUpload>()> oldestPendingUpload;
    std::function<std::vector<std::string>()> sensitiveWords;
    std::function<Context()> extraContext;

    ~CrashReporter() override = default;

    // Starts this session's marker; true when a report for an unclean previous session was queued.
    virtual bool launch(const std::string& version, const std::string& build);
    const std::optional<SessionRecord>& lastLaunchPreviousSession() const { return previousSession_; }
    virtual void setRecording(bool recording);
    // A crash the operating system reported (its payload as JSON text).
    virtual void enqueueSystemCrash(const std::string& payload);
    // A drain every `interval`, and one 30 s after the call.
    virtual void startDraining(Duration interval);
    // Sends due reports; the number sent.
    virtual Task<int> drain();
    // Deletes every queued report, counter and throttle.
    virtual void purge();
    virtual void stop();
    virtual void endCleanly();

    // ClientErrorReporting.
    void reportError(ClientErrorCode code, const std::string& message, const Context& context) override;

private:
    std::optional<SessionRecord> previousSession_;
};

} // namespace velnor
