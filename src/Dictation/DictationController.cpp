/*
 * Runs dictation's life cycle: it arms the recorder and the key monitor once permissions allow,
 * turns key presses into clip actions and shuts down in order. Key callbacks only post to the
 * control queue, while changes of settings, wake-ups and permission answers are handled on the
 * main queue. Small locked boxes carry the state that crosses threads. Posted tasks that need the
 * controller hold it weakly and do nothing once it is gone. A regular switch-off stops the keys,
 * drains the control queue and only then disarms the recorder.
 */
#include "Dictation/DictationController.hpp"

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Dictation/DictationClipboardLease.hpp"
#include "Dictation/DictationHotkeyMonitor.hpp"
#include "Dictation/DictationPermission.hpp"
#include "Dictation/SystemDictationAudio.hpp"
#include "Platform/SystemPower.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Settings/HotkeyConflicts.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/MainQueue.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"

#include <thread>

namespace velnor {

namespace {

// Long enough for any key action; a control queue that does not drain by then is stuck for good.
constexpr Duration controlFlushTimeout = std::chrono::seconds(10);

// Called for restricted and denied only; any other status would read as denied too.
std::string_view statusText(CaptureAuthorization status) {
    return status == CaptureAuthorization::restricted ? "restricted" : "denied";
}

// Each new value of `setting` after the current one, on `main`, repeats of the last delivered dropped.
template <class T, class Apply>
Subscription followChanges(const SettingValue<T>& setting, Executor& main,
                           std::weak_ptr<DictationController> weak, Apply apply) {
    // The memory of the last value starts empty, so the first value reported passes; of A, A, B
    // only A and B are posted. It sits behind a shared pointer so that copies of the callback use
    // the same memory.
    return setting.observe([&main, weak, apply, last = std::make_shared<std::optional<T>>()](const T& value) {
        if (*last == value)
            return;
        *last = value;
        main.post([weak, apply, value] {
            if (auto self = weak.lock())
                apply(*self, value);
        });
    });
}

} // namespace

// --- Boxes ---

void DictationController::HoldBox::set(std::filesystem::path url, bool continuation) {
    // The path and the flag change under one lock, so a take cannot pair one clip's path with
    // another clip's flag.
    std::lock_guard lock(lock_);
    url_ = std::move(url);
    continuation_ = continuation;
}

std::optional<std::filesystem::path> DictationController::HoldBox::current() const {
    std::lock_guard lock(lock_);
    return url_;
}

// Reading empties the box, so of two threads racing for the same hold only one gets it.
std::optional<std::pair<std::filesystem::path, bool>> DictationController::HoldBox::take() {
    std::lock_guard lock(lock_);
    if (!url_)
        return std::nullopt;
    std::pair<std::filesystem::path, bool> taken{std::move(*url_), continuation_};
    url_.reset();
    continuation_ = false;
    return taken;
}

// Takes the hold only while it is still the expected clip: a late caller asking for clip A leaves
// the box untouched once clip B has been set.
std::optional<std::filesystem::path>
DictationController::HoldBox::take(const std::filesystem::path& expected) {
    std::lock_guard lock(lock_);
    if (!url_ || *url_ != expected)
        return std::nullopt;
    auto taken = std::move(url_);
    // Moving out of an optional leaves it engaged with a moved-from path, so this reset is what
    // empties the box.
    url_.reset();
    continuation_ = false;
    return taken;
}

bool DictationController::ToggleBox::isLatched() const {
    std::lock_guard lock(lock_);
    return latched_;
}

// Latching again moves the start time on; the session's seconds then count from the latest call.
void DictationController::ToggleBox::latch(MonotonicTime now) {
    std::lock_guard lock(lock_);
    latched_ = true;
    latchedAt_ = now;
}

// A stop request still waiting is cleared too, so it cannot carry over into the next session.
void DictationController::ToggleBox::unlatch() {
    std::lock_guard lock(lock_);
    latched_ = false;
    stopRequested_ = false;
    latchedAt_.reset();
}

void DictationController::ToggleBox::requestStop() {
    std::lock_guard lock(lock_);
    stopRequested_ = true;
}

// Reads and clears in one step, so one request is acted on once however many callers ask.
bool DictationController::ToggleBox::takeStopRequest() {
    std::lock_guard lock(lock_);
    return std::exchange(stopRequested_, false);
}

double DictationController::ToggleBox::latchedSessionSeconds(MonotonicTime now) const {
    std::lock_guard lock(lock_);
    return latchedAt_ ? toSeconds(now - *latchedAt_) : 0;
}

void DictationController::RunBox::reset() {
    std::lock_guard lock(lock_);
    clips_.clear();
}

void DictationController::RunBox::insert(std::filesystem::path url) {
    std::lock_guard lock(lock_);
    clips_.insert(std::move(url));
}

// The set is swapped for an empty one under the lock: a clip inserted at the same time lands
// either in this batch or in the next, and is not lost between them.
std::set<std::filesystem::path> DictationController::RunBox::take() {
    std::lock_guard lock(lock_);
    return std::exchange(clips_, {});
}

void DictationController::ResumeBox::set(bool chain) {
    std::lock_guard lock(lock_);
    pending_ = true;
    chain_ = chain;
}

// An empty result means nothing was pending, while false is a pending resume with the chain flag
// off. Callers have to tell the two apart.
std::optional<bool> DictationController::ResumeBox::take() {
    std::lock_guard lock(lock_);
    if (!std::exchange(pending_, false))
        return std::nullopt;
    return chain_;
}

// Additions and subtractions must balance: isBusy reports work for as long as the count is above
// zero, and shutDown would wait until its deadline.
void DictationController::CountBox::add(int delta) {
    std::lock_guard lock(lock_);
    count_ += delta;
}

int DictationController::CountBox::value() const {
    std::lock_guard lock(lock_);
    return count_;
}

DictationMicrophonePolicy DictationController::PolicyBox::value() const {
    std::lock_guard lock(lock_);
    return policy_;
}

void DictationController::PolicyBox::setValue(DictationMicrophonePolicy policy) {
    std::lock_guard lock(lock_);
    policy_ = policy;
}

// --- Construction ---

std::shared_ptr<DictationController> DictationController::create(Dependencies dependencies) {
    // Wiring hands out weak pointers to the controller, and these are empty until a shared pointer
    // owns it. That is why wire is a separate step and not part of the constructor.
    std::shared_ptr<DictationController> controller(new DictationController(std::move(dependencies)));
    controller->wire();
    return controller;
}

DictationController::DictationController(Dependencies dependencies)
    : deps_(std::move(dependencies))
    , inserter_(deps_.inserter)
    , policyBox_(std::make_shared<PolicyBox>(deps_.settings.dictationMicrophonePolicy().get())) {
    // A supplied recorder replaces the whole system audio chain, and audio_ then stays null.
    recorder_ = deps_.recorder;
    if (!recorder_) {
        // The reader holds the box, not the controller: the audio threads may outlive a dispatch to it.
        audio_ = std::make_unique<SystemDictationAudio>(
            deps_.audio, [box = policyBox_] { return box->value(); }, deps_.backend);
        // The recorder is built on the object audio_ owns, so that object comes first and has to
        // last as long as the recorder uses it.
        recorder_ = DictationRecorder::create(
            *audio_, deps_.audioFiles, deps_.clipFolder, deps_.recorderQueues,
            DictationRecorder::Options{.proactiveDelay = 0.5, .clipLimit = 300, .silenceLimit = 2.5});
    }
    inserter_ = deps_.inserter;
    if (inserter_)
        deliverText = [inserter = inserter_](Delivery delivery) {
            return inserter->deliverOffMain(std::move(delivery));
        };
    // Without a separate clip recorder, the one recorder object fills both roles.
    clips_ = deps_.clipRecorder ? deps_.clipRecorder : std::shared_ptr<DictationClipRecorder>(recorder_);
    if (deps_.focusElements)
        focusProbe_ = std::make_shared<DictationFocusProbe>(*deps_.focusElements);
    monitor_ =
        std::make_unique<DictationHotkeyMonitor>(deps_.keyTaps, deps_.mainQueue, deps_.power, deps_.session);
}

DictationController::~DictationController() {
    // Weak pointers to the controller have expired by now, so key actions still queued do nothing
    // and the control queue needs no flush here.
    permissionWait_.cancel();
    subscriptions_.clear();
    monitor_->stop();
    recorder_->disarm();
}

void DictationController::wire() {
    const std::weak_ptr<DictationController> weak = weak_from_this();
    // Wraps a member function for use as a callback. The callback holds a weak pointer, and the
    // strong one taken for the call keeps the controller alive until the member returns.
    auto call = [weak](void (DictationController::*member)()) {
        return [weak, member] {
            if (auto self = weak.lock())
                ((*self).*member)();
        };
    };

    monitor_->onHoldBegan = call(&DictationController::holdBegan);
    monitor_->onHoldEnded = call(&DictationController::holdEnded);
    monitor_->onHoldCancelled = call(&DictationController::holdCancelled);

    // The automatic stop joins the control queue like the key actions, so it and a key release run
    // one after the other, not at the same time.
    recorder_->onAutoStop = [weak] {
        if (auto self = weak.lock())
            self->onControl(&DictationController::runAutoStop);
    };
    // The handlers for a device change, a re-arm and a write failure are entered directly on the
    // thread the recorder calls from, without a queue in between.
    recorder_->onDeviceChange = call(&DictationController::deviceChangedMidClip);
    recorder_->onReArmed = [weak](bool armed) {
        if (auto self = weak.lock())
            self->recorderReArmed(armed);
    };
    recorder_->onWriteFailure = call(&DictationController::clipWriteFailed);

    // The handler changes the state and starts the permission wait, which are main queue work, so
    // the monitor's call is passed over to that queue.
    monitor_->onTrustLost = [weak, &main = deps_.mainQueue] {
        main.post([weak] {
            if (auto self = weak.lock())
                self->accessibilityLost();
        });
    };
    monitor_->onToggleCombo = call(&DictationController::triggerLongDictationCombo);
    // The box itself, not the controller: the tap thread asks on every key event.
    monitor_->isLongSessionActive = [toggle = toggle_] { return toggle->isLatched(); };
    monitor_->onEscDiscard = call(&DictationController::discardFromEsc);

    // No live set is given, so the clips found are judged by age and size alone.
    DictationClipFiles::pruneKeptClipsSoon(deps_.utilityQueue, deps_.runningTests,
                                           [folder = deps_.clipFolder] { return folder.clipsDirectory(); });

    SettingsManager& settings = deps_.settings;
    Executor& main = deps_.mainQueue;
    // Unlike the settings below, this one drops no repeats, and the value found at start-up is
    // acted on, since it decides whether dictation arms at launch.
    subscriptions_.push_back(settings.dictationEnabled().sink([weak, &main](bool enabled) {
        main.post([weak, enabled] {
            auto self = weak.lock();
            if (!self)
                return;
            // The value found at start-up is never the user's own action.
            const bool seen = std::exchange(self->dictationToggleSeen_, true);
            // The first delivery passes false and later ones pass true. This is what the prompt
            // policy is asked with.
            self->setEnabled(enabled, seen);
        });
    }));
    subscriptions_.push_back(
        followChanges(settings.dictationHotkey(), main, weak,
                      [](DictationController& self, const DictationHotkey& key) { self.applyHotkey(key); }));
    subscriptions_.push_back(
        followChanges(settings.longDictationShortcut(), main, weak,
                      [](DictationController& self, const LongDictationShortcut& shortcut) {
                          self.monitor_->setComboKeyCode(comboKeyCode(shortcut));
                      }));
    subscriptions_.push_back(followChanges(settings.dictationMicrophonePolicy(), main, weak,
                                           [](DictationController& self, DictationMicrophonePolicy policy) {
                                               // The box changes before the recorder is told,
                                               // because the audio side reads the policy from the
                                               // box and would otherwise find the old one.
                                               self.policyBox_->setValue(policy);
                                               self.recorder_->inputPolicyChanged();
                                           }));
    subscriptions_.push_back(followChanges(settings.dictationKeepsHistory(), main, weak,
                                           [](DictationController& self, bool keeps) {
                                               // Switching history off empties what is held;
                                               // switching it on changes nothing here.
                                               if (!keeps)
                                                   self.history_.set({});
                                           }));
    subscriptions_.push_back(deps_.power.observeWake([weak, &main] {
        main.post([weak] {
            if (auto self = weak.lock())
                self->systemWoke();
        });
    }));
}

// A shortcut without a key combination becomes -1, so the monitor is always given a number.
std::int64_t DictationController::comboKeyCode(const LongDictationShortcut& shortcut) {
    return shortcut.dictationKeyCombination().value_or(-1);
}

bool DictationController::isProcessingClips() const {
    return isBusy();
}

// One of three signs is enough: a recognition running, clips pending or a positive count of clips
// on their way. Only the count has a lock here, so calls belong on the thread that changes the
// other two.
bool DictationController::isBusy() const {
    return isTranscribing_ || !pendingClips_.empty() || clipsOnTheirWay_.value() > 0;
}

// --- Switching on and off ---

void DictationController::setEnabled(bool enabled, bool userInitiated) {
    if (shutDown_)
        return;
    if (!enabled) {
        disarm();
        return;
    }
    if (!deps_.permissions.accessibility(DictationPromptPolicy::accessibilityPrompt(userInitiated))) {
        log_.log("dictation enabled but Accessibility not granted yet");
        state_.set(State::off);
        waitForPermissions(userInitiated);
        return;
    }
    // The microphone comes second: while Accessibility is missing, the call has returned above and
    // no microphone request is made.
    const CaptureAuthorization microphone = deps_.permissions.microphoneStatus();
    switch (microphone) {
    case CaptureAuthorization::authorized:
        arm();
        return;
    case CaptureAuthorization::denied:
    case CaptureAuthorization::restricted:
        // A refusal is reported but does not end the attempt. The code below still starts the
        // wait, since the user may grant access later in the system settings.
        deps_.diagnostics.error(ClientErrorCode::permissionMissing, "microphone not authorized",
                                {{"permission", "microphone"},
                                 {"for", "dictation"},
                                 {"status", std::string(statusText(microphone))}});
        break;
    case CaptureAuthorization::notDetermined:
        // One request may be open at a time. Switching on again before the answer comes skips the
        // request and only joins the wait.
        if (DictationPromptPolicy::shouldRequestMicrophone(userInitiated, microphone) &&
            !microphoneRequestPending_) {
            microphoneRequestPending_ = true;
            deps_.permissions.requestMicrophone(
                [weak = weak_from_this(), &main = deps_.mainQueue](bool granted) {
                    main.post([weak, granted] {
                        auto self = weak.lock();
                        if (!self)
                            return;
                        self->microphoneRequestPending_ = false;
                        // A refusal leaves the wait running; an answer after the switch went off is moot.
                        if (granted && !self->shutDown_ && self->deps_.settings.dictationEnabled().get())
                            self->setEnabled(true, true);
                    });
                });
        }
        break;
    }
    log_.log("dictation enabled but microphone not authorized yet");
    state_.set(State::off);
    waitForPermissions(userInitiated);
}

void DictationController::arm() {
    stopWaitingForPermissions();
    // The recorder is armed before the monitor starts, so the first key press finds it ready. If
    // the monitor cannot start, the recorder is disarmed again and neither half stays on.
    recorder_->arm();
    SettingsManager& settings = deps_.settings;
    // The keys are set before the start so that the tap begins with the current settings. The
    // result is ignored because start itself tells whether the tap runs.
    const DictationHotkey key = settings.dictationHotkey().get();
    (void)monitor_->setHotkey(key);
    monitor_->setComboKeyCode(comboKeyCode(settings.longDictationShortcut().get()));
    if (!monitor_->start()) {
        recorder_->disarm();
        state_.set(State::off);
        return;
    }
    state_.set(State::idle);
    log_.log("dictation armed (hold %{public}s)", key.rawValue());
    reportHotkeyConflicts();
    prewarmTranscriberOnce();
}

void DictationController::stopKeysAndFlush() {
    // Answering a waiting key test now spares its caller the full time-out and gives it the real
    // reason.
    cancelProbe(HotkeyProbeResult::dictationOff);
    // A hold in progress ends here, its finish queued on the control queue.
    monitor_->stop();
    // Stopping the monitor ends a hold, but a latched session has no key held down, so it gets a
    // finishing task of its own.
    if (toggle_->isLatched()) {
        toggle_->unlatch();
        // The latched session's clip is recognised, not lost.
        deps_.controlQueue.post([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->finishClip();
        });
    }
    // Nothing queued before runs after the recorder is disarmed.
    flushControlQueue();
}

void DictationController::disarm() {
    stopWaitingForPermissions();
    stopKeysAndFlush();
    recorder_->disarm();
    state_.set(State::off);
    log_.log("dictation disabled");
}

// --- Waiting for the permissions ---

void DictationController::waitForPermissions(bool userInitiated) {
    // The mark is raised here and not lowered, so a later automatic call does not take away the
    // user's earlier request.
    if (userInitiated)
        permissionWaitUserInitiated_ = true;
    if (permissionWait_)
        return;
    // A repeating timer: each firing schedules the next before it ticks, so a tick can end the wait.
    auto schedule = std::make_shared<std::function<void()>>();
    *schedule = [weak = weak_from_this(), schedule = std::weak_ptr(schedule)] {
        // The function refers to itself weakly; a strong reference would form a cycle and never be
        // freed. Between firings waitSchedule_ owns it.
        auto self = weak.lock();
        auto next = schedule.lock();
        if (!self || !next)
            return;
        // The task also keeps the function alive, since the tick may reset waitSchedule_ while the
        // task is still running.
        self->permissionWait_ = self->deps_.mainQueue.postAfter(permissionWaitInterval, [weak, keep = next] {
            auto owner = weak.lock();
            if (!owner)
                return;
            (*keep)();
            owner->permissionWaitTick();
        });
    };
    waitSchedule_ = schedule;
    (*schedule)();
}

void DictationController::stopWaitingForPermissions() {
    permissionWait_.cancel();
    // Clearing the handle matters as well as cancelling: waitForPermissions returns early while
    // one is set and would not start a new wait.
    permissionWait_ = {};
    waitSchedule_.reset();
    permissionWaitUserInitiated_ = false;
}

void DictationController::permissionWaitTick() {
    // The wait ends by itself when dictation is switched off or has been armed by another route.
    if (!deps_.settings.dictationEnabled().get() || state_.get() != State::off) {
        stopWaitingForPermissions();
        return;
    }
    // Ticks never prompt.
    if (!deps_.permissions.accessibility(false) || microphoneRequestPending_)
        return;
    const CaptureAuthorization microphone = deps_.permissions.microphoneStatus();
    if (microphone == CaptureAuthorization::authorized) {
        // Stopped before setEnabled is called, because that call may begin a new wait, which
        // stopping afterwards would cancel.
        stopWaitingForPermissions();
        log_.log("dictation permission granted — arming");
        setEnabled(true, false);
    } else if (microphone == CaptureAuthorization::notDetermined && permissionWaitUserInitiated_) {
        // Accessibility has arrived but the microphone question was never put. Only a wait the
        // user began may put it now; an automatic one keeps ticking.
        stopWaitingForPermissions();
        log_.log("dictation permission granted — arming");
        setEnabled(true, true);
    }
}

// --- Settings reactions ---

void DictationController::applyHotkey(const DictationHotkey& key) {
    // A key test still waiting was meant for the previous key, so it is answered before the key
    // changes.
    cancelProbe(HotkeyProbeResult::notReceived);
    if (monitor_->setHotkey(key)) {
        // While the monitor is stopped there is nothing to report yet; arm does it when dictation
        // is switched on.
        if (monitor_->isRunning())
            reportHotkeyConflicts();
        return;
    }
    // Without a running tap no key could begin or end a clip, so the recorder is not left armed.
    log_.error("dictation hotkey change failed to restart the tap");
    recorder_->disarm();
    state_.set(State::off);
}

void DictationController::reportHotkeyConflicts() {
    const auto rivals =
        HotkeyConflicts::rivals(HotkeyConflicts::competitors(deps_.keyboardWatchers, deps_.ownPid));
    if (rivals.empty())
        return;
    std::string names;
    for (const auto& rival : rivals)
        names += (names.empty() ? "" : ", ") + rival.name;
    // The names go to the system log only; the event below carries just their number and the
    // hotkey.
    log_.log("keyboard also tapped by: %{public}s", names);
    VelLog::info(VelLog::Category::system, "dictationHotkeyRivals",
                 {{"count", std::to_string(rivals.size())},
                  {"hotkey", deps_.settings.dictationHotkey().get().rawValue()}});
}

void DictationController::prewarmTranscriberOnce() {
    if (didPrewarm_ || !deps_.loadModel)
        return;
    // Set before the load runs, so arming again in the meantime does not queue a second load.
    didPrewarm_ = true;
    // The loader and the log are copied into the task, which therefore runs even if the controller
    // has gone.
    deps_.utilityQueue.post([load = deps_.loadModel, log = log_] {
        try {
            load();
        } catch (const std::exception& error) {
            // Recognition loads the model on demand; the next wake tries again.
            log.log("GigaAM prewarm failed: %{public}s", std::string(error.what()));
        }
    });
}

void DictationController::systemWoke() {
    if (!recorder_->isArmed())
        return;
    // Clearing the flag lets the prewarm run again, once for each wake while armed.
    didPrewarm_ = false;
    prewarmTranscriberOnce();
}

void DictationController::accessibilityLost() {
    // The state goes to off further down, so a repeated report stops here and the user is notified
    // once per loss.
    if (state_.get() == State::off)
        return;
    VelLog::warn(VelLog::Category::system, "dictationAccessibilityLost");
    stopKeysAndFlush();
    recorder_->disarm();
    state_.set(State::off);
    deps_.notifications.notifyDictationUnavailable(std::string(accessibilityLostReason),
                                                   deps_.mainQueue.clock().now());
    // When trust returns the wait arms dictation again by itself.
    waitForPermissions(false);
}

// --- Key test and key recording ---

// A waiting key test: the first of the press, the time-out and a cancellation answers it.
class DictationController::ProbeOnce {
public:
    explicit ProbeOnce(Promise<HotkeyProbeResult> promise)
        : promise_(std::move(promise)) {}

