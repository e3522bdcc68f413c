/*
 * Finds out whether this process may capture system audio by building a private tap and trying to
 * rewrite its description. Callers of `check` share one run: the first queues it, later ones join
 * as waiters, and each waiter has its own timer. When the run ends, the finish callback hears the
 * result first, and then the waiters still left are answered. The runner at the end does the Core
 * Audio work, turns the write's status into a result and tears down what it created.
 */
#include "Permissions/SystemAudioProbe.hpp"

#include "Platform/Audio/AggregateTapDevice.hpp"
#include "Platform/Audio/CoreAudioTapAPI.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Async.hpp"
#include "Support/Executor.hpp"
#include "Support/Uuid.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velnor {

// Shared by the probe object and the queued run, so a run can finish after the probe object is
// destroyed. Take two callers, the first with 5 s and the second with 10 s, and a run of 7 s: the
// first gets timedOut at 5 s, the second gets the real result at 7 s, and `onFinished` hears that
// result once.
struct SystemAudioProbe::State : std::enable_shared_from_this<SystemAudioProbe::State> {
    State(Run r, Executor& q, Executor& t)
        : run(std::move(r))
        , queue(q)
        , timeouts(t) {}

    const Run run;
    Executor& queue;
    Executor& timeouts;

    std::mutex lock;
    std::function<void(const SystemAudioProbeResult&)> onFinished;
    // True from the first join until `finish`. A waiter's time-out does not lower it, so a later
    // caller joins the slow run instead of starting another beside it.
    bool inFlight = false;
    // Waiters and their timers share the same key. An entry is removed under the lock by whoever
    // answers it, which is what keeps a promise from being resolved twice.
    std::map<std::uint64_t, Promise<SystemAudioProbeResult>> waiters;
    std::map<std::uint64_t, TimerHandle> timers;
    std::uint64_t nextWaiter = 0;

    // A waiter is answered once, by its timer or by the probe, whichever comes first.
    void resolve(std::uint64_t waiter, const SystemAudioProbeResult& result) {
        std::optional<Promise<SystemAudioProbeResult>> promise;
        TimerHandle timer;
        {
            std::lock_guard guard(lock);
            if (auto it = waiters.find(waiter); it != waiters.end()) {
                promise = std::move(it->second);
                waiters.erase(it);
            }
            if (auto it = timers.find(waiter); it != timers.end()) {
                timer = std::move(it->second);
                timers.erase(it);
            }
        }
        timer.cancel();
        // Resolved outside the lock, because the resumed caller may call `check` again and need
        // it. The promise is empty if `finish` took the waiter first.
        if (promise)
            promise->resolve(result);
    }

    void finish(const SystemAudioProbeResult& result) {
        std::function<void(const SystemAudioProbeResult&)> finished;
        {
            std::lock_guard guard(lock);
            finished = onFinished;
        }
        // Runs before the waiters are answered, so a caller resumed from `check` already finds the
        // verdict stored. A check that joins meanwhile still sees `inFlight` set and gets this
        // same result.
        if (finished)
            finished(result);
        std::map<std::uint64_t, Promise<SystemAudioProbeResult>> answered;
        std::map<std::uint64_t, TimerHandle> cancelled;
        {
            // Lowering the flag and taking the waiters must be one step under the lock. A caller
            // that joined before it is answered below; one that comes after starts a new run.
            // Split in two, a waiter could be left with no run to answer it.
            std::lock_guard guard(lock);
            inFlight = false;
            answered.swap(waiters);
            cancelled.swap(timers);
        }
        for (auto& [id, timer] : cancelled)
            timer.cancel();
        for (auto& [id, promise] : answered)
            promise.resolve(result);
    }

    // Registers the waiter before setting its timer, so that the timer finds something to answer.
    // The caller that finds `inFlight` false is the one that queues the run.
    static void join(const std::shared_ptr<State>& self, Promise<SystemAudioProbeResult> promise,
                     Duration timeout) {
        std::uint64_t waiter = 0;
        bool wasInFlight = false;
        {
            std::lock_guard guard(self->lock);
            waiter = self->nextWaiter++;
            self->waiters.emplace(waiter, std::move(promise));
            wasInFlight = std::exchange(self->inFlight, true);
        }
        // A negative time-out counts as zero. The timer holds the state weakly, so a pending
        // time-out does not keep it alive.
        TimerHandle timer = self->timeouts.postAfter(
            std::max(timeout, Duration::zero()), [weak = std::weak_ptr<State>(self), waiter] {
                if (auto state = weak.lock())
                    state->resolve(waiter,
                                   SystemAudioProbeResult::unknown(SystemAudioProbeResult::Reason::timedOut));
            });
        {
            std::lock_guard guard(self->lock);
            // Already answered (by the probe, or by this very timer on another thread): nothing to keep.
            if (self->waiters.contains(waiter))
                self->timers.emplace(waiter, timer);
            else
                timer.cancel();
        }
        if (wasInFlight)
            return;
        // The closure owns the state, keeping it alive until the run has finished.
        const bool started = self->queue.post([self] { self->finish(self->run()); });
        // A queue that no longer takes work runs no probe; its waiters must not wait for one.
        if (!started)
            self->finish(SystemAudioProbeResult::unknown(SystemAudioProbeResult::Reason::failed));
    }
};

