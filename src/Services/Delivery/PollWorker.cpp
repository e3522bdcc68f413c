/*
 * Polls the server on a timer or on request and turns each outcome into published state, log
 * lines, notifications and handler calls. Requests meet in pollOnce, which lets one poll task run
 * at a time and starts the queue drains when its last poll got an answer. performPoll does a
 * single exchange: success updates the server switches and dispatches the tasks, while failure
 * goes to applyFailure, which decides the reachability. State is shared without locks because the
 * work stays on the main queue. Coroutines hold the worker weakly and look it up again after a
 * wait, since it may have been destroyed meanwhile.
 */
#include "Services/Delivery/PollWorker.hpp"

#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Error.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SharedInstance.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

namespace velnor {

namespace {

double seconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

// The fallback covers both a missing key and a stored value that cannot be read as a boolean.
bool boolAt(const UserDefaults& defaults, std::string_view key, bool fallback) {
    const auto value = defaults.object(std::string(key));
    if (!value)
        return fallback;
    return value->boolValue().value_or(fallback);
}

std::string flagText(bool on) {
    return on ? "true" : "false";
}

} // namespace

// The two switches start from the values saved by the last answered poll, so they apply before the
// server is reached. With nothing saved, recognition starts off and diagnostics start on.
PollWorker::PollWorker(Dependencies dependencies)
    : deps_(std::move(dependencies))
    , clock_(deps_.mainQueue.clock())
    , logger_("com.velnor.app", "PollWorker")
    , healthSignals_(deps_.healthSignals.value_or(UpdateHealthSignalStore(deps_.defaults)))
    , keepAudioProvider_([] { return true; })
    , serverAsrEnabled_(boolAt(deps_.defaults, serverAsrEnabledKey, false))
    , diagnosticsEnabled_(boolAt(deps_.defaults, diagnosticsEnabledKey, true)) {}

// Tasks already spawned are not cancelled here; they find their weak hold empty and end.
PollWorker::~PollWorker() {
    timer_.cancel();
}

PollWorker& PollWorker::shared() {
    return SharedInstance<PollWorker>::get();
}

void PollWorker::setNotifications(NotificationPosting* notifications) {
    notifications_ = notifications;
}

void PollWorker::configureKeepAudioProvider(std::function<bool()> provider) {
    keepAudioProvider_ = std::move(provider);
}

// --- Scheduling ---

void PollWorker::start() {
    assertOnMainQueue();
    if (timer_)
        return;
    logger_.info("starting — interval=%fs", seconds(deps_.interval));
    // The worker lives as long as the process; the weak hold only matters to tests that drop it.
    spawnPoll();
    scheduleTimer();
}

void PollWorker::ensureScheduled() {
    assertOnMainQueue();
    if (timer_)
        return;
    logger_.info("scheduling — interval=%fs", seconds(deps_.interval));
    scheduleTimer();
}

void PollWorker::stop() {
    assertOnMainQueue();
    timer_.cancel();
    // The empty handle is what makes isScheduled() false and lets start() or ensureScheduled() set
    // a new timer; cancelling alone would not replace the handle they test.
    timer_ = TimerHandle();
    logger_.info("stopped");
}

void PollWorker::scheduleTimer() {
    timer_ = deps_.mainQueue.postAfter(deps_.interval, [weak = self_.weak()] {
        PollWorker* worker = weak.get();
        if (!worker)
            return;
        // The next tick is set before the poll begins, so a slow poll does not push the schedule
        // back. If that poll is still running at the next tick, pollOnce merges the two.
        worker->scheduleTimer();
        worker->spawnPoll();
    });
}

void PollWorker::spawnPoll() {
    spawn(deps_.mainQueue, [weak = self_.weak()]() -> Task<void> {
        if (PollWorker* worker = weak.get())
            co_await worker->pollOnce(true);
    });
}

// --- Coalescing ---

Task<void> PollWorker::pollOnce(bool waitForDrain) {
    assertOnMainQueue();
    const Weak weak = self_.weak();
    // Joining a running poll sets a flag rather than a counter, so three calls during one poll
    // lead to one further poll, not three. The caller returns without draining because the call
    // that started the task does that.
    if (pollTask_.valid()) {
        pollRerunRequested_ = true;
        // A local copy of the handle is awaited, because pollLoop clears pollTask_ when it ends
        // and the worker itself may be gone by then.
        const TaskHandle<void> running = pollTask_;
        co_await running.value();
        co_return;
    }
    pollTask_ = spawn(deps_.mainQueue, pollLoop(weak));
    const TaskHandle<void> running = pollTask_;
    co_await running.value();
    PollWorker* self = weak.get();
    // The result is that of the last round: if the first poll succeeded and the requested rerun
    // failed, nothing is drained.
    if (self == nullptr || !self->lastPollSucceeded_)
        co_return;
    if (waitForDrain) {
        co_await self->drainQueues();
        co_return;
    }
    spawn(self->deps_.mainQueue, [weak]() -> Task<void> {
        if (PollWorker* worker = weak.get())
            co_await worker->drainQueues();
    });
}

// Static, with the weak hold passed by value, so that the coroutine does not depend on a `this`
// that may disappear while it is suspended.
Task<void> PollWorker::pollLoop(Weak weak) {
    PollWorker* self = weak.get();
    while (self != nullptr) {
        // Cleared before the poll starts, so a request that arrives while performPoll is suspended
        // is still seen by the check below and causes another round.
        self->pollRerunRequested_ = false;
        const bool succeeded = co_await self->performPoll();
        self = weak.get();
        if (self == nullptr)
            co_return;
        self->lastPollSucceeded_ = succeeded;
        if (!self->pollRerunRequested_)
            break;
    }
    // An invalid handle is what tells pollOnce that no poll is running. Left in place, it would
    // make later calls wait on a finished task instead of polling.
    if (self != nullptr)
        self->pollTask_ = TaskHandle<void>();
}

Task<void> PollWorker::checkHealthy() {
    co_await pollOnce(false);
}

// --- Extra polls ---

void PollWorker::requestExtraPoll(std::string_view reason, double delay, Date now) {
    assertOnMainQueue();
    // A pending wait absorbs new requests even across stop() and start(), since stop() does not
    // reset the flag.
    if (!timer_ || extraPollPending_)
        return;
    extraPollPending_ = true;
    if (lastExtraPollAt_) {
        const double elapsed = seconds(now - *lastExtraPollAt_);
        // Waits for the longer of the requested delay and the rest of the cooldown. With a
        // cooldown of 10 s, a delay of 2 s and the last extra poll 3 s ago, that is max(2, 7) = 7
        // s; had it been 30 s ago, the rest would be -20 and the delay stays 2 s.
        delay = std::max(delay, seconds(deps_.extraPollCooldown) - elapsed);
    }
    // The whole number is for the log alone; the wait below uses the exact delay, and zero or less
    // means no wait.
    const auto whole = static_cast<long>(std::max(0.0, std::trunc(delay)));
    logger_.info("extra poll (%{public}s) in %lds", reason, whole);
    spawn(deps_.mainQueue, extraPoll(self_.weak(), delay));
}

Task<void> PollWorker::extraPoll(Weak weak, double delay) {
    if (delay > 0) {
        try {
            co_await sleepFor(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(delay)));
        } catch (const CancellationError&) {
            // A cancelled wait counts as over.
        }
    }
    PollWorker* self = weak.get();
    if (self == nullptr)
        co_return;
    // Released before the timer check, so that a worker stopped during the wait can accept extra
    // polls again once it is scheduled.
    self->extraPollPending_ = false;
    if (!self->timer_)
        co_return;
    // Stamped when the poll starts, not when it was requested, so the cooldown counts from here.
    self->lastExtraPollAt_ = self->now();
    co_await self->pollOnce(true);
}