    void resume(HotkeyProbeResult result) {
        // The promise is taken out under the lock and resolved outside it. Resolving may continue
        // the waiting coroutine at once, and that calls isFinished, which needs the same mutex.
        // Later calls find the promise gone and do nothing.
        std::optional<Promise<HotkeyProbeResult>> taken;
        {
            std::lock_guard guard(lock_);
            taken = std::exchange(promise_, std::nullopt);
        }
        if (taken)
            taken->resolve(result);
    }
    bool isFinished() const {
        std::lock_guard guard(lock_);
        return !promise_;
    }

private:
    mutable std::mutex lock_;
    std::optional<Promise<HotkeyProbeResult>> promise_;
};

void DictationController::cancelProbe(HotkeyProbeResult result) {
    // The monitor lets go of the probe first, and activeProbe_ is emptied before the answer is
    // given, so code that runs on the answer does not meet the old probe.
    monitor_->disarmProbe();
    if (auto probe = std::exchange(activeProbe_, nullptr))
        probe->resume(result);
}

Task<DictationController::HotkeyProbeResult> DictationController::probeHotkey(Duration timeout) {
    if (state_.get() == State::off || !monitor_->isRunning())
        co_return HotkeyProbeResult::dictationOff;
    // A new test replaces a waiting one, whose caller gets notReceived.
    cancelProbe(HotkeyProbeResult::notReceived);
    const HotkeyProbeResult result =
        co_await Promise<HotkeyProbeResult>::await([&](Promise<HotkeyProbeResult> promise) {
            auto probe = std::make_shared<ProbeOnce>(std::move(promise));
            activeProbe_ = probe;
            monitor_->armProbe([probe] { probe->resume(HotkeyProbeResult::received); });
            // The timer is not cancelled when a press answers first. It still fires, and its
            // resume then has no effect.
            deps_.mainQueue.postAfter(timeout, [weak = weak_from_this(), probe] {
                // Only while the armed probe is still this one: a newer test keeps its own.
                if (auto self = weak.lock(); self && self->activeProbe_ == probe)
                    self->monitor_->disarmProbe();
                probe->resume(HotkeyProbeResult::notReceived);
            });
        });
    // Another test may have started while this coroutine was suspended; its unfinished probe is
    // left in place.
    if (activeProbe_ && activeProbe_->isFinished())
        activeProbe_ = nullptr;
    // The log has two outcomes only, so a test cut short by switching dictation off is written as
    // notReceived.
    VelLog::info(VelLog::Category::system, "dictationHotkeyProbe",
                 {{"key", deps_.settings.dictationHotkey().get().rawValue()},
                  {"result", result == HotkeyProbeResult::received ? "received" : "notReceived"}});
    co_return result;
}

void DictationController::setKeyRecording(bool recording) {
    // Recording on gives 1, off gives 2 and on again gives 3. The first timer then compares 1 with
    // 3 and leaves the second recording paused.
    const std::uint64_t generation = ++keyRecordingGeneration_;
    monitor_->setPaused(recording);
    VelLog::info(VelLog::Category::system, "dictationKeyRecording", {{"on", recording ? "1" : "0"}});
    if (!recording)
        return;
    // The settings window may never end the recording; a later call moves the generation on.
    deps_.mainQueue.postAfter(keyRecordingTimeout, [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self || self->keyRecordingGeneration_ != generation)
            return;
        self->monitor_->setPaused(false);
        VelLog::info(VelLog::Category::system, "dictationKeyRecording", {{"on", "0"}, {"reason", "timeout"}});
    });
}

