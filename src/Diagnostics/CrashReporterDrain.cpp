// The drain: due reports to the server one at a time, each answer deciding the report's fate, then the
// finished days of the counters.

#include "Diagnostics/CrashReporter.hpp"
#include "Diagnostics/DailyCounterStore.hpp"
#include "Diagnostics/DiagnosticsReportQueue.hpp"
#include "Diagnostics/ErrorReportThrottle.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Server/DiagnosticsSending.hpp"
#include "Services/Server/ServerError.hpp"
#include "Services/Server/ServerPayloads.hpp"
#include "Support/Async.hpp"

#include <algorithm>
#include <cmath>

namespace velnor {

namespace {

// A 429 asking for 5 s still holds the report back for 60 s, and one without a Retry-After holds
// it for the default hour.
constexpr double kMinRateLimitSeconds = 60;
constexpr double kDefaultRetryAfterSeconds = 3600;
// A Retry-After beyond the queue's own horizon means nothing more: the report expires first.
constexpr double kMaxRetryAfterSeconds = 1'209'600;
constexpr double kMaxBackoffSeconds = 21'600;
// The waiting upload must be older than this, and the reporter must have run for at least the
// uptime below, before it counts as stuck.
constexpr std::int64_t kStuckAgeSeconds = 3600;
constexpr std::int64_t kStuckUptimeSeconds = 1800;

// How the drain reads one failed send.
struct Failure {
    // In send(), rateLimited and stop end the run of reports, dropped deletes the report, and
    // other uses up one of its attempts.
    enum class Kind { rateLimited, stop, dropped, other } kind = Kind::other;
    std::optional<double> retryAfter;
    int status = 0;
};

// Rethrows the stored exception to sort it by type, so send() and sendSummaries() share one
// reading of failures. Whatever is not recognised, a lost connection for instance, becomes other
// with status 0 and is tried again.
Failure classify(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DiagnosticsRateLimited& limited) {
        return {Failure::Kind::rateLimited, limited.retryAfter(), 429};
    } catch (const ServerError& server) {
        switch (server.kind()) {
        case ServerError::Kind::unauthorized:
        case ServerError::Kind::notAuthenticated:
            return {Failure::Kind::stop, std::nullopt, 0};
        case ServerError::Kind::validationFailed:
            return {Failure::Kind::dropped, std::nullopt, 422};
        case ServerError::Kind::httpError:
            // These answers delete a report at once instead of repeating it. Another status, such
            // as 500, falls through to other and is retried.
            if (server.status() == 400 || server.status() == 404 || server.status() == 413)
                return {Failure::Kind::dropped, std::nullopt, server.status()};
            return {Failure::Kind::other, std::nullopt, server.status()};
        default:
            return {};
        }
    } catch (...) {
        return {};
    }
}

// The wait a 429 asks for, within 0 to 14 days, and never below a minute.
double rateLimitDelay(std::optional<double> retryAfter) {
    double asked = retryAfter.value_or(kDefaultRetryAfterSeconds);
    // std::clamp gives no usable result for NaN, so values that are not finite are replaced first:
    // NaN becomes the default hour, infinity the 14-day limit.
    if (!std::isfinite(asked))
        asked = std::isnan(asked) ? kDefaultRetryAfterSeconds : kMaxRetryAfterSeconds;
    asked = std::clamp(asked, 0.0, kMaxRetryAfterSeconds);
    return std::max(kMinRateLimitSeconds, asked);
}

// 60 s after the first failure, doubling, at most six hours.
double backoffSeconds(std::int64_t attempts) {
    // The cap is reached well before this: attempt 1 waits 60 s, attempt 3 waits 240 s, attempt 9
    // waits 15,360 s, and attempt 10 would give 30,720 s and is cut to 21,600 s. The early return
    // keeps the power small for large counts.
    if (attempts >= 16)
        return kMaxBackoffSeconds;
    return std::min(kMaxBackoffSeconds, 60.0 * std::pow(2.0, static_cast<double>(attempts - 1)));
}

// A report that was never put off has no notBefore and is due at once; one whose time is exactly
// now is due too.
bool isDue(const DiagnosticsReportEntry& entry, Date now) {
    return !entry.notBefore || *entry.notBefore <= now;
}

} // namespace

void CrashReporter::startDraining(Duration interval) {
    assertOnMainQueue();
    // Cancelling first keeps a second call from leaving two timers running, each re-arming itself.
    timer_.cancel();
    timerRunning_ = true;
    armTimer(interval);
    spawn(env_.mainQueue, drainLater(weak_from_this(), firstDrainDelay));
}

