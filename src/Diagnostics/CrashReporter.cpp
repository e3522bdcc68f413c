/*
 * Turns unclean shutdowns and client errors into scrubbed reports on a queue, and keeps daily
 * counters. At launch the session marker tells whether the previous run ended properly; if it
 * didn't, a crash report is built from that session. Client errors are counted, throttled, given a
 * log excerpt and context, and queued, after which a drain is posted to the main queue. Launch,
 * error reports and counting must run on that main queue. The hooks set in the constructor are
 * defaults that supply time, version, extra context and words to scrub.
 */
#include "Diagnostics/CrashReporter.hpp"

#include "Diagnostics/DailyCounterStore.hpp"
#include "Diagnostics/DiagnosticsReportQueue.hpp"
#include "Diagnostics/ErrorReportThrottle.hpp"
#include "Platform/SystemInformation.hpp"
#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Log/LogTail.hpp"
#include "Services/Log/SeenAudioDeviceNames.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Support/Gzip.hpp"
#include "Support/Text.hpp"

#include <cassert>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace velnor {

namespace {

// Version 1.4 with build 210 gives "1.4 (210)".
std::string crashedVersionText(const SessionMarker::Session& session) {
    return session.version + " (" + session.build + ")";
}

} // namespace

CrashReporter::CrashReporter(Environment environment, std::unique_ptr<DiagnosticsReportQueue> queue,
                             std::unique_ptr<SessionMarker> marker, DiagnosticsSending& sender,
                             std::optional<std::filesystem::path> logFile, DailySummarySending* summarySender,
                             std::unique_ptr<DailyCounterStore> counters,
                             std::unique_ptr<ErrorReportThrottle> throttle)
    : env_(std::move(environment))
    , queue_(std::move(queue))
    , marker_(std::move(marker))
    , sender_(sender)
    , logFile_(std::move(logFile))
    , summarySender_(summarySender)
    , counters_(std::move(counters))
    , throttle_(std::move(throttle)) {
    // The fallback stores live in the report queue's directory, so the queue must not be null
    // here.
    if (!counters_)
        counters_ = std::make_unique<DailyCounterStore>(queue_->directory(), TimeZone::current());
    if (!throttle_)
        throttle_ = std::make_unique<ErrorReportThrottle>(queue_->directory());
    isEnabled = [] { return true; };
    oldestPendingUpload = [] { return std::optional<PendingUpload>(); };
    extraContext = [] { return Context(); };
    // The seen device names are looked up at each call, not at construction, so names learned
    // later are scrubbed too. Without that instance the list is empty, but scrubbing still runs.
    sensitiveWords = [] {
        SeenAudioDeviceNames* seen = SharedInstance<SeenAudioDeviceNames>::find();
        return seen ? DiagnosticsScrubber::defaultSensitiveWords(std::nullopt, *seen)
                    : std::vector<std::string>();
    };
    Clock& clock = env_.mainQueue.clock();
    now = [&clock] { return clock.now(); };
    appVersion = [bundle = env_.bundle] { return ServerClient::appVersionHeader(bundle); };
    startedAt_ = clock.now();
}

CrashReporter::~CrashReporter() {
    timer_.cancel();
}

void CrashReporter::assertOnMainQueue() const {
    // Checked only in builds with assertions on; with NDEBUG the call does nothing.
    assert(env_.mainQueue.isCurrent() && "CrashReporter is used on the main queue only");
}

// --- Launch and crash reports ---

bool CrashReporter::launch(const std::string& version, const std::string& build) {
    assertOnMainQueue();
    const Date launchedAt = now();
    const std::int32_t pid =
        env_.processIdentifier ? env_.processIdentifier() : static_cast<std::int32_t>(::getpid());
    // Runs before the enabled check, so this session is marked even while reporting is off.
    previousSession_ = marker_->begin(version, build, launchedAt, pid);
    if (previousSession_)
        VelLog::warn(VelLog::Category::system, "previousSessionUnclean",
                     {{"version", previousSession_->version},
                      {"build", previousSession_->build},
                      {"recording", previousSession_->recording ? "true" : "false"}});
    // With reporting off, an unclean previous session is logged but not queued, and the result is
    // false.
    if (!isEnabled()) {
        purge();
        return false;
    }
    if (!env_.runningTests && env_.startRecordingAudioDevices)
        env_.startRecordingAudioDevices();
    if (!previousSession_)
        return false;
    enqueueCrash(*previousSession_);
    return true;
}

std::optional<std::string> CrashReporter::logExcerpt(int lines,
                                                     const std::vector<std::string>& sensitive) const {
    if (!logFile_)
        return std::nullopt;
    std::string joined;
    for (const std::string& line : LogTail::lastLines(lines, *logFile_, true)) {
        if (!joined.empty())
            joined += '\n';
        joined += line;
    }
    // Scrubbing has to come before compression, since the words can't be found in compressed
    // bytes.
    return compressed(DiagnosticsScrubber::scrub(joined, sensitive));
}

std::optional<std::string> CrashReporter::compressed(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    try {
        return Gzip::compress(text);
    } catch (const std::exception&) {
        // A failed compression costs only the excerpt; the report itself still goes to the queue.
        return std::nullopt;
    }
}

