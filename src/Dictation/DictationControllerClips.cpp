// Key holds and the clip lifecycle: from a press of the dictation key to a clip handed on towards
// recognition, across failures and changes of the input device.

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Dictation/DictationController.hpp"
#include "Dictation/DictationError.hpp"
#include "Dictation/DictationHotkeyMonitor.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"

#include <system_error>

namespace velnor {

namespace {

// Turns presses and releases of the dictation key into recorded clips. A press goes through
// startClip, which starts the recorder and puts the file in hold_; a release, a device change or
// the clip limit goes through finishClip, which closes the hold and sends the clip by way of the
// focus queue to enqueue on the main queue. Whoever gets the value from hold_.close owns the clip,
// so two closers cannot both handle it. State, sounds and notifications are touched on the main
// queue, while toggle_ and resume_ carry a long or interrupted session across these steps.
const char* flag(bool value) {
    return value ? "1" : "0";
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// An exception_ptr shows its type only when rethrown. No error and an error of another type both
// give nullopt, which equals no kind, so startFailed reports such errors to diagnostics.
std::optional<DictationError::Kind> dictationErrorKind(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const DictationError& dictation) {
        return dictation.kind();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

// Needs a non-null pointer, because rethrowing a null exception_ptr is undefined.
std::string DictationController::localizedDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
        return "unknown error";
    }
}

// --- Boxes ---

bool DictationController::HoldBox::open(std::filesystem::path url, bool continuation,
                                        const DictationClipRecorder& recorder) {
    std::lock_guard lock(lock_);
    // The recorder may have closed the clip between its start and this call. Storing the url then
    // would leave a hold on a file that is no longer being recorded.
    if (!recorder.isRecording(url))
        return false;
    url_ = std::move(url);
    continuation_ = continuation;
    return true;
}

// Stops the recorder and empties the hold under one lock, so the first of two competing callers
// gets the clip and the other gets nullopt. The recorder is stopped even when nothing is held.
std::optional<DictationController::HoldBox::Closed>
DictationController::HoldBox::close(DictationClipRecorder& recorder) {
    std::lock_guard lock(lock_);
    const auto stopped = recorder.stopClip();
    if (!url_)
        return std::nullopt;
    Closed closed{std::move(*url_), continuation_, 0};
    // Moving the path out leaves the optional engaged, so this reset is what marks the hold as
    // empty.
    url_.reset();
    continuation_ = false;
    // A held clip the recorder had already closed by itself (disarmed) has no length to keep.
    if (stopped && stopped->url == closed.url)
        closed.seconds = stopped->seconds;
    return closed;
}

void DictationController::ClipGate::begin(Uuid ticket) {
    std::lock_guard lock(lock_);
    ticket_ = ticket;
    task_.reset();
}

// By the time the handle arrives its clip may have finished or expired. The ticket check then
// drops the handle instead of tying it to another clip.
void DictationController::ClipGate::attach(TaskHandle<void> task, Uuid ticket) {
    std::lock_guard lock(lock_);
    if (ticket_ == ticket)
        task_ = std::move(task);
}

// Races with expire for the same ticket: whichever takes the lock first clears it, and the other
// is told it lost.
bool DictationController::ClipGate::finish(Uuid ticket) {
    std::lock_guard lock(lock_);
    if (ticket_ != ticket)
        return false;
    ticket_.reset();
    task_.reset();
    return true;
}

DictationController::ClipGate::Expired DictationController::ClipGate::expire(Uuid ticket) {
    std::lock_guard lock(lock_);
    if (ticket_ != ticket)
        return {};
    ticket_.reset();
    // The task is handed out so that the caller can cancel it outside the lock. It is empty when
    // the ticket expired before attach, and the claim still counts.
    return {true, std::exchange(task_, std::nullopt)};
}

// That pendingChain has a value is what matters here; false still asks for a resume. A cut clip
// with ok true and the key still down gives resume. With the key up and no latch the answer is
// ignore even when ok is false, so no failure is announced once the dictation is over.
DictationController::ReArmAction DictationController::afterReArm(std::optional<bool> pendingChain, bool ok,
                                                                 bool latched, bool holding) {
    if (!pendingChain || (!latched && !holding))
        return ReArmAction::ignore;
    return ok ? ReArmAction::resume : ReArmAction::giveUp;
}

// --- Holds ---

void DictationController::onMain(std::function<void(DictationController&)> work) {
    deps_.mainQueue.post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

void DictationController::setIdleIfArmed() {
    if (clips_->isArmed())
        state_.set(State::idle);
}

void DictationController::deleteClipSoon(std::filesystem::path url) {
    deps_.utilityQueue.post([url = std::move(url)] { removeQuietly(url); });
}

void DictationController::runHoldBegan() {
    if (toggle_->isLatched()) {
        // The long session ends when this key comes up.
        toggle_->requestStop();
        return;
    }
    // Told of the press before the start, because startClip can fail at once and signalFailure
    // then asks this cue whether to sound.
    failureCue_.newPress();
    startClip(false, true, false);
}

void DictationController::runHoldEnded() {
    // Asked before the latch is tested: on the release that ends a long session both are set, and
    // the latch test alone would leave the clip running.
    if (toggle_->takeStopRequest()) {
        toggle_->unlatch();
        finishClip();
        return;
    }
    // The release of the key that began or joined a long session leaves its clip running.
    if (toggle_->isLatched())
        return;
    finishClip();
}

void DictationController::runHoldCancelled() {
    if (toggle_->isLatched()) {
        // The press belonged to a shortcut: the session goes on.
        (void)toggle_->takeStopRequest();
        return;
    }
    const auto closed = hold_.close(*clips_);
    if (!closed)
        return;
    deleteClipSoon(closed->url);
    onMain([url = closed->url](DictationController& self) {
        self.state_.set(State::idle);
        self.coldClips_.erase(url);
    });
    log_.log("dictation clip dropped — the key was part of a shortcut");
}

void DictationController::startClip(bool continuation, bool cue, bool requireKeyHeld) {
    // Only a new press is fresh. Continuations and restarts keep dictationRun_, so Esc can throw
    // away all clips of the run.
    const bool fresh = !continuation && !requireKeyHeld;
    if (fresh)
        dictationRun_.reset();
    std::filesystem::path url;
    try {
        url = clips_->start(fresh);
    } catch (...) {
        startFailed(std::current_exception(), continuation, requireKeyHeld);
        return;
    }
    const bool cold = clips_->lastClipWasCold();
    dictationRun_.insert(url);
    if (!hold_.open(url, continuation, *clips_)) {
        // Closed before it could be held (a device change): nobody else has it.
        removeQuietly(url);
        onMain([](DictationController& self) { self.setIdleIfArmed(); });
        return;
    }
    // The release may have come between two clips and found nothing to finish. Without this test
    // the new clip would record with no release left to end it.
    if (requireKeyHeld && !toggle_->isLatched() && !monitor_->isCurrentlyHolding()) {
        // The key went up while the restart was starting.
        finishClip();
        return;
    }
    onMain([url, cold](DictationController& self) {
        if (cold)
            self.coldClips_.insert(url);
        if (self.clips_->isArmed())
            self.state_.set(State::recording);
    });
    if (continuation || !cue)
        return;
    // A tap released before this is over makes no sound.
    deps_.mainQueue.postAfter(startCueDelay, [weak = weak_from_this(), url] {
        auto self = weak.lock();
        // Compared with this url, not just with an empty hold: a quick second press holds another
        // file and has a delay of its own.
        if (self && self->hold_.current() == url)
            self->deps_.sounds.play(DictationSound::pop);
    });
}

void DictationController::startFailed(const std::exception_ptr& error, bool continuation,
                                      bool requireKeyHeld) {
    const auto kind = dictationErrorKind(error);
    using Kind = DictationError::Kind;
    if (kind == Kind::alreadyRecording || kind == Kind::disarmed)
        return;
    // A failed restart also ends the long session, or the toggle would stay latched with no clip
    // recording.
    if (continuation || requireKeyHeld) {
        toggle_->unlatch();
        onMain([](DictationController& self) { self.setIdleIfArmed(); });
    }
    const std::string description = localizedDescription(error);
    log_.error("dictation start failed: %s", description);
    VelLog::error(VelLog::Category::system, "dictationStartFailed",
                  {{"continuation", flag(continuation)}, {"error", description}});
    // The user can mend these; the others are ours to hear about.
    if (kind != Kind::noInputDevice && kind != Kind::microphoneDenied && kind != Kind::accessibilityDenied)
        deps_.diagnostics.error(ClientErrorCode::dictationStartFailed, VelLog::describe(error),
                                {{"continuation", flag(continuation)}});
    signalFailure(error);
    onMain([reason = std::string(startFailedPrefix) + description](DictationController& self) {
        self.deps_.notifications.notifyDictationUnavailable(reason, self.deps_.mainQueue.clock().now());
    });
}

// A null error is allowed and matches no kind; recorderReArmed and clipWriteFailed pass one.
void DictationController::signalFailure(const std::exception_ptr& error) {
    if (dictationErrorKind(error) == DictationError::Kind::alreadyRecording)
        return;
    if (!failureCue_.take())
        return;
    onMain([](DictationController& self) { self.deps_.sounds.play(DictationSound::basso); });
}

// True means a clip was handed on. deviceChangedMidClip keeps the answer as the next clip's
// continuation flag, so a clip dropped for being short leaves nothing to chain to.
bool DictationController::finishClip() {
    auto closed = hold_.close(*clips_);
    if (!closed)
        return false;
    onMain([](DictationController& self) { self.state_.set(State::idle); });
    if (closed->seconds < minimumClipSeconds) {
        removeQuietly(closed->url);
        onMain([url = closed->url](DictationController& self) { self.coldClips_.erase(url); });
        return false;
    }
    // Counted and listed before the post, so that enqueue cannot undo either first. While the
    // count is above zero processQueue keeps discardedClips_, and the prune spares the listed
    // files.
    clipsOnTheirWay_.add(1);
    {
        std::lock_guard lock(onTheirWay_->lock);
        onTheirWay_->clips.insert(closed->url);
    }
    // Off the control queue: a focus query that hangs must not delay the next press.
    deps_.focusQueue.post([weak = weak_from_this(), probe = focusProbe_, &main = deps_.mainQueue,
                           url = std::move(closed->url), continuation = closed->continuation] {
        std::optional<DictationFocusSnapshot> target;
        if (probe)
            target = probe->capture();
        main.post([weak, url, continuation, target] {
            auto self = weak.lock();
            if (!self)
                return;
            self->clipsOnTheirWay_.add(-1);
            self->enqueue(url, continuation, target);
        });
    });
    return true;
}

// --- Input-device changes ---

void DictationController::deviceChangedMidClip() {
    const bool latched = toggle_->isLatched();
    // Read before the clip closes.
    const bool holding = !latched && monitor_->isCurrentlyHolding();
    const bool queued = finishClip();
    const bool resumes = latched || holding;
    if (resumes)
        resume_.set(queued);
    log_.log("dictation clip closed — input device changed (resume: %{bool,public}d)", resumes);
    VelLog::info(VelLog::Category::system, "dictationDeviceChange", {{"resume", flag(resumes)}});
}

void DictationController::recorderReArmed(bool ok) {
    // Taking empties resume_, so a second report without a new device change is ignored.
    const std::optional<bool> chain = resume_.take();
    switch (afterReArm(chain, ok, toggle_->isLatched(), monitor_->isCurrentlyHolding())) {
    case ReArmAction::ignore:
        return;
    case ReArmAction::resume:
        // A new press may start a clip before this job runs, hence the isRecording test inside.
        // The chain has a value here, since afterReArm gives resume only with one.
        deps_.controlQueue.post([weak = weak_from_this(), continuation = *chain] {
            auto self = weak.lock();
            if (self && !self->clips_->isRecording())
                self->startClip(continuation, false, true);
        });
        return;
    case ReArmAction::giveUp:
        toggle_->unlatch();
        log_.error("dictation could not resume after an input device change");
        VelLog::error(VelLog::Category::system, "dictationResumeFailed");
        signalFailure(nullptr);
        onMain([](DictationController& self) {
            self.state_.set(State::idle);
            self.deps_.notifications.notifyDictationUnavailable(std::string(resumeFailedReason),
                                                                self.deps_.mainQueue.clock().now());
        });
        return;
    }
}

} // namespace velnor
