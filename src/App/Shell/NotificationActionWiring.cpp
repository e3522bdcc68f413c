/*
 * Turns the user's answers to banners into work on the main queue. Each callback copies what it
 * was given, posts it, and runs it only if this object still exists by then. Answering with record
 * goes furthest: it checks for a block, starts the recording, tells the call-session policy where
 * the recording came from and withdraws the prompt. The other answers are short calls into the
 * policy, the coordinator or the optional hooks.
 */
#include "App/Shell/NotificationActionWiring.hpp"

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Meeting/StartAttempt.hpp"
#include "App/Shell/RecordCommands.hpp"
#include "Detection/CallDetector.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Models/ProcessingJob.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"

#include <exception>
#include <utility>

namespace velnor {

namespace {

// The return sits after the switch so that every path yields a text, while the missing default
// lets the compiler warn when a new kind is added without a case.
std::string_view rawValue(NotificationActionWiring::Context::Kind kind) {
    switch (kind) {
    case NotificationActionWiring::Context::Kind::spontaneousCall:
        break;
    }
    return "spontaneousCall";
}

// Outside the coroutine: GCC 12 miscompiles braced lists in a coroutine frame.
void logRecordFailed(const std::string& description) {
    VelLog::error(VelLog::Category::capture, "notificationRecordFailed", {{"error", description}});
}

} // namespace

NotificationActionWiring::NotificationActionWiring(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

void NotificationActionWiring::configureNotifications() {
    NotificationManager& manager = deps_.notifications;
    // Its answer comes through the main queue, after the callbacks below are in place.
    manager.setup();

    // The callbacks run on other threads: they touch nothing of this object there, only hand work to
    // the main queue, which outlives it, and ask the token once there.
    Executor* main = &deps_.mainQueue;
    const Weak weak = self_.weak();
    // Captures a plain queue pointer and the weak token, never this, so the callbacks can be
    // copied and called from other threads. The work receives the object as an argument once the
    // token has been resolved on the main queue; if the object is gone, the work is dropped.
    auto onMain = [main, weak](auto work) {
        main->post([weak, work = std::move(work)] {
            if (NotificationActionWiring* self = weak.get())
                work(*self);
        });
    };

    // The logger is copied in so that the press is logged at once, on the calling thread, without
    // reaching into this object. The context is copied too, since the reference is only good
    // during the call.
    manager.onRecord.set([onMain, logger = deps_.logger](const Context& context) {
        logger.notice("notification RECORD — kind=%{public}s", rawValue(context.kind));
        onMain([context](NotificationActionWiring& self) {
            spawn(self.deps_.mainQueue, recordFromPrompt(self.self_.weak(), context));
        });
    });
    manager.onSkip.set([onMain, logger = deps_.logger](const Context& context) {
        logger.notice("notification SKIP — kind=%{public}s", rawValue(context.kind));
        // A skip applies to one particular call, so without an identity there is nothing to pass
        // to the policy and the press is only logged.
        if (!context.callIdentity)
            return;
        onMain([identity = *context.callIdentity](NotificationActionWiring& self) { self.skip(identity); });
    });
    manager.onRequiresPairingClicked.set([onMain] {
        onMain([](NotificationActionWiring& self) {
            if (self.deps_.reopenOnboarding)
                self.deps_.reopenOnboarding();
        });
    });
    manager.onRetryTranscription.set([onMain](const FailedTranscriptionContext& context) {
        onMain([context](NotificationActionWiring& self) { self.retryTranscription(context); });
    });
    manager.onFailureRecorded.set([onMain](const std::string& text) {
        onMain([text](NotificationActionWiring& self) { self.deps_.coordinator().noteFailure(text); });
    });
    // The permissions model learns the banner permission from its own re-read.
    manager.onAuthorizationStatusChanged.set([onMain](bool) {
        onMain([](NotificationActionWiring& self) {
            if (self.deps_.refreshPermissions)
                self.deps_.refreshPermissions();
        });
    });
}

// Static and given a weak token because the start can take a while and this object may be
// destroyed meanwhile. The context is taken by value so that it lives in the coroutine frame.
Task<void> NotificationActionWiring::recordFromPrompt(Weak weak, Context context) {
    NotificationActionWiring* self = weak.get();
    if (!self)
        co_return;
    // A missing title and an empty one both fall back to the generic word, so the failure banner
    // always has a name to show.
    const std::string appName = context.title && !context.title->empty() ? *context.title : "звонок";
    // A blocked start ends here with a failure banner; the prompt is not withdrawn on this path.
    if (const auto text = self->deps_.commands.recordBlockReasonText()) {
        self->deps_.logger.error("record from notification blocked: %{public}s", *text);
        self->deps_.notifications.notifyRecordingFailed(appName, *text, true, self->deps_.clock.now());
        co_return;
    }
    Task<bool> start = self->deps_.commands.startRecordingAskingAboutSystemAudio();
    const auto [started, failure] = co_await attemptStart(std::move(start));
    // The earlier pointer may dangle after the wait, so it is fetched again before any member is
    // touched. If the object is gone, the policy is not told and the prompt is not withdrawn.
    if (!(self = weak.get()))
        co_return;
    const Dependencies& deps = self->deps_;
    // Three outcomes follow: a failure is logged and shown, a start is reported to the policy, and
    // neither of the two goes straight to withdrawing the prompt.
    if (failure) {
        const std::string description = userDescription(failure, "неизвестная ошибка");
        deps.logger.error("record from notification failed: %{public}s", description);
        logRecordFailed(description);
        deps.notifications.notifyRecordingFailed(appName, description, true, deps.clock.now());
        co_return;
    }
    if (started) {
        // The prompt's own identity wins, since another call may have become active by now. The
        // detector is asked only when the prompt had none, and with no active call the origin
        // stays without an identity.
        auto identity = context.callIdentity ? context.callIdentity : self->activeCallIdentity();
        deps.callSession.recordingStarted(CallSessionPolicy::RecordingOrigin::prompted(std::move(identity)));
    }
    // Also when nothing started (the user went to the permissions instead): the offer was answered.
    deps.notifications.withdrawPrompt("recordingStarted");
}

std::optional<std::string> NotificationActionWiring::activeCallIdentity() const {
    const auto& call = deps_.detector.activeCall();
    return call ? std::optional<std::string>(call->identity()) : std::nullopt;
}

void NotificationActionWiring::skip(const std::string& identity) {
    deps_.callSession.skip(identity, deps_.clock.now());
}

void NotificationActionWiring::retryTranscription(const FailedTranscriptionContext& context) {
    // Rebuilds the job from the banner's context under its original id, creation time, files and
    // duration; fields not set here keep their defaults.
    ProcessingJob job;
    job.id = context.jobId;
    job.createdAt = context.createdAt;
    job.micURL = context.micURL;
    job.systemURL = context.systemURL;
    job.duration = context.duration;
    deps_.logger.notice("retrying transcription for jobId=%{public}s", context.jobId.toString());
    // The queue ignores a job whose files are already listed, so a second press adds nothing.
    deps_.coordinator().processingQueue().enqueue(std::move(job));
}

} // namespace velnor