// --- Key actions ---

void DictationController::onControl(void (DictationController::*member)()) {
    // Callers return at once and the actions run in the order they were posted, so the end of a
    // hold cannot overtake its beginning.
    deps_.controlQueue.post([weak = weak_from_this(), member] {
        if (auto self = weak.lock())
            ((*self).*member)();
    });
}

void DictationController::holdBegan() {
    onControl(&DictationController::runHoldBegan);
}

void DictationController::holdEnded() {
    onControl(&DictationController::runHoldEnded);
}

void DictationController::holdCancelled() {
    onControl(&DictationController::runHoldCancelled);
}

void DictationController::discardFromEsc() {
    onControl(&DictationController::runEscDiscard);
}

void DictationController::triggerLongDictationCombo() {
    onControl(&DictationController::runLongDictationCombo);
}

void DictationController::flushControlQueue() {
    Executor& queue = deps_.controlQueue;
    if (auto* thread = dynamic_cast<ThreadQueue*>(&queue)) {
        // Blocks this thread until the queue has drained or the limit has passed. The outcome is
        // not looked at: the caller goes on either way.
        thread->syncWait(controlFlushTimeout);
        return;
    }
    // A test's scheduler runs its queues on this thread: running what is ready is the flush.
    if (auto* manual = dynamic_cast<ManualScheduler*>(&queue.clock()))
        manual->runUntilIdle();
}

