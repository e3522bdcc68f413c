// Recording control: start, stop, pause, capture incidents and the disk-space watch.

#include "App/Meeting/DetachedWork.hpp"
#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Meeting/RecordingError.hpp"
#include "Capture/CaptureEngine.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Platform/Audio/CaptureDevices.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Power/SleepBlocker.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Processing/TrackMixing.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/DiskSpace.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <typeinfo>
#include <utility>
#include <vector>

namespace velnor {

namespace fs = std::filesystem;

namespace {

constexpr auto capture = VelLog::Category::capture;
constexpr auto streamRecovery = VelLog::Category::streamRecovery;

// The text an error shows the user.
std::string localizedDescription(const std::exception_ptr& error) {
    // Rethrowing is the way to look inside an exception_ptr. The pointer must not be null, since
    // rethrowing a null one is undefined; the callers pass what current_exception gave them in a
    // catch block.
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Неизвестная ошибка";
    }
}

// The structured-log context of a failed capture start: the error's type and its text.
VelLog::Context startFailureContext(const std::exception_ptr& error) {
    // Stays "Error" for a thrown value that is neither of the two types caught below.
    std::string type = "Error";
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        type = e.typeName();
    } catch (const std::exception& e) {
        // The name of the dynamic type, in whatever spelling the compiler gives it, so it suits a
        // log rather than the user.
        type = typeid(e).name();
    } catch (...) {
    }
    return {{"error", type}, {"reason", localizedDescription(error)}};
}

// Wraps the sleep in a task of its own, which waitUntilStartSettles can then shield from its
// caller's cancellation.
Task<void> pauseFor(Duration delay) {
    co_await sleepFor(delay);
}

// The rival of the disk measurement in measureBeforeStart: it yields the same empty value as a
// measurement without a result, so the caller has one case to handle.
Task<std::optional<std::int64_t>> noAnswerAfter(Duration delay) {
    co_await sleepFor(delay);
    co_return std::nullopt;
}

// Rounds to the nearest second, halves away from zero: 2.4 s gives 2 and 2.5 s gives 3. Pauses are
// rounded one by one, so a sum of them can differ from the true total by up to half a second per
// pause.
int roundedSeconds(Duration elapsed) {
    return static_cast<int>(std::lround(toSeconds(elapsed)));
}

} // namespace

// Stops the recording in a main-queue task of its own, so that whoever asks is not holding it up and
// cannot cut it short; a failed stop shows itself in the state.
void MeetingCoordinator::stopInOwnTask(Weak weak, std::string reason) {
    MeetingCoordinator* self = weak.get();
    if (!self)
        return;
    spawn(self->deps_.mainQueue, [weak, reason = std::move(reason)]() -> Task<void> {
        // Looked up again because the coordinator may have gone between the spawn and the moment
        // this task runs.
        MeetingCoordinator* self = weak.get();
        if (!self)
            co_return;
        auto stopping = self->stopRecording(reason);
        try {
            co_await std::move(stopping);
        } catch (...) {
        }
    });
}