void CrashReporter::armTimer(Duration interval) {
    // The callback holds the reporter weakly, so a pending timer does not keep it alive. The
    // handle is replaced on every round, which lets stop() cancel the latest one.
    timer_ = env_.mainQueue.postAfter(interval, [weak = weak_from_this(), interval] {
        auto self = weak.lock();
        if (!self || !self->timerRunning_)
            return;
        // Re-arming comes before the drain, so the interval runs from one firing to the next
        // however long sending takes. A firing during a running drain is harmless, as drain() then
        // returns 0.
        self->armTimer(interval);
        drainNow(weak);
    });
}

void CrashReporter::stop() {
    // The flag covers a callback that still runs after the cancel: it sees false and neither
    // re-arms nor drains.
    timerRunning_ = false;
    timer_.cancel();
    timer_ = {};
}

Task<void> CrashReporter::drainLater(std::weak_ptr<CrashReporter> weak, Duration delay) {
    try {
        co_await sleepFor(delay);
    } catch (const CancellationError&) {
        // A cancelled wait still drains.
    }
    // The strong reference is taken only after the wait, so the reporter can be destroyed during
    // the delay; from here it lives until the drain is over.
    if (auto self = weak.lock())
        co_await self->drain();
}

void CrashReporter::drainNow(const std::weak_ptr<CrashReporter>& weak) {
    auto self = weak.lock();
    if (!self)
        return;
    Executor& main = self->env_.mainQueue;
    // The lambda captures nothing and takes the pointer as a parameter, because a coroutine keeps
    // its parameters but not the closure it was started from.
    spawn(main, [](std::shared_ptr<CrashReporter> reporter) -> Task<void> {
        co_await reporter->drain();
    }(std::move(self)));
}

void CrashReporter::purge() {
    queue_->removeAll();
    counters_->removeAll();
    throttle_->reset();
}

Task<int> CrashReporter::drain() {
    assertOnMainQueue();
    // The flag needs no lock, since it is read and set on the main queue before the first
    // suspension. It keeps two drains from sending the same report twice.
    if (draining_ || !isEnabled())
        co_return 0;
    // Kept alive until the drain ends, whoever started it.
    const std::shared_ptr<CrashReporter> keep = weak_from_this().lock();
    draining_ = true;
    int sent = 0;
    try {
        // Runs before the due list is built, so a stuck-upload report queued here can go out in
        // this same drain.
        checkStuckUpload();
        queue_->removeExpired(now());
        // The list is a copy of at most five due reports, because the queue may change while a
        // send is suspended. Reports still waiting for their notBefore do not use up a place.
        std::vector<DiagnosticsReportEntry> due;
        for (const auto& entry : queue_->entries()) {
            if (due.size() == reportsPerDrain)
                break;
            if (isDue(entry, now()))
                due.push_back(entry);
        }
        for (const auto& entry : due) {
            // Diagnostics can be switched off while the previous send was suspended, so the switch
            // is read again before each report.
            if (!isEnabled())
                break;
            // A report that has left the queue since the copy was made, as after purge(), must not
            // be sent; its absence ends the run of reports.
            const auto current = queue_->entries();
            if (std::none_of(current.begin(), current.end(), [&](const auto& e) { return e.id == entry.id; }))
                break;
            const DrainOutcome outcome = co_await send(entry);
            if (outcome == DrainOutcome::sent)
                ++sent;
            if (outcome == DrainOutcome::stop)
                break;
        }
        // Summaries are tried even when the reports ended early; sendSummaries() checks for itself
        // whether diagnostics are still on.
        co_await sendSummaries();
    } catch (...) {
        // Without this reset a thrown error, cancellation included, would leave the flag set and
        // every later drain would return 0.
        draining_ = false;
        throw;
    }
    draining_ = false;
    co_return sent;
}