// --- Quit ---

void DictationController::runMainLoop(Duration duration) {
    if (deps_.runMainLoop) {
        deps_.runMainLoop(duration);
        return;
    }
    Executor& main = deps_.mainQueue;
    // A manual scheduler's time moves only when it is advanced; sleeping here would leave the
    // deadlines in shutDown out of reach.
    if (auto* manual = dynamic_cast<ManualScheduler*>(&main)) {
        manual->advance(duration);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + duration;
    auto* queue = dynamic_cast<MainQueue*>(&main);
    while (std::chrono::steady_clock::now() < until) {
        // Ready tasks run back to back, and the 5 ms sleep keeps an idle loop from spinning. A
        // queue of another kind is only waited for, not run.
        if (!queue || !queue->runReady().moreReady)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void DictationController::shutDown(double waitForClips) {
    // Set first, because the loops below run the main queue, where a settings change or a
    // microphone answer may be waiting that would otherwise arm dictation again.
    shutDown_ = true;
    stopWaitingForPermissions();
    // Draining the control queue lets the tasks that finish a last clip run before isBusy is first
    // asked.
    stopKeysAndFlush();
    recorder_->disarm();
    state_.set(State::off);

    Clock& clock = deps_.mainQueue.clock();
    // With a wait of 0 the deadline is already reached and the loop does not run.
    const MonotonicTime deadline = clock.monotonicNow() + seconds(waitForClips);
    const bool wasBusy = isBusy();
    // The main queue is run in short steps instead of blocking, since work posted to it could not
    // finish otherwise.
    while (isBusy() && clock.monotonicNow() < deadline)
        runMainLoop(shutdownStep);
    // A delivery still on the insert queue would open its paste lease after the settle below, and the
    // process would end with the dictated text on the user's clipboard.
    if (inserter_) {
        // Delivery has a limit of its own, so a clip wait that used up all its time still leaves
        // some for the text already being inserted.
        const MonotonicTime drained = clock.monotonicNow() + insertDrainLimit;
        while (inserter_->isDelivering() && clock.monotonicNow() < drained)
            runMainLoop(shutdownStep);
    }
    DictationClipboardLease::settleActiveNow();
    // Logged only if clips were in work when the wait began. Two pending and one in recognition
    // give 3.
    if (wasBusy)
        VelLog::info(VelLog::Category::system, "dictationShutdown",
                     {{"clipsLeft", std::to_string(pendingClips_.size() + (isTranscribing_ ? 1 : 0))}});
}

} // namespace velnor
