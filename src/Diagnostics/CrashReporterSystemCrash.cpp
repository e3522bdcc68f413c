// Crashes the system captured, merged into the report the session marker queued for the same process.

#include "Diagnostics/CrashReporter.hpp"
#include "Diagnostics/DiagnosticsReportQueue.hpp"
#include "Diagnostics/MetricKitCrash.hpp"
#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Gzip.hpp"
#include "Support/Text.hpp"

namespace velnor {

namespace {

constexpr std::string_view kCallStackHeading = "--- MetricKit call stack ---";

// The stored excerpt as text; none when absent or not a gzip stream we can read.
std::optional<std::string> storedExcerpt(const std::optional<std::string>& data) {
    // An unreadable excerpt is treated like a missing one, so a damaged log cannot keep the call
    // stack from being merged.
    if (!data)
        return std::nullopt;
    try {
        return text::sanitizeUtf8(Gzip::decompress(*data));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// Missing information counts as a match: a report without a version, or a crash with neither
// version nor build, is accepted on the process identifier its callers have already compared.
bool CrashReporter::isSameBuild(const std::optional<std::string>& stored, const MetricKitCrash& crash) {
    if (!stored)
        return true;
    if (!crash.appVersion && !crash.build)
        return true;
    const std::optional<std::string> header = crash.versionHeader();
    if (header && *header == *stored)
        return true;
    std::optional<std::string> versionPart;
    std::optional<std::string> buildPart;
    // Splits a text such as "2.4 (118)" at the first blank into "2.4" and, with the brackets
    // stripped, "118". Without a blank the whole text is the version and the build stays unknown.
    const auto blank = stored->find(' ');
    const std::string first = stored->substr(0, blank);
    if (!first.empty())
        versionPart = first;
    if (blank != std::string::npos) {
        std::string rest = stored->substr(blank + 1);
        while (!rest.empty() && (rest.front() == '(' || rest.front() == ')'))
            rest.erase(rest.begin());
        while (!rest.empty() && (rest.back() == '(' || rest.back() == ')'))
            rest.pop_back();
        if (!rest.empty())
            buildPart = rest;
    }
    if (crash.appVersion && versionPart == crash.appVersion)
        return true;
    // Reached when the version did not match or is unknown; an equal build is then enough.
    if (crash.build)
        return buildPart == crash.build;
    return false;
}

void CrashReporter::enqueueSystemCrash(const MetricKitCrash& crash) {
    assertOnMainQueue();
    if (!isEnabled())
        return;
    // Summary and call stack are scrubbed once here, before either path below stores them.
    const std::vector<std::string> sensitive = sensitiveWords();
    const std::string summary = DiagnosticsScrubber::scrub(crash.summary, sensitive);
    std::optional<std::string> callStack;
    if (crash.callStack)
        callStack = DiagnosticsScrubber::scrub(text::sanitizeUtf8(*crash.callStack), sensitive);
    const std::optional<std::string> header = crash.versionHeader();

    // Without a process identifier no queued report can be matched, so the crash goes straight to
    // a report of its own.
    if (crash.pid) {
        for (const DiagnosticsReportEntry& entry : queue_->entries()) {
            if (entry.kind != "crash" || entry.crashedPid != crash.pid ||
                !isSameBuild(entry.appVersion, crash))
                continue;
            // The stored context is preferred because it was written for the crashed session; the
            // current one only stands in when it is absent or unreadable.
            Context context;
            if (auto stored = entry.context ? decodeContext(*entry.context) : std::nullopt)
                context = std::move(*stored);
            else
                context = buildContext();
            context["detectedBy"] = "sessionMarker+metricKit";
            // The new log replaces the stored one, so the old excerpt is unpacked and the call
            // stack is added below it under the heading. Without an excerpt the log starts with
            // the heading.
            std::string log = storedExcerpt(queue_->logData(entry)).value_or("");
            if (callStack) {
                if (!log.empty())
                    log += '\n';
                log += std::string(kCallStackHeading) + "\n" + *callStack;
            }
            if (queue_->amend(entry.id, summary, json(context, sensitive), compressed(log))) {
                VelLog::info(VelLog::Category::system, "metricKitCrashMerged");
                return;
            }
            // Only the first match is tried. If it cannot be amended, the crash is queued
            // separately below rather than lost.
            break;
        }
    }

    // No matching report is left to amend, but one may have been sent already; the queue is asked
    // by process identifier, with the same build test as above.
    const bool reported =
        crash.pid &&
        queue_->wasReported(*crash.pid, now(), [&crash](const std::optional<std::string>& version) {
            return isSameBuild(version, crash);
        });
    Context context = buildContext();
    context["detectedBy"] = "metricKit";
    // The context's own version is that of the running application, which may have been updated
    // since the crash, so the crashed version gets its own key.
    if (header)
        context["crashedVersion"] = *header;
    queue_->enqueue(reported ? "crash_detail" : "crash", "app_crash", summary, json(context, sensitive),
                    callStack ? compressed(*callStack) : std::nullopt, header, crash.pid, now());
}

} // namespace velnor