// Works on its own copy of the entry: changes to attempts and notBefore count only once
// queue_->update() writes them back.
Task<CrashReporter::DrainOutcome> CrashReporter::send(DiagnosticsReportEntry entry) {
    std::optional<std::vector<std::uint8_t>> log;
    if (const auto bytes = queue_->logData(entry))
        log = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    std::exception_ptr failure;
    try {
        const DiagnosticsResponse response = co_await sender_.sendDiagnostics(
            entry.kind, entry.event, entry.message, entry.context, std::move(log), entry.appVersion);
        queue_->remove(entry.id);
        VelLog::info(VelLog::Category::server, "diagnosticsSent",
                     {{"reportId", std::to_string(response.reportId)}, {"event", entry.event}});
        co_return DrainOutcome::sent;
    } catch (const CancellationError&) {
        // A cancelled send is no verdict on the report: it stays queued with its attempts and
        // notBefore unchanged.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    const Failure verdict = classify(failure);
    switch (verdict.kind) {
    case Failure::Kind::rateLimited:
        // Attempts stay as they are, so being rate limited never brings a report closer to being
        // dropped. The stop keeps the remaining reports from running into the same limit.
        entry.notBefore = now() + seconds(rateLimitDelay(verdict.retryAfter));
        queue_->update(entry);
        co_return DrainOutcome::stop;
    case Failure::Kind::stop:
        co_return DrainOutcome::stop;
    case Failure::Kind::dropped:
        queue_->remove(entry.id);
        VelLog::warn(VelLog::Category::server, "diagnosticsDropped",
                     {{"code", std::to_string(verdict.status)}});
        co_return DrainOutcome::dropped;
    case Failure::Kind::other:
        break;
    }
    entry.attempts += 1;
    // The count already includes this failure, so the twentieth failed attempt removes the report
    // instead of scheduling another.
    if (entry.attempts >= maxAttempts) {
        queue_->remove(entry.id);
        co_return DrainOutcome::dropped;
    }
    const double delay = backoffSeconds(entry.attempts);
    entry.notBefore = now() + seconds(delay);
    queue_->update(entry);
    logger_.info("diagnostics send failed, retry in %lds", static_cast<long>(delay));
    co_return DrainOutcome::retryLater;
}

Task<int> CrashReporter::sendSummaries() {
    if (!summarySender_)
        co_return 0;
    std::vector<DailyCounterStore::Day> days = counters_->completedDays(now());
    if (days.size() > summariesPerDrain)
        days.resize(summariesPerDrain);
    int received = 0;
    for (const auto& day : days) {
        if (!isEnabled())
            break;
        // Counters that have vanished since the list was made mean the store was emptied
        // meanwhile, so the remaining days are not sent either.
        if (counters_->counters(day.day, day.version).empty())
            break;
        std::exception_ptr failure;
        try {
            const std::string status = co_await summarySender_->sendDailySummary(
                day.day, std::map<std::string, std::int64_t>(day.counters.begin(), day.counters.end()),
                day.version);
            // Any answer without an error settles the day, whatever its status text; only
            // "received" adds to the returned count.
            counters_->remove(day.day, day.version);
            if (status == "received")
                ++received;
            VelLog::info(VelLog::Category::server, "diagnosticsSummarySent",
                         {{"day", day.day}, {"status", status}});
            continue;
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        const Failure verdict = classify(failure);
        // A 422 concerns this day's content alone, so the day is removed and the next one still
        // gets its turn.
        if (verdict.kind == Failure::Kind::dropped && verdict.status == 422) {
            counters_->remove(day.day, day.version);
            VelLog::warn(VelLog::Category::server, "diagnosticsSummaryDropped",
                         {{"day", day.day}, {"code", "422"}});
            continue;
        }
        // The other refusals end the round. A 400 or 413 removes the day, while a 404 keeps it for
        // a later drain until the store prunes it.
        if (verdict.kind == Failure::Kind::dropped) {
            if (verdict.status != 404)
                counters_->remove(day.day, day.version);
            VelLog::warn(VelLog::Category::server, "diagnosticsSummaryDropped",
                         {{"day", day.day}, {"code", std::to_string(verdict.status)}});
        }
        break;
    }
    co_return received;
}

void CrashReporter::checkStuckUpload() {
    const std::optional<PendingUpload> oldest = oldestPendingUpload();
    if (!oldest) {
        // Forgetting the reported upload once nothing waits lets a later one be reported afresh.
        stuckReportedFor_.reset();
        return;
    }
    const Date current = now();
    const Duration age = current - oldest->enqueuedAt;
    if (age <= std::chrono::seconds(kStuckAgeSeconds) || oldest->retries < 1)
        return;
    if (current - startedAt_ < std::chrono::seconds(kStuckUptimeSeconds))
        return;
    // The queue time identifies the upload, so each stuck one is reported once and not on every
    // drain. It is noted before reportError(), so a throttled report is not tried again either.
    if (stuckReportedFor_ == oldest->enqueuedAt)
        return;
    stuckReportedFor_ = oldest->enqueuedAt;
    // The hours are cut to whole ones: an age of 5,400 s gives "1".
    reportError(
        ClientErrorCode::uploadStuck, "recording not delivered for over an hour",
        {{"hoursWaiting", std::to_string(std::chrono::duration_cast<std::chrono::hours>(age).count())},
         {"retries", std::to_string(oldest->retries)}});
}

} // namespace velnor