// --- Dead letters ---

std::size_t PollWorker::retryDeadLetters() {
    assertOnMainQueue();
    const std::size_t moved = deps_.deadLetterQueue.requeueAll(deps_.pendingTranscriptQueue);
    if (moved < 1)
        return moved;
    // A poll is started rather than a drain, so the moved entries are sent only once the server
    // has answered.
    spawnPoll();
    return moved;
}

std::size_t PollWorker::deadLetterCount() {
    return deps_.deadLetterQueue.count();
}

// --- One poll ---

Task<bool> PollWorker::performPoll() {
    const Weak weak = self_.weak();
    // Taken before the request, because the code below needs the state from before this poll to
    // recognise a change.
    const ServerReachability previous = reachability_.get();
    // This snapshot is both what is sent and what is cleared after an answer. A failed poll
    // returns before the clearing, so the signal stays pending for the next one.
    const UpdateHealthSignalStore::Pending sent = healthSignals_.pending();
    std::optional<PollResponse> answer;
    std::exception_ptr failure;
    try {
        std::optional<std::string> updatedFrom = sent.updatedFrom;
        std::optional<std::string> rolledBackFrom = sent.rolledBackFrom;
        answer = co_await deps_.serverClient.poll(std::move(updatedFrom), std::move(rolledBackFrom));
    } catch (...) {
        // The exception is kept and handled after the catch block, where the worker's existence is
        // checked first; co_await is not allowed inside a handler.
        failure = std::current_exception();
    }
    if (weak.get() == nullptr)
        co_return false;
    if (!answer) {
        applyFailure(failure, previous);
        // Set after the reachability, so an observer of this flag already finds the outcome of the
        // attempt.
        hasAttemptedPoll_.set(true);
        co_return false;
    }

    if (!sent.isEmpty())
        healthSignals_.clear(sent);
    reachability_.set(ServerReachability::online);
    lastPolledAt_.set(now());
    // Reachability starts as network, so the first answered poll after launch counts as a return
    // too. Back-offs are released here, ahead of the drain that pollOnce starts once the poll loop
    // has ended.
    if (previous != ServerReachability::online) {
        deps_.pendingTranscriptQueue.releaseBackoff(now());
        deps_.pendingAudioUploadQueue.releaseBackoff(now());
        if (onServerAnswersAgain)
            onServerAnswersAgain();
    }
    // Compared before the new value is set, so the log records changes only, while the value is
    // published and saved on each answered poll.
    if (answer->serverAsrEnabled != serverAsrEnabled_.get()) {
        logger_.notice("server-side recognition %s for this user",
                       answer->serverAsrEnabled ? "enabled" : "disabled");
        VelLog::info(VelLog::Category::system, "serverAsrFlag",
                     {{"enabled", flagText(answer->serverAsrEnabled)}});
    }
    serverAsrEnabled_.set(answer->serverAsrEnabled);
    deps_.defaults.set(std::string(serverAsrEnabledKey), answer->serverAsrEnabled);
    if (answer->diagnosticsEnabled != diagnosticsEnabled_.get())
        VelLog::info(VelLog::Category::system, "diagnosticsFlag",
                     {{"enabled", flagText(answer->diagnosticsEnabled)}});
    diagnosticsEnabled_.set(answer->diagnosticsEnabled);
    deps_.defaults.set(std::string(diagnosticsEnabledKey), answer->diagnosticsEnabled);

    const auto taskCount = static_cast<long>(answer->tasks.size());
    logger_.info("poll ok — tasks=%ld", taskCount);
    VelLog::info(VelLog::Category::poll, "ok", {{"tasks", std::to_string(taskCount)}});
    for (const PollTask& task : answer->tasks)
        dispatch(task);
    hasAttemptedPoll_.set(true);
    co_return true;
}