MeetingCoordinator::MeetingCoordinator(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

// The watch refers to the coordinator weakly and would end by itself after its next sleep;
// cancelling spares that wait.
MeetingCoordinator::~MeetingCoordinator() {
    cancelDiskSpaceWatchdog();
}

void MeetingCoordinator::assertOnMainQueue() const {
    assert(deps_.mainQueue.isCurrent() && "MeetingCoordinator is used on the main queue only");
}

Date MeetingCoordinator::now() const {
    return deps_.mainQueue.clock().now();
}

// An unset check counts as a missing model, so startRecording refuses.
bool MeetingCoordinator::isMeetingModelReady() const {
    return deps_.gigaamAvailable && deps_.gigaamAvailable();
}

void MeetingCoordinator::noteFailure(std::string message) {
    lastFailure_.set(std::move(message));
}

void MeetingCoordinator::acknowledgeLastFailure() {
    lastFailure_.set(std::nullopt);
}

// The state carries the short text and `lastFailure_` the full one. They are cleared separately: a
// new start resets the error state at once, but `lastFailure_` stays until it is acknowledged or a
// recording has begun.
void MeetingCoordinator::showFailure(const std::string& shortText, const std::string& failure) {
    state_.set(State::error(shortText));
    lastFailure_.set(failure);
}

// Prompts only when the user has not decided yet; an earlier refusal gives false without a
// question.
Task<bool> MeetingCoordinator::microphoneAuthorized() {
    CaptureDevices& devices = deps_.captureDevices;
    auto status = devices.authorizationStatus();
    if (status == CaptureAuthorizationStatus::notDetermined) {
        // The answer itself is not trusted: the status read afterwards decides.
        auto ask = [&devices](Promise<bool> answer) {
            devices.requestAccess([answer](bool granted) { answer.resolve(granted); });
        };
        co_await Promise<bool>::await(ask);
        status = devices.authorizationStatus();
    }
    co_return status == CaptureAuthorizationStatus::authorized;
}

// Returns to let the start go on and throws to refuse it. Granted passes, denied and timed out
// refuse, and other unknown verdicts pass, because startRecording asks the engine afterwards
// whether the system-audio tap failed.
Task<void> MeetingCoordinator::checkSystemAudioBeforeStart(SystemAudioStartMode mode) {
    if (mode == SystemAudioStartMode::microphoneOnly) {
        VelLog::info(capture, "systemAudioMicrophoneOnly");
        co_return;
    }
    auto checking = deps_.systemAudioAccess.check();
    const SystemAudioProbeResult verdict = co_await std::move(checking);
    switch (verdict.kind) {
    case SystemAudioProbeResult::Kind::granted:
        co_return;
    case SystemAudioProbeResult::Kind::denied:
        VelLog::warn(capture, "systemAudioDenied");
        throw RecordingError::systemAudioDenied();
    case SystemAudioProbeResult::Kind::unknown:
        // No answer in time is refused like a denial and shows the user the same text; only the
        // log tells the two apart.
        if (verdict.reason == SystemAudioProbeResult::Reason::timedOut) {
            VelLog::warn(capture, "systemAudioUnanswered");
            throw RecordingError::systemAudioDenied();
        }
        VelLog::info(capture, "systemAudioCheckInconclusive",
                     {{"reason", std::string(toString(verdict.reason))}});
        co_return;
    }
}

// Races the measurement against a timer, so a slow volume can't hold up the start. Empty means
// either that the time ran out or that nothing could be measured, and the start then goes on
// without a low-space warning.
Task<std::optional<std::int64_t>> MeetingCoordinator::measureBeforeStart(fs::path folder) {
    std::vector<Task<std::optional<std::int64_t>>> racers;
    racers.push_back(detached(deps_.startMeasureQueue, [&files = deps_.fileSystem, folder] {
        return DiskSpace::availableDiskSpaceBytes(files, folder);
    }));
    racers.push_back(noAnswerAfter(startMeasureTimeout));
    auto first = firstOf(std::move(racers));
    co_return co_await std::move(first);
}

// Returns false if a recording or another start is already under way, throws if the start is
// refused or fails, and returns true once the recording was published, even if a deferred stop
// ended it right away. The permission checks come before the target is resolved and the engine
// touched, so a refusal leaves no capture to undo.
Task<bool> MeetingCoordinator::startRecording(SystemAudioStartMode mode) {
    assertOnMainQueue();
    // An earlier error doesn't block a new start: it becomes idle here, and the next check then
    // lets only idle through.
    if (state_.get().isError())
        state_.set(State::idle());
    if (state_.get().kind != State::Kind::idle || isStarting_)
        co_return false;
    // Set before the first co_await. Other main-queue work can run at each await below, and this
    // flag is what makes a second start return false and a stop request wait.
    isStarting_ = true;
    pendingStop_ = false;
    captureLostWhileStarting_.reset();
    // Every way out of the start, by return or by throw, ends it; a stop deferred to a failed start goes.
    struct StartScope {
        MeetingCoordinator& self;
        ~StartScope() {
            self.isStarting_ = false;
            self.pendingStop_ = false;
            self.captureLostWhileStarting_.reset();
        }
    } scope{*this};

    // Needs no await and no prompt, so the user isn't asked for permissions when the recording
    // couldn't be processed anyway.
    if (!isMeetingModelReady()) {
        showFailure(std::string(modelMissingText), std::string(modelMissingText));
        throw RecordingError::modelMissing();
    }
    if (!co_await microphoneAuthorized()) {
        deps_.diagnostics.error(ClientErrorCode::permissionMissing, "microphone not authorized",
                                {{"permission", "microphone"}, {"for", "recording"}});
        showFailure(std::string(microphoneDeniedText), std::string(microphoneDeniedText));
        throw RecordingError::microphoneDenied();
    }
    // A refusal here leaves by exception without showFailure, unlike the two checks above: the
    // state stays idle and the caller learns the reason from the RecordingError.
    co_await checkSystemAudioBeforeStart(mode);

    auto resolving = deps_.resolveRecordingTarget(recordingTargetTimeout);
    const RecordingTarget target = co_await std::move(resolving);
    if (deps_.noteRecordingTarget)
        deps_.noteRecordingTarget(target);
    // Kept for watchDiskSpace, which measures this same folder for as long as the recording runs.
    activeRecordingsDirectory_ = target.directory;

    auto measuring = measureBeforeStart(target.directory);
    const std::optional<std::int64_t> available = co_await std::move(measuring);
    // Low space only warns at this point and the start goes on; stopping is left to the watch,
    // which uses the critical limit.
    if (available && *available < DiskSpace::warningBytes)
        deps_.notifications.notifyLowDiskSpace(*available, false);

    // The date is taken before the engine starts and becomes the start time in the state, so the
    // time the engine needs to start counts towards the elapsed time.
    Meeting meeting{.id = Uuid::random(), .date = now()};
    deps_.logger.info("Starting recording...");
    CaptureEngine& engine = *deps_.captureEngine;
    std::exception_ptr startError;
    auto starting = engine.start(deps_.settings.selectedMicrophone().get(), target.directory,
                                 mode != SystemAudioStartMode::microphoneOnly);
    try {
        co_await std::move(starting);
    } catch (...) {
        startError = std::current_exception();
    }
    if (startError) {
        const std::string description = localizedDescription(startError);
        deps_.logger.error("CaptureEngine.start() failed: %s", description);
        VelLog::error(capture, "startFailed", startFailureContext(startError));
        deps_.diagnostics.error(ClientErrorCode::recordingStartFailed,
                                ClientDiagnostics::describe(startError) + " — " + description);
        showFailure(description, description);
        std::rethrow_exception(startError);
    }
    // Counted only after the engine has started, so refused and failed starts are left out.
    deps_.diagnostics.count(ClientCounter::recordings, 1);

    auto readingFailure = engine.systemAudioFailure();
    // A failed system-audio tap doesn't fail the start: the recording goes on and the user is
    // notified.
    if (const auto failure = co_await std::move(readingFailure)) {
        deps_.logger.error("system audio tap failed to start: %{public}s", *failure);
        deps_.notifications.notifySystemAudioSuspected();
    }
    // Must precede publishing. Reports reach the main queue while this awaits; the state is not
    // recording yet, so handleStreamFailed stores a lost stream in `captureLostWhileStarting_`,
    // which is read below.
    co_await installIncidentHandlers();
    deps_.sleepBlocker.hold(SleepBlocker::recordingKey, SleepBlocker::recordingReason);

    // From here to the check for a lost capture nothing is awaited, so other main-queue tasks see
    // the new state, meeting and pause counters together.
    state_.set(State::recording(meeting.date));
    lastFailure_.set(std::nullopt);
    currentMeeting_ = meeting;
    pauseCount_ = 0;
    pausedSeconds_ = 0;
    pauseStartedAt_.reset();
    isPaused_.set(false);

    startDiskSpaceWatchdog();
    deps_.logger.info("Recording started");
    VelLog::info(capture, "recordingStarted");

    if (auto lost = std::exchange(captureLostWhileStarting_, std::nullopt)) {
        // The engine lost its stream before the recording was published: stop it as any lost capture,
        // which also serves a stop deferred meanwhile.
        pendingStop_ = false;
        announceCaptureLost(*lost);
        // `isStarting_` is still true, but the state is already recording, so shouldDeferStop
        // gives false and the stop is carried out now instead of being deferred again.
        auto stopping = stopRecording("captureLost");
        try {
            co_await std::move(stopping);
        } catch (...) {
            // The failed stop shows itself in the state.
        }
    } else if (pendingStop_) {
        pendingStop_ = false;
        VelLog::info(capture, "deferredStopApplied", {{"reason", pendingStopReason_}});
        auto stopping = stopRecording(pendingStopReason_);
        try {
            co_await std::move(stopping);
        } catch (...) {
            // The failed stop shows itself in the state.
        }
    }
    co_return true;
}

// Polls until the start has ended or the time is up and doesn't say which, so a caller that cares
// must look again. The deadline uses the monotonic clock, so a change of the wall clock neither
// shortens nor stretches it.
Task<void> MeetingCoordinator::waitUntilStartSettles(Duration timeout) {
    Executor& here = co_await currentExecutor();
    const MonotonicTime deadline = here.clock().monotonicNow() + timeout;
    while (isStarting_ && here.clock().monotonicNow() < deadline) {
        // A pause of its own: a cancelled caller would otherwise end every pause at once and spin.
        auto pausing = shielded(here, pauseFor(settlePollInterval));
        co_await std::move(pausing);
    }
}

// True only before the recording is published. In the last stretch of a start, with `isStarting_`
// and the recording state both set, it is false and the stop runs directly.
bool MeetingCoordinator::shouldDeferStop(bool isStarting, bool isRecording, bool isStopping) {
    return isStarting && !isRecording && !isStopping;
}

Task<void> MeetingCoordinator::stopRecording(std::string reason) {
    assertOnMainQueue();
    // A copy taken before the awaits; its start time is needed at the end to work out the
    // duration.
    const State state = state_.get();
    if (shouldDeferStop(isStarting_, state.isRecording(), isStopping_)) {
        // startRecording acts on this once it has published the recording, or drops it if the
        // start fails. When several stops are requested, the last reason wins.
        pendingStop_ = true;
        pendingStopReason_ = reason;
        deps_.logger.log("stop requested while the recording is still starting — deferred (%{public}s)",
                         reason);
        VelLog::info(capture, "stopDeferredWhileStarting", {{"reason", reason}});
        co_return;
    }
    // Stopping when nothing is recorded, or while another stop runs, returns quietly. Returning
    // therefore doesn't prove that the other stop has finished.
    if (!state.isRecording() || isStopping_)
        co_return;
    VelLog::info(capture, "stopRequested", {{"reason", reason}});
    // Set before the first await so that a second stop returns above. Both the failing and the
    // normal way out must clear it, or no later recording could be stopped.
    isStopping_ = true;
    deps_.logger.info("Stopping recording (will enqueue for processing)...");

    deps_.sleepBlocker.release(SleepBlocker::recordingKey);
    cancelDiskSpaceWatchdog();

    std::pair<fs::path, fs::path> tracks;
    std::exception_ptr stopError;
    try {
        // Shielded: a caller cancelled meanwhile must not leave the track files half closed.
        auto stopping = shielded(deps_.mainQueue, deps_.captureEngine->stop());
        tracks = co_await std::move(stopping);
    } catch (...) {
        // Kept for later because co_await isn't allowed in a catch block and the handlers have to
        // be cleared after a failed stop too.
        stopError = std::current_exception();
    }
    // The next recording installs its own; a report meanwhile waits for them in the engine.
    auto clearing = shielded(deps_.mainQueue, clearIncidentHandlers());
    co_await std::move(clearing);
    if (stopError) {
        const std::string description = localizedDescription(stopError);
        deps_.logger.error("CaptureEngine.stop() failed: %s", description);
        // No job is enqueued, as there are no track paths to give it. The error state doesn't
        // block the next recording, since startRecording resets it.
        showFailure(description, description);
        isStopping_ = false;
        std::rethrow_exception(stopError);
    }
    const auto& [micURL, systemURL] = tracks;
    deps_.logger.info("Audio saved: mic=%s, system=%s", micURL.filename().string(),
                      systemURL.filename().string());

    const Date stoppedAt = now();
    // The job takes over the meeting's id and date; the fallbacks give it a fresh id and the stop
    // time if no meeting is set.
    const Uuid id = currentMeeting_ ? currentMeeting_->id : Uuid::random();
    const Date createdAt = currentMeeting_ ? currentMeeting_->date : stoppedAt;
    // A stop during a pause closes that pause here; otherwise its time would count as recorded.
    if (isPaused_.get() && pauseStartedAt_)
        pausedSeconds_ += roundedSeconds(stoppedAt - *pauseStartedAt_);
    pauseStartedAt_.reset();
    isPaused_.set(false);

    // With 100 s elapsed and 30 s paused, the job's duration is 70 s. The floor of zero below
    // matters because pauses are rounded: 1.6 s elapsed with a pause of 1.5 s, rounded to 2, would
    // give -0.4.
    const double elapsed = toSeconds(stoppedAt - state.startedAt);
    ProcessingJob job{
        .id = id,
        .createdAt = createdAt,
        .micURL = micURL,
        .systemURL = systemURL,
        .duration = std::max(0.0, elapsed - pausedSeconds_),
        .stage = ProcessingJob::Stage::queued,
        .transcriptionProgress = 0,
        .pauseCount = pauseCount_,
        .pausedSeconds = pausedSeconds_,
    };
    // Nothing is awaited between here and the end, so no other main-queue task can start a
    // recording before the meeting and the stop flag are cleared.
    processingQueue().enqueue(std::move(job));

    currentMeeting_.reset();
    state_.set(State::idle());
    deps_.logger.info("Recording stopped and enqueued, ready for next");
    isStopping_ = false;
}

// Each branch changes the flag and the pause times before it awaits the engine, so a second toggle
// arriving during that await takes the opposite branch.
Task<void> MeetingCoordinator::togglePause() {
    assertOnMainQueue();
    if (!state_.get().isRecording())
        co_return;
    CaptureEngine& engine = *deps_.captureEngine;
    if (!isPaused_.get()) {
        pauseStartedAt_ = now();
        ++pauseCount_;
        isPaused_.set(true);
        auto pausing = engine.pause();
        co_await std::move(pausing);
        deps_.logger.info("Recording paused (#%ld)", pauseCount_);
        VelLog::info(capture, "paused", {{"pauseNumber", std::to_string(pauseCount_)}});
    } else {
        // Adds the pause in whole seconds: one of 12.6 s adds 13.
        if (pauseStartedAt_)
            pausedSeconds_ += roundedSeconds(now() - *pauseStartedAt_);
        pauseStartedAt_.reset();
        isPaused_.set(false);
        auto resuming = engine.resume();
        co_await std::move(resuming);
        deps_.logger.info("Recording resumed (pauses=%ld, pausedSeconds=%ld)", pauseCount_, pausedSeconds_);
        VelLog::info(
            capture, "resumed",
            {{"pauses", std::to_string(pauseCount_)}, {"pausedSeconds", std::to_string(pausedSeconds_)}});
    }
}

// The live counterpart of the duration worked out in stopRecording. With 100 s elapsed, 20 s of
// finished pauses and a current pause of 5 s it gives 75. During a pause the elapsed and paused
// times grow alike, so the value stands still.
double MeetingCoordinator::recordedSeconds() const {
    const State state = state_.get();
    if (!state.isRecording())
        return 0;
    const Date current = now();
    double paused = pausedSeconds_;
    if (pauseStartedAt_)
        paused += toSeconds(current - *pauseStartedAt_);
    return std::max(0.0, toSeconds(current - state.startedAt) - paused);
}

// Covers a start in progress as well, because the engine may already have a microphone file before
// the state says recording. Empty when there is no recording or the engine has no file.
Task<std::set<std::string>> MeetingCoordinator::activeRecordingBases() {
    if (!state_.get().isRecording() && !isStarting_)
        co_return std::set<std::string>{};
    auto reading = deps_.captureEngine->currentMicURL();
    const std::optional<fs::path> micURL = co_await std::move(reading);
    if (!micURL)
        co_return std::set<std::string>{};
    co_return std::set<std::string>{TranscriptPersistence::baseName(*micURL)};
}

fs::path MeetingCoordinator::mergedOutputURL(const fs::path& micURL) {
    // The qualification is needed: inside the class the bare name finds this member first, and the
    // call would recurse without end.
    return velnor::mergedOutputURL(micURL);
}

// --- Capture incidents ---

void MeetingCoordinator::handleStreamFailed(Weak weak, const std::string& reason) {
    // Runs on the main queue, where the handler posts it. While a stop is under way the state is
    // still recording, so the loss is announced but the extra stop returns at once.
    MeetingCoordinator* self = weak.get();
    if (!self)
        return;
    if (!self->state_.get().isRecording()) {
        // The engine records before the start has published the recording: the start applies it.
        if (self->isStarting_)
            self->captureLostWhileStarting_ = reason;
        return;
    }
    self->announceCaptureLost(reason);
    stopInOwnTask(weak, "captureLost");
}

// Shared with startRecording, so a stream lost before the recording was published is logged and
// announced like one lost later.
void MeetingCoordinator::announceCaptureLost(const std::string& reason) {
    deps_.logger.error("capture failed mid-recording: %{public}s", reason);
    VelLog::error(streamRecovery, "captureFailedMidRecording", {{"reason", reason}});
    deps_.diagnostics.error(ClientErrorCode::captureFailed, "capture lost mid-recording");
    deps_.notifications.notifyCaptureStopped(reason);
}

Task<void> MeetingCoordinator::installIncidentHandlers() {
    // The handlers hold the coordinator weakly, so a report that arrives after its end does
    // nothing. The main queue is held by plain pointer and must outlive them.
    CaptureEngine& engine = *deps_.captureEngine;
    Executor* main = &deps_.mainQueue;
    const Weak weak = self_.weak();
    // The engine calls these on its own executor and never waits for them: each moves to the main queue.
    std::function<void(const std::string&)> streamFailed = [main, weak](const std::string& reason) {
        // `reason` is copied into the posted closure, since the engine's reference need not
        // outlive this call.
        main->post([weak, reason] { handleStreamFailed(weak, reason); });
    };
    std::function<void(const std::string&)> deviceSwitched = [main, weak](const std::string& name) {
        main->post([weak, name] {
            if (MeetingCoordinator* self = weak.get())
                // At most one banner a minute; whether this one showed does not matter here.
                (void)self->deps_.notifications.notifyMicrophoneSwitched(name, self->now());
        });
    };
    std::function<void()> systemAudioSuspected = [main, weak] {
        main->post([weak] {
            if (MeetingCoordinator* self = weak.get())
                self->deps_.notifications.notifySystemAudioSuspected();
        });
    };
    std::function<void()> microphoneUnresponsive = [main, weak] {
        main->post([weak] {
            if (MeetingCoordinator* self = weak.get()) {
                VelLog::error(streamRecovery, "micNotResponding");
                self->deps_.notifications.notifyMicrophoneNotResponding();
            }
        });
    };
    // Tasks are named before they are awaited: GCC 12 destroys the temporaries of a co_await expression
    // twice.
    auto installing = engine.setStreamFailedHandler(std::move(streamFailed));
    // This handler is in place before the other three are awaited, so a stream lost during those
    // awaits is already noticed.
    co_await std::move(installing);
    installing = engine.setDeviceSwitchedHandler(std::move(deviceSwitched));
    co_await std::move(installing);
    installing = engine.setSystemAudioSuspectedHandler(std::move(systemAudioSuspected));
    co_await std::move(installing);
    installing = engine.setMicrophoneUnresponsiveHandler(std::move(microphoneUnresponsive));
    co_await std::move(installing);
}

// stopRecording shields this whole sequence, so a cancelled caller can't leave some handlers
// installed and others cleared.
Task<void> MeetingCoordinator::clearIncidentHandlers() {
    CaptureEngine& engine = *deps_.captureEngine;
    auto clearing = engine.setStreamFailedHandler(nullptr);
    co_await std::move(clearing);
    clearing = engine.setDeviceSwitchedHandler(nullptr);
    co_await std::move(clearing);
    clearing = engine.setSystemAudioSuspectedHandler(nullptr);
    co_await std::move(clearing);
    clearing = engine.setMicrophoneUnresponsiveHandler(nullptr);
    co_await std::move(clearing);
}

// --- Disk-space watch ---

void MeetingCoordinator::startDiskSpaceWatchdog() {
    // Ends any earlier watch first, so at most one is kept.
    cancelDiskSpaceWatchdog();
    diskSpaceWatchdog_ =
        std::make_unique<TaskHandle<void>>(spawn(deps_.mainQueue, watchDiskSpace(self_.weak())));
}

// Does nothing when no watch is running, so the destructor, a restart and a stop can all call it
// without checking.
void MeetingCoordinator::cancelDiskSpaceWatchdog() {
    if (diskSpaceWatchdog_)
        diskSpaceWatchdog_->cancel();
    diskSpaceWatchdog_.reset();
}

// Sleeps before it measures, so the first look comes one interval after the start. It ends when
// cancelled, when the coordinator is gone, when the recording is over, or once it has asked for a
// stop.
Task<void> MeetingCoordinator::watchDiskSpace(Weak weak) {
    while (true) {
        co_await sleepFor(diskSpaceCheckInterval); // ends the watch when it is cancelled
        // Taken afresh after each await, because the coordinator may be destroyed while this
        // coroutine is suspended.
        MeetingCoordinator* self = weak.get();
        if (!self || !self->state_.get().isRecording())
            co_return;
        std::optional<std::int64_t> available;
        if (self->activeRecordingsDirectory_) {
            // Runs on its own queue, so a slow volume doesn't block the main one. The folder is
            // copied, but the file system is borrowed and must outlive the measurement.
            auto measuring =
                detached(self->deps_.watchMeasureQueue,
                         [&files = self->deps_.fileSystem, folder = *self->activeRecordingsDirectory_] {
                             return DiskSpace::availableDiskSpaceBytes(files, folder);
                         });
            available = co_await std::move(measuring);
        }
        // A cancellation that came during the measurement ends the watch here, before a late
        // result can stop a newer recording.
        co_await checkCancellation();
        self = weak.get();
        // Without a result the watch tries again after the next interval; if the coordinator or
        // recording is gone, the check after that sleep ends it.
        if (!self || !self->state_.get().isRecording() || !available)
            continue;
        // Exactly the critical amount already stops the recording, whereas the warning at the
        // start needs less than its limit.
        if (*available > DiskSpace::criticalBytes)
            continue;
        self->deps_.logger.error("disk space critical (%lld bytes) — stopping recording", *available);
        VelLog::error(capture, "diskSpaceCritical", {{"bytes", std::to_string(*available)}});
        self->deps_.notifications.notifyLowDiskSpace(*available, true);
        // The stop cancels this watch, so it must not run inside it.
        stopInOwnTask(weak, "diskSpaceCritical");
        // One stop request is enough, and returning avoids a second notification.
        co_return;
    }
}

} // namespace velnor
