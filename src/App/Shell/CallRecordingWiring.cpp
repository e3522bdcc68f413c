/*
 * Turns call-detector events and settings changes into recordings, prompts and menu warnings.
 * Setup copies the watch settings into the detector and hooks up its callbacks before starting it;
 * a started call then tries an automatic recording or may prompt the user, and an ended call lets
 * the session policy choose between stopping, notifying and doing nothing. A start blocked while
 * the device token is being read is parked in pendingAutoStart_ and tried again when the token
 * state changes. The coroutines are static and take a weak token, which they resolve again after a
 * suspension before they touch the object.
 */
#include "App/Shell/CallRecordingWiring.hpp"

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Meeting/RecordingError.hpp"
#include "App/Meeting/StartAttempt.hpp"
#include "App/Shell/RecordCommands.hpp"
#include "Detection/CallDetector.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Detection/MicActivityMonitor.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace velnor {

namespace {

using WatchSetting = Setting<bool>& (SettingsManager::*)();

// One row per call service. The member pointer lets the loops below read and observe every setting
// through the same expression; a service without a row is neither passed to the detector here nor
// enabled in the microphone monitor.
struct Watch {
    CallService service;
    WatchSetting setting;
};

// In the order the settings are observed.
constexpr Watch watches[] = {
    {CallService::zoom, &SettingsManager::watchZoom},
    {CallService::telemost, &SettingsManager::watchTelemost},
    {CallService::meet, &SettingsManager::watchMeet},
    {CallService::teams, &SettingsManager::watchTeams},
    {CallService::discord, &SettingsManager::watchDiscord},
};

// An exception_ptr can be inspected only by rethrowing and catching what it holds. Any error other
// than a RecordingError of this kind gives false. The pointer must not be null, since rethrowing a
// null one is undefined behaviour.
bool isSystemAudioDenied(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RecordingError& e) {
        return e.kind() == RecordingError::Kind::systemAudioDenied;
    } catch (...) {
    }
    return false;
}

// Outside the coroutines: GCC 12 miscompiles braced lists in a coroutine frame.
void logAutoRecordFailed(const std::exception_ptr& failure) {
    // Records just the error's type name; the readable description goes to the system logger and
    // the banner in autoStart.
    VelLog::error(VelLog::Category::capture, "autoRecordFailed", {{"error", errorInfo(failure).typeName}});
}

} // namespace