// Sorts the failure by what it says about the server and this device. The order of the tests
// matters: the first match returns, and the general HTTP case must come after the bare 401.
void PollWorker::applyFailure(const std::exception_ptr& error, ServerReachability previous) {
    const bool wasRequiringPairing = previous == ServerReachability::requiresPairing;
    // Anything that did not reach the server keeps a revoked device revoked.
    const ServerReachability unreached =
        wasRequiringPairing ? ServerReachability::requiresPairing : ServerReachability::network;
    std::optional<ServerError> serverError;
    try {
        // Rethrowing is the way to look at the type behind an exception_ptr; anything other than a
        // ServerError leaves the optional empty and falls through to the last case.
        std::rethrow_exception(error);
    } catch (const ServerError& e) {
        serverError = e;
    } catch (...) {
    }

    auto& center = deps_.notificationCenter;
    if (serverError && serverError->kind() == ServerError::Kind::unauthorized) {
        reachability_.set(ServerReachability::requiresPairing);
        lastPolledAt_.set(now());
        logger_.error("poll 401 (device_revoked) — token invalid, forgetting device");
        VelLog::error(VelLog::Category::poll, "deviceRevoked");
        center.post(std::string(velnorDeviceRevoked));
        // Asks for pairing only on the change into this state, so repeated polls of a revoked
        // device do not repeat the request; the revoked notification above is posted each time.
        if (!wasRequiringPairing)
            center.post(std::string(velnorNeedsReauthorization));
        return;
    }
    if (serverError && serverError->kind() == ServerError::Kind::notAuthenticated) {
        reachability_.set(ServerReachability::requiresPairing);
        lastPolledAt_.set(now());
        logger_.error("poll skipped — no device_token in Keychain");
        VelLog::warn(VelLog::Category::poll, "noToken");
        if (!wasRequiringPairing)
            center.post(std::string(velnorNeedsReauthorization));
        return;
    }
    if (serverError && serverError->kind() == ServerError::Kind::httpError && serverError->status() == 401) {
        // Must precede the general HTTP case, which would publish online. A device that already
        // needed pairing keeps that state; otherwise the state becomes network.
        reachability_.set(unreached);
        lastPolledAt_.set(now());
        logger_.error("poll bare 401 — not from the Velnor server (proxy / captive portal?), token kept");
        VelLog::warn(VelLog::Category::poll, "bare401");
        return;
    }
    if (serverError && serverError->kind() == ServerError::Kind::httpError) {
        // An error status such as 503 still proves that something answered, so the state is
        // online. The poll nevertheless counts as failed, and no drain follows it.
        reachability_.set(ServerReachability::online);
        lastPolledAt_.set(now());
        logger_.info("poll http error %ld — server reachable", static_cast<long>(serverError->status()));
        VelLog::warn(VelLog::Category::poll, "httpError", {{"code", std::to_string(serverError->status())}});
        return;
    }
    // Nothing answered, so lastPolledAt_ keeps its earlier time, unlike in the cases above.
    reachability_.set(unreached);
    logger_.error("poll failed: %s — will retry next tick", errorInfo(error).description);
    VelLog::warn(VelLog::Category::poll, "networkFail", networkFailContext(error));
}