void CrashReporter::enqueueCrash(const SessionRecord& session) {
    const std::vector<std::string> sensitive = sensitiveWords();
    const std::optional<std::string> log = logExcerpt(crashLogLines, sensitive);
    const std::string crashedVersion = crashedVersionText(session);
    // The base context describes the version running now, which may be newer than the one that
    // crashed, so the crashed version gets its own key. The keys below are set last and win over
    // equal ones from the extra context.
    Context context = buildContext();
    context["crashedVersion"] = crashedVersion;
    context["wasRecording"] = session.recording ? "true" : "false";
    // The moment of the crash isn't known, so this counts up to the present launch: a session
    // started at 10:00:00 and found at 10:05:30 gives 330. If the clock was set back in between,
    // the negative difference becomes 0.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now() - session.startedAt).count();
    context["sessionSeconds"] = std::to_string(std::max<std::int64_t>(0, seconds));
    context["detectedBy"] = "sessionMarker";
    const std::string message = session.recording ? "unclean shutdown during recording" : "unclean shutdown";
    queue_->enqueue("crash", "app_crash", message, json(context, sensitive), log, crashedVersion, session.pid,
                    now());
    queue_->rememberReportedCrash(session.pid, crashedVersion, now());
}

void CrashReporter::setRecording(bool recording) {
    // Keeping this in the marker lets the next launch tell whether an unclean shutdown cut off a
    // recording.
    marker_->setRecording(recording);
}

void CrashReporter::endCleanly() {
    // Without this call before exit, the next launch takes the session for a crash.
    marker_->endCleanly();
}

CrashReporter::Context CrashReporter::buildContext() const {
    Context context;
    context["os"] = env_.system.operatingSystemVersion();
    context["model"] = env_.system.hardwareModel().value_or("?");
    context["version"] = env_.bundle.string(InfoKey::shortVersion).value_or("?");
    context["build"] = env_.bundle.string(InfoKey::bundleVersion).value_or("?");
    context["arch"] = std::string(SystemInformation::architecture());
    context["channel"] = env_.isCustomServerBuild ? "ostrine" : "production";
    // Applied last, so an extra entry replaces a built-in one with the same key.
    for (const auto& [key, value] : extraContext())
        context[key] = value;
    return context;
}

std::optional<std::string> CrashReporter::json(const Context& context,
                                               const std::vector<std::string>& sensitive) {
    nlohmann::json object = nlohmann::json::object();
    // Only values are scrubbed; keys go out as they are, so they must not carry user data.
    for (const auto& [key, value] : context)
        object[key] = DiagnosticsScrubber::scrub(value, sensitive);
    try {
        // Dumping throws on text that isn't valid UTF-8; the report is then queued without a
        // context.
        return object.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<CrashReporter::Context> CrashReporter::decodeContext(const std::string& text) {
    // Exceptions are switched off, so malformed text yields a discarded value, which isn't an
    // object and fails the next check.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    Context context;
    for (const auto& [key, value] : object.items()) {
        // All or nothing: one value that isn't a string rejects the whole context.
        if (!value.is_string())
            return std::nullopt;
        context[key] = value.get<std::string>();
    }
    return context;
}

// --- Client errors and counters ---

void CrashReporter::reportError(ClientErrorCode code, const std::string& message,
                                const Context& callerContext) {
    reportErrorQueued(code, message, callerContext);
}

bool CrashReporter::reportErrorQueued(ClientErrorCode code, const std::string& message,
                                      const Context& callerContext) {
    assertOnMainQueue();
    if (!isEnabled())
        return false;
    const std::string version = appVersion();
    // Counted before the throttle, so the daily counter includes errors whose report is held back.
    counters_->increment(counterName(code), 1, now(), version);
    if (!throttle_->admit(std::string(toString(code)), now()))
        return false;
    // The excerpt is read from the log file, so pending lines are written out first; otherwise
    // those nearest the error could be missing. This comes after the throttle, so a rejected error
    // doesn't pay for it.
    if (env_.flushLog)
        env_.flushLog(flushTimeout);
    else
        VelLog::flush(flushTimeout);
    const std::vector<std::string> sensitive = sensitiveWords();
    const std::optional<std::string> log = logExcerpt(errorLogLines, sensitive);

    Context context = buildContext();
    // The caller's entries replace built-in and extra ones with the same key.
    for (const auto& [key, value] : callerContext)
        context[key] = value;

    // Picks the first line that isn't empty: a message of two line feeds, "Disk full", a line feed
    // and "details" gives "Disk full". An empty message passes through as empty and is replaced by
    // the code's text below.
    std::string firstLine = message;
    for (std::size_t start = 0; start <= message.size();) {
        std::size_t end = message.find('\n', start);
        if (end == std::string::npos)
            end = message.size();
        if (end > start) {
            firstLine = message.substr(start, end - start);
            break;
        }
        start = end + 1;
    }
    std::string text =
        DiagnosticsScrubber::scrub(text::graphemePrefix(firstLine, maxMessageCharacters), sensitive);
    if (text.empty())
        text = std::string(toString(code));

    queue_->enqueue("error", std::string(toString(code)), text, json(context, sensitive), log, version,
                    std::nullopt, now());
    VelLog::info(VelLog::Category::system, "diagnosticsErrorQueued", {{"code", std::string(toString(code))}});
    // Posted rather than called, so the reporter's caller doesn't wait for the drain. The weak
    // pointer keeps a pending drain from extending the reporter's life; it is empty unless a
    // shared pointer owns this object.
    env_.mainQueue.post([weak = weak_from_this()] { drainNow(weak); });
    return true;
}

void CrashReporter::count(ClientCounter counter, int amount) {
    assertOnMainQueue();
    if (!isEnabled())
        return;
    // The throttle plays no part here; while reporting is enabled, each call reaches the store.
    counters_->increment(std::string(counterName(counter)), amount, now(), appVersion());
}

} // namespace velnor
