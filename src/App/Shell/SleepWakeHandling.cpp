/*
 * Closes a running recording before the system sleeps and deals with the consequences after the
 * wake. The sleep side stops the recording, sets a flag and only then calls the completion it was
 * given. The wake side requests a poll, sweeps for orphaned recordings and, if the flag was set,
 * waits, decides and either notifies or starts a new recording. The coroutines are static and hold
 * the object weakly, so each one looks it up again after a suspension before touching it.
 */
#include "App/Shell/SleepWakeHandling.hpp"

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Meeting/StartAttempt.hpp"
#include "App/Meeting/SystemAudioStartMode.hpp"
#include "App/Shell/RecordCommands.hpp"
#include "App/Shell/SleepWakeDecision.hpp"
#include "App/Shell/SystemSleepGate.hpp"
#include "Detection/CallDetector.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Platform/SessionState.hpp"
#include "Platform/SystemPower.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace velnor {

namespace {

// A start still under way counts too, since the state need not say recording yet.
bool isRecordingOrStarting(MeetingCoordinator& coordinator) {
    return coordinator.isStartingRecording() || coordinator.state().get().isRecording();
}

// Outside the coroutines: GCC 12 miscompiles braced lists in a coroutine frame.
void logWakeDecision(const SleepWakeDecision& decision, bool callActive) {
    VelLog::info(VelLog::Category::system, "wakeAfterSleepStop",
                 {{"action", decision.description()}, {"callActive", callActive ? "true" : "false"}});
}

// Records only the type name of the error; recover() writes its description to the other logger.
void logResumeFailed(const std::exception_ptr& failure) {
    VelLog::error(VelLog::Category::capture, "resumeAfterSleepFailed",
                  {{"error", errorInfo(failure).typeName}});
}

} // namespace