std::map<std::string, std::string> PollWorker::networkFailContext(const std::exception_ptr& error) {
    const ErrorInfo info = errorInfo(error);
    std::map<std::string, std::string> context{{"error", info.typeName}};
    // A code has meaning only within its domain, so both are left out when the domain is empty.
    if (!info.domain.empty()) {
        context["domain"] = info.domain;
        context["code"] = std::to_string(info.code);
    }
    return context;
}

// --- Tasks ---

void PollWorker::dispatch(const PollTask& task) {
    if (task.type == "transcript_ready") {
        handleTranscriptReady(task);
    } else if (task.type == "transcript_failed") {
        handleTranscriptFailed(task);
    } else if (task.type == "update_config") {
        logger_.info("update_config task %ld — not implemented, ignoring", static_cast<long>(task.id));
    } else if (task.type == "upload_audio") {
        logger_.debug("ignoring legacy upload_audio task %ld", static_cast<long>(task.id));
    } else {
        // An unknown type is logged and skipped, so one such task does not keep the tasks after it
        // from being handled.
        logger_.error("unknown task type '%s' id=%ld", task.type, static_cast<long>(task.id));
    }
}

namespace {

// The pointer refers into the task's own payload and is valid only as long as that task; null
// stands for a missing payload as well as a missing key.
const PollTaskValue* payloadValue(const PollTask& task, const std::string& key) {
    if (!task.payload)
        return nullptr;
    const auto found = task.payload->find(key);
    return found == task.payload->end() ? nullptr : &found->second;
}

// Empty when the payload or key is missing, and also when the value does not read as an integer;
// the handlers drop the task in each case.
std::optional<std::int64_t> transcriptIdOf(const PollTask& task) {
    const PollTaskValue* value = payloadValue(task, "transcript_id");
    return value ? value->intValue() : std::nullopt;
}

} // namespace

void PollWorker::handleTranscriptReady(const PollTask& task) {
    const auto id = transcriptIdOf(task);
    if (!id) {
        logger_.error("transcript_ready task %ld missing transcript_id — dropping",
                      static_cast<long>(task.id));
        return;
    }
    VelLog::info(VelLog::Category::poll, "transcriptReadyAcked", {{"transcriptId", std::to_string(*id)}});
    if (onTranscriptReady)
        onTranscriptReady(*id);
}

void PollWorker::handleTranscriptFailed(const PollTask& task) {
    const auto id = transcriptIdOf(task);
    if (!id) {
        logger_.error("transcript_failed task %ld missing transcript_id — dropping",
                      static_cast<long>(task.id));
        return;
    }
    const PollTaskValue* reason = payloadValue(task, "reason");
    VelLog::info(VelLog::Category::poll, "transcriptFailedAcked",
                 {{"transcriptId", std::to_string(*id)},
                  {"reason", reason ? reason->stringValue().value_or("") : std::string()}});
}

void PollWorker::assertOnMainQueue() const {
    // Checked only in builds with assertions; with NDEBUG defined, a call from another thread goes
    // unnoticed.
    assert(deps_.mainQueue.isCurrent() && "PollWorker is used on the main queue only");
}

} // namespace velnor