SystemAudioProbe::SystemAudioProbe(Run run, Executor& queue, Executor& timeouts)
    : state_(std::make_shared<State>(std::move(run), queue, timeouts)) {}

SystemAudioProbe::~SystemAudioProbe() = default;

void SystemAudioProbe::setOnFinished(std::function<void(const SystemAudioProbeResult&)> onFinished) {
    std::lock_guard guard(state_->lock);
    state_->onFinished = std::move(onFinished);
}

Task<SystemAudioProbeResult> SystemAudioProbe::check(Duration timeout) {
    // The frame keeps the state; the starter holds only a plain pointer, since a lambda temporary's
    // captures in a co_await are not destroyed reliably by the compiler.
    const std::shared_ptr<State> state = state_;
    State* const joined = state.get();
    const auto join = [joined, timeout](Promise<SystemAudioProbeResult> promise) {
        State::join(joined->shared_from_this(), std::move(promise), timeout);
    };
    auto answer = co_await Promise<SystemAudioProbeResult>::await(join);
    co_return answer;
}

namespace SystemAudioProbeRunner {

// Two statuses give a verdict; any other becomes unknown, which says nothing about the permission
// and is not stored as one.
SystemAudioProbeResult classify(OSStatus writeStatus) {
    if (writeStatus == AudioStatus::noErr)
        return SystemAudioProbeResult::granted();
    if (writeStatus == AudioHardwareStatus::permissionRefused)
        return SystemAudioProbeResult::denied();
    return SystemAudioProbeResult::unknown(SystemAudioProbeResult::Reason::failed);
}

// A fresh random UUID on each call gives every probe's device its own UID, so it does not clash
// with one from another probe.
AudioPlistDictionary aggregateDescription(const TapDescription& tap, std::string_view name) {
    return AggregateTapDevice::privateOverTap(tap, std::string(name),
                                              std::string(aggregateUIDPrefix) + Uuid::random().toString());
}

// Each step needs the one before it: the tap, an aggregate device over it, an IO proc on that
// device, then the write whose status is the answer. A throw from any of these calls ends in an
// unknown result.
SystemAudioProbeResult perform(CoreAudioTapAPI& api, std::int32_t pid, Duration slowFailure, Clock& clock) {
    using Reason = SystemAudioProbeResult::Reason;
    constexpr auto category = VelLog::Category::capture;
    const MonotonicTime started = clock.monotonicNow();
    // Declared outside the try so that the teardown sees how far the steps got. If creating the
    // aggregate device throws, `tap` is set while `aggregate` is still unknown and `proc` empty.
    AudioObjectID tap = kAudioObjectUnknown;
    AudioObjectID aggregate = kAudioObjectUnknown;
    std::optional<AudioDeviceIOProcID> proc;
    SystemAudioProbeResult result = SystemAudioProbeResult::unknown(Reason::failed);
    try {
        TapDescription description;
        description.uuid = Uuid::random().toString();
        description.name = std::string(tapName);
        description.isPrivate = true;
        description.muteBehavior = TapDescription::MuteBehavior::unmuted;
        description.stereoMixdown = true;
        description.exclusive = false; // the list names the one process recorded
        // If the process has no audio object, the list stays empty and the probe goes on.
        if (auto own = api.processObject(pid))
            description.processes.push_back(*own);
        tap = api.createProcessTap(description);
        aggregate = api.createAggregateDevice(aggregateDescription(description, aggregateName));
        // Never started: having one is what makes the write below meaningful.
        proc = api.createIOProc(aggregate, [](const AudioBufferList*, const AudioTimeStamp*) {});
        const OSStatus status = api.rewriteTapDescription(tap);
        result = classify(status);
        VelLog::info(category, "systemAudioProbe",
                     {{"result", toString(result)},
                      {"status", status == AudioStatus::noErr ? "0" : CoreAudioStatus::describe(status)}});
    } catch (...) {
        const Duration elapsed = clock.monotonicNow() - started;
        // Applies to failures alone; a slow success keeps its result. With a limit of 10 s, a
        // throw after 12 s gives timedOut and one after 2 s gives failed.
        if (elapsed >= slowFailure) {
            VelLog::warn(
                category, "systemAudioProbeUnanswered",
                {{"seconds",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())}});
            result = SystemAudioProbeResult::unknown(Reason::timedOut);
        } else {
            VelLog::warn(category, "systemAudioProbeFailed",
                         {{"error", VelLog::describe(std::current_exception())}});
            result = SystemAudioProbeResult::unknown(Reason::failed);
        }
    }
    // Reached after success and failure alike, since the catch above does not rethrow.
    CoreAudioTapTeardown::run(api, tap, aggregate, proc);
    return result;
}

} // namespace SystemAudioProbeRunner

} // namespace velnor