CallRecordingWiring::CallRecordingWiring(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

CallRecordingWiring::~CallRecordingWiring() = default;

void CallRecordingWiring::startCallDetectionOncePermitted() {
    if (CallDetectionGate::mayStart(deps_.settings.setupCompleted().get())) {
        setupCallDetection();
        return;
    }
    // The subscription stays after detection has started. If setupCompleted later goes false and
    // true again, another task is posted, and detectionStarted_ makes that one do nothing.
    subscriptions_.push_back(
        deps_.settings.setupCompleted().observe([this, weak = self_.weak()](bool completed) {
            if (!completed)
                return;
            // Off the observer: the set-up subscribes to other settings.
            deps_.mainQueue.post([weak] {
                if (CallRecordingWiring* self = weak.get(); self && !self->detectionStarted_)
                    self->setupCallDetection();
            });
        }));
}

// The order matters: initial values, subscriptions and callbacks come first and detector.start()
// last, so that the first call the detector reports already has a receiver.
void CallRecordingWiring::setupCallDetection() {
    if (detectionStarted_)
        return;
    detectionStarted_ = true;
    CallDetector& detector = deps_.detector;
    // Each service gets its current value before any sink is attached. A sink calls
    // syncMicEnabledServices, which reads isWatched for the whole table, so a service not yet set
    // here would reach the monitor with a stale state.
    for (const Watch& watch : watches)
        detector.setWatched(watch.service, (deps_.settings.*watch.setting)().get());
    for (const Watch& watch : watches)
        subscriptions_.push_back(
            (deps_.settings.*watch.setting)().sink([this, service = watch.service](bool on) {
                // The detector goes first, because syncMicEnabledServices builds its set from the
                // detector's answers and not from the settings.
                deps_.detector.setWatched(service, on);
                syncMicEnabledServices();
            }));
    // A token read that ends may let a call that arrived meanwhile record.
    subscriptions_.push_back(
        deps_.settings.deviceTokenState().observe([this, weak = self_.weak()](const auto&) {
            deps_.mainQueue.post([weak] {
                if (CallRecordingWiring* self = weak.get())
                    self->retryPendingStart();
            });
        }));

    const Weak weak = self_.weak();
    detector.onDetectionHealthChanged = [weak](const DetectionHealth& health) {
        if (CallRecordingWiring* self = weak.get())
            self->updateCallDetectionWarning(health);
    };
    deps_.mainQueue.post([weak] {
        CallRecordingWiring* self = weak.get();
        if (!self)
            return;
        // The enabled services and both callbacks are in place before monitor->start(), so the
        // monitor does not begin with an outdated set or report to nobody.
        self->syncMicEnabledServices();
        if (MicActivityMonitor* monitor = self->deps_.monitor) {
            monitor->setOnBrowserMicChanged([weak](const std::set<std::string>& ids) {
                if (CallRecordingWiring* self = weak.get())
                    self->deps_.detector.setBrowserMicBundleIDs(ids);
            });
            // A null or browser candidate clears the detector's one instead of being skipped.
            // Otherwise an application's candidate would linger after the microphone passed from
            // it to a browser.
            monitor->setOnCandidateChanged([weak](const std::optional<MicActivityMonitor::MicCandidate>& c) {
                CallRecordingWiring* self = weak.get();
                if (!self)
                    return;
                // Browsers on the microphone count only through their bundle identifiers.
                if (!c || c->isBrowser)
                    self->deps_.detector.setMicCandidate(std::nullopt);
                else
                    self->deps_.detector.setMicCandidate(
                        DetectedCall{c->appName, c->bundleID, std::nullopt, CallSource::microphone});
            });
            monitor->start();
        }
    });
    detector.onCallStarted = [weak](const DetectedCall& call) {
        if (CallRecordingWiring* self = weak.get())
            self->callStarted(call);
    };
    detector.onCallEnded = [weak] {
        if (CallRecordingWiring* self = weak.get())
            self->callEnded();
    };
    detector.start();
}

// Rebuilds the whole set and replaces the monitor's, so a service switched off drops out by
// absence. With zoom and meet watched and the rest off, the monitor gets {zoom, meet}; with all
// off, an empty set.
void CallRecordingWiring::syncMicEnabledServices() {
    if (!deps_.monitor)
        return;
    std::set<CallService> enabled;
    for (const Watch& watch : watches)
        if (deps_.detector.isWatched(watch.service))
            enabled.insert(watch.service);
    deps_.monitor->setEnabledServices(std::move(enabled));
}

void CallRecordingWiring::updateCallDetectionWarning(const DetectionHealth& health) {
    deps_.settings.callDetectionAccessibilityMissing().set(health.accessibilityMissing);
    deps_.settings.callDetectionAutomationDenied().set(health.automationDenied);
    // The settings above keep denials only, while the issue also counts consent still to be given:
    // automationDenied false with one entry in automationConsentNeeded gives automation true here
    // and false in the setting. It is stored before refreshWarningItem, which takes no arguments,
    // so a callback that asks callDetectionIssue() sees the new value.
    issue_ = {.accessibility = health.accessibilityMissing,
              .automation = health.automationDenied || !health.automationConsentNeeded.empty()};
    if (deps_.refreshWarningItem)
        deps_.refreshWarningItem();
}

void CallRecordingWiring::callStarted(const DetectedCall& call) {
    const bool autoRecord = deps_.settings.autoRecordEnabled().get();
    if (deps_.debugLog)
        deps_.debugLog("onCallStarted: " + call.appName + " autoRecord=" + (autoRecord ? "true" : "false"));
    // The policy learns of the call whatever the auto-record setting is, and before
    // shouldSuppressPrompt is asked about the same identity below.
    deps_.callSession.callStarted(call.identity());
    // A new call displaces one still waiting for the token, so a later retry cannot start a
    // recording for the earlier call.
    pendingAutoStart_.reset();
    if (autoRecord) {
        deps_.logger.notice("auto-record: starting for %s", call.appName);
        // The banner goes out at once for any block, even where the call is then kept for a retry.
        if (const auto text = deps_.commands.recordBlockReasonText()) {
            deps_.logger.error("auto-record blocked: %{public}s", *text);
            deps_.notifications.notifyRecordingFailed(call.appName, *text, false, deps_.clock.now());
            // The device token is still being read: try again once it is, while this call lasts.
            if (deps_.commands.recordBlockReason().kind == RecordBlockReason::Kind::checkingPairing)
                pendingAutoStart_ = call;
            return;
        }
        spawn(deps_.mainQueue, autoStart(self_.weak(), call));
        return;
    }
    if (deps_.commands.isMeetingRecording()) {
        deps_.logger.notice("spontaneous-call prompt suppressed — already recording");
    } else if (deps_.callSession.shouldSuppressPrompt(call.identity(), deps_.clock.now())) {
        deps_.logger.notice("spontaneous-call prompt suppressed — the user skipped this call");
    } else {
        deps_.notifications.notifySpontaneousCall(call.appName, call.identity());
    }
}

// Has three outcomes: the pending call is dropped if it is no longer the active one or auto-record
// was switched off, kept while the token is still being read, and otherwise taken out for at most
// one start.
void CallRecordingWiring::retryPendingStart() {
    if (!pendingAutoStart_)
        return;
    const auto& active = deps_.detector.activeCall();
    if (!active || active->identity() != pendingAutoStart_->identity() ||
        !deps_.settings.autoRecordEnabled().get()) {
        pendingAutoStart_.reset();
        return;
    }
    if (deps_.commands.recordBlockReason().kind == RecordBlockReason::Kind::checkingPairing)
        return;
    // Emptied before the remaining checks, so a further token change finds nothing pending and
    // cannot start the same call twice.
    const DetectedCall call = *std::exchange(pendingAutoStart_, std::nullopt);
    // A lasting reason was already told with the first attempt's banner.
    if (deps_.commands.recordBlockReasonText() || deps_.commands.isMeetingRecording() ||
        deps_.coordinator().isStartingRecording())
        return;
    deps_.logger.notice("auto-record: starting for %s once the device token was read", call.appName);
    spawn(deps_.mainQueue, autoStart(self_.weak(), call));
}

// Takes the weak token and the call by value, because the caller's callback returns, and the
// wiring may be destroyed, while the start is still suspended.
Task<void> CallRecordingWiring::autoStart(Weak weak, DetectedCall call) {
    CallRecordingWiring* self = weak.get();
    if (!self)
        co_return;
    Task<bool> start = self->deps_.coordinator().startRecording(SystemAudioStartMode::withSystemAudio);
    const auto [started, failure] = co_await attemptStart(std::move(start));
    // The pointer from before the await may dangle by now, so it is looked up again before any
    // use.
    if (!(self = weak.get()))
        co_return;
    const Dependencies& deps = self->deps_;
    if (failure) {
        const std::string description = userDescription(failure, "неизвестная ошибка");
        deps.logger.error("auto-record failed: %s", description);
        logAutoRecordFailed(failure);
        // The posted task calls refreshPermissions without testing it, so the test for an empty
        // function has to be made here.
        if (isSystemAudioDenied(failure) && deps.refreshPermissions)
            deps.mainQueue.post([weak] {
                if (CallRecordingWiring* self = weak.get())
                    self->deps_.refreshPermissions();
            });
        deps.notifications.notifyRecordingFailed(call.appName, description, false, deps.clock.now());
        co_return;
    }
    // False without an error means this attempt began no recording: the policy is not told of one
    // and an open prompt stays.
    if (!started)
        co_return;
    // This origin, with the call's identity, lets the policy tell an automatic recording from a
    // manual one when the call ends.
    deps.callSession.recordingStarted(CallSessionPolicy::RecordingOrigin::autoStarted(call.identity()));
    deps.notifications.notifyRecordingStarted(call.appName);
    deps.notifications.withdrawPrompt("recordingStarted");
}

void CallRecordingWiring::callEnded() {
    pendingAutoStart_.reset();
    // The detector may have no ended call to give. The policy then gets no identity and the prompt
    // is withdrawn without a key; with identity "x" the key is "call:x".
    const std::optional<DetectedCall> ended = deps_.detector.lastEndedCall();
    const std::optional<std::string> identity =
        ended ? std::optional<std::string>(ended->identity()) : std::nullopt;
    // One clock reading serves both the policy and the deferred notifications, so they agree on
    // when the call ended.
    const Date now = deps_.clock.now();
    deps_.callSession.callEnded(identity, now);
    if (deps_.busyStateChanged)
        deps_.busyStateChanged();
    deps_.notifications.flushDeferred(now);
    if (identity)
        deps_.notifications.withdrawPrompt("callEnded", "call:" + *identity);
    else
        deps_.notifications.withdrawPrompt("callEnded");

    using Action = CallSessionPolicy::CallEndAction;
    // Auto-stop and the recording state are read now, not when the call began, so a setting
    // changed during the call counts.
    switch (deps_.callSession.actionOnCallEnded(identity, deps_.settings.autoStopEnabled().get(),
                                                deps_.commands.isMeetingRecording())) {
    case Action::ignore:
        return;
    case Action::keepAndNotify:
        deps_.logger.notice("call ended — recording was started manually, not stopping it");
        deps_.notifications.notifyCallEndedRecordingContinues();
        return;
    case Action::stop:
        deps_.logger.notice("auto-stop: ending recording after grace");
        // Runs as a task because the stop may first wait up to startSettleTimeout, which the
        // detector's callback must not do.
        spawn(deps_.mainQueue, stopAfterCall(self_.weak()));
        return;
    }
}

Task<void> CallRecordingWiring::stopAfterCall(Weak weak) {
    CallRecordingWiring* self = weak.get();
    if (!self)
        co_return;
    MeetingCoordinator& coordinator = self->deps_.coordinator();
    // Both states are tested, since a recording still starting does not count as recording yet.
    if (!coordinator.state().get().isRecording() && !coordinator.isStartingRecording())
        co_return;
    // A stop during a start would be deferred and nothing stopped yet; wait for the start's outcome so
    // that the banner tells what really happened.
    if (coordinator.isStartingRecording())
        co_await coordinator.waitUntilStartSettles(startSettleTimeout);
    // The wait may end with the start failed or the timeout reached, so only a recording that
    // really runs is stopped. The weak token is tested first, which keeps the coordinator
    // untouched once the wiring is gone.
    if (!(self = weak.get()) || !coordinator.state().get().isRecording())
        co_return;

    // The banner says the recording was saved for processing: only when the stop queued its job.
    std::set<Uuid> before;
    // Remembers the jobs of earlier recordings so they are not taken for this one's: with {A}
    // before the stop and {A, B} during it, B sets enqueued.
    for (const ProcessingJob& job : coordinator.processingQueue().jobs().get())
        before.insert(job.id);
    bool enqueued = false;
    Subscription watch =
        coordinator.processingQueue().jobs().observe([&](const std::vector<ProcessingJob>& jobs) {
            // Once true it stays true, so a new job that leaves the list before the stop returns
            // still counts.
            enqueued = enqueued || std::ranges::any_of(
                                       jobs, [&](const ProcessingJob& j) { return !before.contains(j.id); });
        });
    std::exception_ptr failure;
    try {
        co_await coordinator.stopRecording("callEnded");
    } catch (...) {
        // Kept as a value so that the unsubscribing and the lifetime check below happen on success
        // and failure alike.
        failure = std::current_exception();
    }
    // The observer refers to locals of this coroutine; ending it here also fixes the value of
    // enqueued before it is read.
    watch = Subscription();
    if (!(self = weak.get()))
        co_return;
    const Dependencies& deps = self->deps_;
    if (failure) {
        const std::string description = userDescription(failure, "неизвестная ошибка");
        deps.logger.error("auto-stop failed: %s", description);
        deps.notifications.notifyRecordingStopFailed(description);
    } else if (enqueued) {
        deps.notifications.notifyRecordingStoppedAfterCall();
    }
}

} // namespace velnor
