#pragma once

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Diagnostics/DailyCounterStore.hpp"
#include "Diagnostics/DiagnosticsReportQueue.hpp"
#include "Diagnostics/ErrorReportThrottle.hpp"
#include "Diagnostics/SessionMarker.hpp"
#include "Platform/BundleInfo.hpp"
#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class DailySummarySending;
class DiagnosticsSending;
class SystemInformation;
struct MetricKitCrash;

// The one object through which the application reports its own failures to the server: at launch it
// turns a leftover session marker into a crash report, it queues client errors (once a day per code)
// and counts daily events, merges crashes the system captured into the matching report, and drains the
// report queue and the daily tallies to the server with back-off. Main queue only; the queue, marker
// and stores it owns take their own locks. Made with std::make_shared: its timers and tasks hold it
// weakly.
class CrashReporter : public ClientErrorReporting, public std::enable_shared_from_this<CrashReporter> {
public:
    // The oldest delivery still waiting: when it was queued and how often it was tried.
    struct PendingUpload {
        Date enqueuedAt;
        std::int64_t retries = 0;
        friend bool operator==(const PendingUpload&, const PendingUpload&) = default;
    };

    using SessionRecord = SessionMarker::Session;
    using Context = std::map<std::string, std::string>;

    enum class DrainOutcome { sent, dropped, retryLater, stop };

    // What the reporter reads of its surroundings.
    struct Environment {
        // Where its timers fire and its tasks run: the main queue.
        Executor& mainQueue;
        const SystemInformation& system;
        // The running application's bundle: "version" and "build" of every report's context.
        BundleInfo bundle;
        // The server address is fixed by the build: the channel is "ostrine".
        bool isCustomServerBuild = false;
        // A test host records no audio device names.
        bool runningTests = false;
        // Starts recording audio device names for the scrubber; none: nothing is recorded.
        std::function<void()> startRecordingAudioDevices;
        // Waits for the log writer; none: VelLog::flush.
        std::function<bool(Duration)> flushLog;
        // The process identifier given to the session marker; none: this process's.
        std::function<std::int32_t()> processIdentifier;
    };

    static constexpr int crashLogLines = 500;
    static constexpr int errorLogLines = 200;
    static constexpr std::size_t maxMessageCharacters = 500;
    static constexpr std::size_t reportsPerDrain = 5;
    static constexpr std::size_t summariesPerDrain = 3;
    static constexpr std::int64_t maxAttempts = 20;
    static constexpr Duration firstDrainDelay = std::chrono::seconds(30);
    static constexpr Duration flushTimeout = std::chrono::milliseconds(500);

    // Without `counters` and `throttle`, both are made on the queue's folder in the local time zone.
    CrashReporter(Environment environment, std::unique_ptr<DiagnosticsReportQueue> queue,
                  std::unique_ptr<SessionMarker> marker, DiagnosticsSending& sender,
                  std::optional<std::filesystem::path> logFile = std::nullopt,
                  DailySummarySending* summarySender = nullptr,
                  std::unique_ptr<DailyCounterStore> counters = nullptr,
                  std::unique_ptr<ErrorReportThrottle> throttle = nullptr);
    ~CrashReporter() override;
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // Replaceable sources, read when a report is made.
    std::function<bool()> isEnabled;
    std::function<std::optional<PendingUpload>()> oldestPendingUpload;
    std::function<std::vector<std::string>()> sensitiveWords;
    std::function<Context()> extraContext;
    std::function<Date()> now;
    std::function<std::string()> appVersion;

    DiagnosticsReportQueue& queue() const { return *queue_; }
    SessionMarker& marker() const { return *marker_; }
    DailyCounterStore& counters() const { return *counters_; }
    ErrorReportThrottle& throttle() const { return *throttle_; }
    Date startedAt() const { return startedAt_; }

    // Begins this session's marker; true when a report of an unclean previous session was queued.
    virtual bool launch(const std::string& version, const std::string& build);
    // The record the previous run left, as launch found it; none after a clean end.
    const std::optional<SessionRecord>& lastLaunchPreviousSession() const { return previousSession_; }
    void enqueueCrash(const SessionRecord& session);
    void setRecording(bool recording);
    void endCleanly();

    // The base context of every report: os, model, version, build, arch, channel, then extraContext().
    Context buildContext() const;
    // Every value scrubbed, keys sorted, compact; none when it cannot be written.
    static std::optional<std::string> json(const Context& context, const std::vector<std::string>& sensitive);
    // A stored context back as a map; none unless it is a JSON object of texts.
    static std::optional<Context> decodeContext(const std::string& text);

    // A drain every `interval`, and one 30 s after the call.
    virtual void startDraining(Duration interval);
    // One drain; the number of reports sent, 0 when another runs or diagnostics are off.
    virtual Task<int> drain();
    // Empties the queue (remembered crashes included), the counters and the throttle.
    virtual void purge();
    void stop();

    // A crash the system captured: merged into the queued crash of the same process and build, else
    // queued as a crash of its own ("crash_detail" when that crash was reported already).
    void enqueueSystemCrash(const MetricKitCrash& crash);
    // Whether a stored version text belongs to the crash's version and build.
    static bool isSameBuild(const std::optional<std::string>& stored, const MetricKitCrash& crash);

    // ClientErrorReporting.
    void reportError(ClientErrorCode code, const std::string& message, const Context& context) override;
    // The same, answering whether the report was queued (false while disabled or throttled).
    bool reportErrorQueued(ClientErrorCode code, const std::string& message, const Context& context);
    void count(ClientCounter counter, int amount) override;

private:
    Task<DrainOutcome> send(DiagnosticsReportEntry entry);
    Task<int> sendSummaries();
    void checkStuckUpload();
    // The scrubbed, compressed tail of the log; none when empty or it cannot be compressed.
    std::optional<std::string> logExcerpt(int lines, const std::vector<std::string>& sensitive) const;
    // The gzip stream of a text; none when it is empty or cannot be compressed.
    static std::optional<std::string> compressed(const std::string& text);
    static Task<void> drainLater(std::weak_ptr<CrashReporter> weak, Duration delay);
    static void drainNow(const std::weak_ptr<CrashReporter>& weak);
    void armTimer(Duration interval);
    void assertOnMainQueue() const;

    Environment env_;
    std::unique_ptr<DiagnosticsReportQueue> queue_;
    std::unique_ptr<SessionMarker> marker_;
    DiagnosticsSending& sender_;
    std::optional<std::filesystem::path> logFile_;
    DailySummarySending* summarySender_;
    std::unique_ptr<DailyCounterStore> counters_;
    std::unique_ptr<ErrorReportThrottle> throttle_;
    SystemLog logger_{"com.velnor.app", "CrashReporter"};
    TimerHandle timer_;
    bool timerRunning_ = false;
    bool draining_ = false;
    Date startedAt_;
    std::optional<Date> stuckReportedFor_;
    std::optional<SessionRecord> previousSession_;
};

} // namespace velnor
