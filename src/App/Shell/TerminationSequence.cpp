/*
 * Decides whether a quit may go ahead at once and runs the steps that end the process. A request
 * that finds a recording running or starting is put off: the user is asked, or the recording is
 * stopped directly, and both routes meet in stopThenReply(), which hands the stop to QuitGate and
 * sends the delayed answer. pending_ holds the stage of that quit, so a forced quit and the open
 * alert do not both answer it. Coroutines and callbacks keep a weak token and look the object up
 * again after a wait.
 */
#include "App/Shell/TerminationSequence.hpp"

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AlertPresenter.hpp"
#include "App/Shell/QuitGate.hpp"
#include "Detection/CallDetector.hpp"
#include "Detection/MicActivityMonitor.hpp"
#include "Platform/CurrentAppleEvent.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Async.hpp"
#include "Support/Executor.hpp"

#include <utility>

namespace velnor {

namespace {

// Lets a step be left out: calling an empty std::function throws std::bad_function_call, which
// would break off the sequence halfway.
void call(const std::function<void()>& hook) {
    if (hook)
        hook();
}

// The button order matters: askThenStop() takes index 0 as the choice to stop and quit.
Alert quitDuringRecordingAlert() {
    return Alert{.style = Alert::Style::warning,
                 .message = "Идёт запись встречи",
                 .informativeText = "Если выйти сейчас, запись остановится и будет обработана как обычно.",
                 .buttons = {"Остановить запись и выйти", "Продолжить запись"}};
}

} // namespace

TerminationSequence::TerminationSequence(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

TerminationSequence::~TerminationSequence() = default;

TerminationSequence::TerminateReply TerminationSequence::applicationShouldTerminate() {
    if (!coordinatorExists())
        return TerminateReply::terminateNow;
    MeetingCoordinator& coordinator = deps_.coordinator();
    // A recording that is still starting counts too, although state() may not report it as
    // recording yet.
    if (!coordinator.state().get().isRecording() && !coordinator.isStartingRecording())
        return TerminateReply::terminateNow;
    // Either sign is enough. The Apple event is read here, while the quit request is still being
    // handled.
    const bool systemInitiated = (deps_.isSystemPoweringOff && deps_.isSystemPoweringOff()) ||
                                 QuitReason::isSystemInitiated(deps_.appleEvent.current());
    VelLog::info(VelLog::Category::system, "quitDuringRecording",
                 {{"systemInitiated", systemInitiated ? "true" : "false"}});
    if (systemInitiated) {
        stopThenReply();
        return TerminateReply::terminateLater;
    }
    // The alert is answered later while the main queue goes on, so the quit is answered later too.
    call(deps_.activate);
    // Set before the spawn, because askThenStop() and forceQuit() both act only while this is
    // asking.
    pending_ = PendingQuit::asking;
    spawn(deps_.mainQueue, askThenStop(self_.weak()));
    return TerminateReply::terminateLater;
}

void TerminationSequence::forceQuit() {
    if (pending_ != PendingQuit::asking)
        return;
    deps_.logger.notice("quit asked again — stopping the recording without waiting for the answer");
    // The alert is not closed here; its later answer is dropped, since pending_ is then no longer
    // asking.
    stopThenReply();
}

Task<void> TerminationSequence::askThenStop(Weak weak) {
    TerminationSequence* self = weak.get();
    if (!self)
        co_return;
    // Copied before the wait, so the quit can still be answered if the object is gone when the
    // alert returns.
    const auto reply = self->deps_.replyToApplicationShouldTerminate;
    const std::size_t answer = co_await self->deps_.alerts.present(quitDuringRecordingAlert());
    if (!(self = weak.get())) {
        // Nobody is left to stop the recording or to keep running for.
        if (reply)
            reply(true);
        co_return;
    }
    // A forced quit has taken over meanwhile and answers the quit itself.
    if (self->pending_ != PendingQuit::asking)
        co_return;
    if (answer != 0) {
        self->pending_ = PendingQuit::none;
        if (reply)
            reply(false);
        co_return;
    }
    self->stopThenReply();
}

// Moving to stopping makes a second forceQuit() or a late alert answer do nothing. The reply is
// captured by value, so it goes out even without the object, and it is true whether or not the
// stop succeeded.
void TerminationSequence::stopThenReply() {
    pending_ = PendingQuit::stopping;
    QuitGate::stopThenReply(
        deps_.mainQueue, quitTimeout, [weak = self_.weak()] { return stopForQuit(weak); },
        [weak = self_.weak(), reply = deps_.replyToApplicationShouldTerminate] {
            if (TerminationSequence* self = weak.get())
                self->pending_ = PendingQuit::none;
            if (reply)
                reply(true);
        });
}

Task<void> TerminationSequence::stopForQuit(Weak weak) {
    if (TerminationSequence* self = weak.get()) {
        try {
            co_await self->deps_.coordinator().stopRecording("quit");
        } catch (...) {
            // The application goes all the same; the wait below lets a deferred stop run.
        }
    }
    // Looked up again because the object may have gone during the stop.
    if (TerminationSequence* self = weak.get())
        co_await self->deps_.coordinator().waitUntilStartSettles(quitTimeout);
}

void TerminationSequence::applicationWillTerminate() {
    VelLog::info(VelLog::Category::system, "appStop");
    if (deps_.shutDownDictation)
        deps_.shutDownDictation(dictationClipWait);
    call(deps_.removeObservers);
    call(deps_.stopPermissionsLiveUpdates);
    deps_.detector.stop();
    // Posts to the monitor's own queue; termination does not wait for it.
    if (deps_.monitor)
        deps_.monitor->stop();
    deps_.pollWorker.stop();
    // Comes before the controller is stopped, while it can still act.
    call(deps_.installUpdateOnQuitIfSafe);
    call(deps_.stopUpdateController);
    call(deps_.stopCrashReporter);
    call(deps_.unregisterCrashSubscriber);
    call(deps_.endCrashReporterCleanly);
    call(deps_.stopTimer);
    deps_.hotKeys.unregisterAll();
    call(deps_.cancelSubscriptions);
    if (coordinatorExists())
        deps_.coordinator().processingQueue().requestShutdown();
}

} // namespace velnor