SleepWakeHandling::SleepWakeHandling(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

SleepWakeHandling::~SleepWakeHandling() = default;

void SleepWakeHandling::setupSleepHandling() {
    // The completion must be called even when this object is gone, because the gate is waiting for
    // it. The handler is set before start(), so the gate does not begin without one.
    deps_.sleepGate.onWillSleep = [weak = self_.weak()](SystemSleepGate::Completion completion) {
        if (SleepWakeHandling* self = weak.get())
            self->willSleep(std::move(completion));
        else
            completion();
    };
    deps_.sleepGate.start();
    subscriptions_.push_back(deps_.power.observePowerOff([weak = self_.weak()] {
        if (SleepWakeHandling* self = weak.get())
            self->isSystemPoweringOff_ = true;
    }));
}

void SleepWakeHandling::willSleep(std::function<void()> completion) {
    // With nothing to close, the completion is called at once, no task is spawned and no notice is
    // left for the wake.
    if (!isRecordingOrStarting(deps_.coordinator())) {
        completion();
        return;
    }
    deps_.logger.notice("System going to sleep — closing the recording before we let it");
    spawn(deps_.mainQueue, stopForSleep(self_.weak(), std::move(completion)));
}

// The completion is held by the coroutine itself, so it is still called at the end when the object
// disappears during the stop or when the stop throws.
Task<void> SleepWakeHandling::stopForSleep(Weak weak, std::function<void()> completion) {
    if (SleepWakeHandling* self = weak.get()) {
        try {
            co_await self->deps_.coordinator().stopRecording("sleep");
        } catch (...) {
            // Whatever the stop left is for the wait and the wake to deal with.
        }
    }
    // A start that was in progress when sleep was announced may settle only after the stop, so it
    // is given up to sleepStartSettleTimeout before sleep goes on.
    if (SleepWakeHandling* self = weak.get())
        co_await self->deps_.coordinator().waitUntilStartSettles(sleepStartSettleTimeout);
    // Set before the completion, so that a wake following it finds the flag. It is set after a
    // failed stop as well.
    if (SleepWakeHandling* self = weak.get())
        self->pendingSleepStopNotice_ = true;
    completion();
}

void SleepWakeHandling::setupWakeHandling() {
    subscriptions_.push_back(deps_.power.observeWake([weak = self_.weak()] {
        if (SleepWakeHandling* self = weak.get())
            self->didWake();
    }));
}

void SleepWakeHandling::didWake() {
    deps_.logger.notice("System woke from sleep — running orphan sweep");
    if (deps_.wokeFromSleep)
        deps_.wokeFromSleep();
    deps_.pollWorker.requestExtraPoll("wake", wakePollDelay, deps_.clock.now());
    spawn(deps_.mainQueue, afterWake(self_.weak()));
}

Task<void> SleepWakeHandling::afterWake(Weak weak) {
    SleepWakeHandling* self = weak.get();
    if (!self)
        co_return;
    // The flag is taken and cleared before the first suspension, so a second wake during the sweep
    // does not start a second recovery for the same stop.
    const bool notice = std::exchange(self->pendingSleepStopNotice_, false);
    MeetingCoordinator& coordinator = self->deps_.coordinator();
    ProcessingQueue& queue = coordinator.processingQueue();
    // The sweep receives the bases of the recordings in use along with the queue. The coordinator
    // and queue references are used after this wait only once the object is known to exist.
    std::set<std::string> active = co_await coordinator.activeRecordingBases();
    if (!(self = weak.get()))
        co_return;
    if (self->deps_.sweepOrphans) {
        const int recovered =
            co_await self->deps_.sweepOrphans(queue, std::move(active), self->deps_.clock.now());
        if (!(self = weak.get()))
            co_return;
        if (recovered > 0) {
            self->deps_.logger.notice("post-wake sweep recovered %ld recording(s)",
                                      static_cast<long>(recovered));
            self->deps_.notifications.notifyOrphanRecordingsRecovered(recovered);
        }
    }
    // Recovery comes after the sweep has finished, and also runs when no sweep function was given.
    if (notice)
        co_await recover(weak);
}

// Enters the same recovery directly, without looking at the pending flag or sweeping first.
Task<void> SleepWakeHandling::recoverRecordingAfterSleep() {
    return recover(self_.weak());
}

bool SleepWakeHandling::isScreenLocked() const {
    return deps_.session.isScreenLocked();
}

void SleepWakeHandling::setupScreenLockHandling() {
    // The reported lock value is ignored: the callback only announces a change, and the current
    // state is available from isScreenLocked().
    subscriptions_.push_back(deps_.session.observeScreenLock([weak = self_.weak()](bool) {
        if (SleepWakeHandling* self = weak.get(); self && self->deps_.quietWindowSourceChanged)
            self->deps_.quietWindowSourceChanged();
    }));
}

Task<void> SleepWakeHandling::recover(Weak weak) {
    try {
        // The delay comes before any state is read, so the decision reflects the situation after
        // it, not the one at the moment of waking.
        co_await sleepFor(recoveryDelay);
    } catch (const CancellationError&) {
        // A cancelled wait goes on at once.
    }
    SleepWakeHandling* self = weak.get();
    if (!self)
        co_return;
    MeetingCoordinator& coordinator = self->deps_.coordinator();
    // From here to the decision nothing suspends, so the recording state, the call, the setting
    // and the block reason all belong to the same moment.
    const bool alreadyRecording = isRecordingOrStarting(coordinator);
    const std::optional<DetectedCall> call = self->deps_.detector.activeCall();
    const SleepWakeDecision decision =
        SleepWakeDecision::decide(call.has_value(), self->deps_.settings.autoRecordEnabled().get(),
                                  alreadyRecording, self->deps_.commands.recordBlockReasonText());
    logWakeDecision(decision, call.has_value());
    // Copied here because it is needed again after the start has suspended. The kinds whose
    // notifications use the name require an active call, so the fallback word does not reach them.
    const std::string appName = call ? call->appName : std::string("звонок");
    NotificationPosting& notifications = self->deps_.notifications;

    using Kind = SleepWakeDecision::Kind;
    switch (decision.kind) {
    case Kind::nothing:
        co_return;
    case Kind::inform:
        notifications.notifyRecordingStoppedForSleep(false);
        co_return;
    case Kind::offerRecord:
        notifications.notifyRecordingStoppedForSleep(true);
        co_return;
    // Two notifications: the first says the recording stopped, with the same false as for inform,
    // and the second carries the reason why a new one cannot start.
    case Kind::blocked:
        notifications.notifyRecordingStoppedForSleep(false);
        notifications.notifyRecordingFailed(appName, decision.reason, false, self->deps_.clock.now());
        co_return;
    case Kind::resumeRecording:
        break;
    }

    Task<bool> start = coordinator.startRecording(SystemAudioStartMode::withSystemAudio);
    // The outcome comes back as a pair, so a failed start is handled below as a value. Failure is
    // tested first, then a start that reported false without an error, which ends here with no
    // notification.
    const auto [started, failure] = co_await attemptStart(std::move(start));
    if (!(self = weak.get()))
        co_return;
    const Dependencies& deps = self->deps_;
    if (failure) {
        const std::string description = userDescription(failure, "неизвестная ошибка");
        deps.logger.error("resume after sleep failed: %{public}s", description);
        logResumeFailed(failure);
        // Passes true as for offerRecord, since the call was active and no block was found; the
        // second notification explains the failed attempt.
        deps.notifications.notifyRecordingStoppedForSleep(true);
        deps.notifications.notifyRecordingFailed(appName, description, false, deps.clock.now());
        co_return;
    }
    if (!started)
        co_return;
    // The call's end then stops this recording as it would one it started by itself.
    if (call)
        deps.callSession.recordingStarted(CallSessionPolicy::RecordingOrigin::autoStarted(call->identity()));
    // Reached only after a start that reported true, so the user is not told of a resumed
    // recording that does not exist.
    deps.notifications.notifyRecordingResumedAfterSleep(appName);
    deps.notifications.withdrawPrompt("recordingStarted");
}

} // namespace velnor
