/*
 * Records the microphone and, on request, system audio into two writers that share one timeline,
 * moving from idle through starting to recording, then back to idle by stop, with failed in
 * between if capture is lost. Engine state belongs to the executor: public coroutines hop there
 * first, and callbacks from other threads post their reports to it. The sample handlers bypass the
 * engine and use the writer, timeline and tracker they captured. Writers open before the sources
 * start and close after the sources stop. A lost system source costs one track at start, whereas a
 * lost microphone fails the whole start.
 */
#include "Capture/CaptureEngine.hpp"

#include "Capture/AudioFileWriter.hpp"
#include "Capture/FirstBufferGate.hpp"
#include "Capture/MicrophoneRecorder.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Capture/WriteFailureTracker.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Async.hpp"

#include <array>
#include <cassert>

namespace velnor {

namespace {
// Includes outputs of later stages, so a base name stays taken even when its audio is gone and
// just a transcript remains.
constexpr std::array<std::string_view, 7> kTakenSuffixes{
    "_mic.caf",    "_system.caf",      "_mic.caf.done",           "_system.caf.done",
    "_merged.m4a", "_transcript.json", "_transcript.pending.json"};

// Keeps folder paths out of the log messages; an absent URL gives an empty string.
std::string fileName(const std::optional<std::filesystem::path>& url) {
    return url ? url->filename().string() : std::string();
}

// Failure accounting on an audio thread: log every failed buffer; when the tracker says the track is
// lost, tell the engine in work posted to its executor, never waiting for it.
void noteWriteFailure(const SystemLog& logger, std::string_view source, WriteFailureTracker& tracker,
                      const std::weak_ptr<CaptureEngine>& engine, Executor& executor,
                      const std::shared_ptr<WriteFailureTracker>& trackerRef) {
    // Reads the exception in flight, so this function must be called from inside a catch block.
    const std::string reason = userDescription(std::current_exception(), "неизвестная ошибка");
    if (source == "mic")
        logger.error("mic write failed: %{public}s", reason);
    else
        logger.error("system write failed: %{public}s", reason);
    if (!tracker.recordFailure(reason))
        return;
    // The posted work holds the engine weakly and the tracker strongly: a queued report can't
    // prolong the engine's life, yet the tracker still gets its answer, "never" when the engine is
    // gone. The source name is copied because a string_view need not live until the work runs.
    executor.post([engine, trackerRef, source = std::string(source), reason] {
        auto self = engine.lock();
        trackerRef->answer(self ? self->reportWriteFailure(source, reason)
                                : WriteFailureTracker::Answer::never);
    });
}
} // namespace

// What the microphone recorder said when it gave up, kept per recording so a start that is still
// under way can see it (its report to the engine is not taken while starting).
struct CaptureEngine::MicLossNote {
    // Guards the reason, which is set in the recorder's callback and read by start() on the
    // executor.
    std::mutex mutex;
    std::optional<std::string> reason;
};

std::optional<CaptureEngineError> CaptureEngine::State::error() const {
    if (kind != Kind::failed)
        return std::nullopt;
    return CaptureEngineError::captureLost(lostReason);
}

// The writers are shared because the sample handlers keep their own references and may outlast the
// engine.
CaptureEngine::CaptureEngine(Dependencies dependencies)
    : deps_(std::move(dependencies))
    , micWriter_(std::make_shared<AudioFileWriter>(deps_.audioFiles))
    , systemWriter_(std::make_shared<AudioFileWriter>(deps_.audioFiles)) {}

CaptureEngine::~CaptureEngine() {
    cancelSilenceWatchdog();
    // A failed recording counts too: the permission object is told that recording ended by stop(),
    // not by the failure itself.
    if (state_.kind != State::Kind::idle)
        deps_.permission.setRecording(false);
}

Task<CaptureEngine::State> CaptureEngine::state() {
    co_await resumeOn(deps_.executor);
    co_return state_;
}

Task<std::optional<std::filesystem::path>> CaptureEngine::currentMicURL() {
    co_await resumeOn(deps_.executor);
    co_return micURL_;
}

Task<std::optional<std::string>> CaptureEngine::systemAudioFailure() {
    co_await resumeOn(deps_.executor);
    co_return systemAudioFailure_;
}

Task<bool> CaptureEngine::systemAudioSkipped() {
    co_await resumeOn(deps_.executor);
    co_return systemAudioSkipped_;
}

Task<void> CaptureEngine::setStreamFailedHandler(std::function<void(const std::string&)> handler) {
    co_await resumeOn(deps_.executor);
    onStreamFailed_ = std::move(handler);
    // A failure that struck before a handler existed is delivered here, during this call. Clearing
    // the flag first keeps it to one delivery, and the state check skips a failure that stop() has
    // already closed.
    if (onStreamFailed_ && failureUndelivered_ && state_.kind == State::Kind::failed) {
        failureUndelivered_ = false;
        onStreamFailed_(state_.lostReason);
    }
}

Task<void> CaptureEngine::setDeviceSwitchedHandler(std::function<void(const std::string&)> handler) {
    co_await resumeOn(deps_.executor);
    onDeviceSwitched_ = std::move(handler);
}

Task<void> CaptureEngine::setSystemAudioSuspectedHandler(std::function<void()> handler) {
    co_await resumeOn(deps_.executor);
    onSystemAudioSuspected_ = std::move(handler);
}

Task<void> CaptureEngine::setMicrophoneUnresponsiveHandler(std::function<void()> handler) {
    co_await resumeOn(deps_.executor);
    onMicrophoneUnresponsive_ = std::move(handler);
}

Task<void> CaptureEngine::pause() {
    co_await resumeOn(deps_.executor);
    // Pausing only sets a flag on the timeline. The sources keep running and the files stay open;
    // the sample handlers drop buffers while the flag is set.
    deps_.timeline->setPaused(true);
}

Task<void> CaptureEngine::resume() {
    co_await resumeOn(deps_.executor);
    deps_.timeline->setPaused(false);
}

std::string CaptureEngine::uniqueBaseName(const std::filesystem::path& dayFolder,
                                          const std::string& timestamp) {
    auto taken = [&](const std::string& base) {
        for (std::string_view suffix : kTakenSuffixes) {
            // A path that can't be examined yields false and so counts as free.
            std::error_code ignored;
            if (std::filesystem::exists(dayFolder / (base + std::string(suffix)), ignored))
                return true;
        }
        return false;
    };
    // Both tracks share the base, so one existing file of either kind rules it out. If
    // "recording_T_system.caf" exists, "recording_T" is refused and "recording_T-2" is tried next,
    // then "-3".
    std::string candidate = "recording_" + timestamp;
    for (int n = 2; taken(candidate); ++n)
        candidate = "recording_" + timestamp + "-" + std::to_string(n);
    return candidate;
}

Task<void> CaptureEngine::start(std::optional<std::string> preferredMicrophoneID,
                                std::optional<std::filesystem::path> recordingsDirectory,
                                bool captureSystemAudio) {
    co_await resumeOn(deps_.executor);
    if (state_.kind != State::Kind::idle)
        throw CaptureEngineError::alreadyRecording();
    // Set before the first await that follows, so a second start() arriving while this one is
    // suspended is refused.
    state_ = State{State::Kind::starting, {}};
    deps_.permission.setRecording(true);
    std::exception_ptr failure;
    try {
        if (!co_await deps_.microphoneAuthorized())
            throw CaptureEngineError::microphoneDenied();
        const Date startTime = deps_.clock.now();
        std::filesystem::path folder;
        if (recordingsDirectory)
            folder = *recordingsDirectory;
        else
            folder = co_await deps_.resolveRecordingFolder(seconds(kFolderResolutionTimeout));
        const std::filesystem::path day = folder / formatDate(startTime, "yyyy/MM/dd", deps_.timeZone);
        const std::string base = uniqueBaseName(day, formatRecordingTimestamp(startTime, deps_.timeZone));
        const std::filesystem::path micURL = day / (base + "_mic.caf");
        const std::filesystem::path systemURL = day / (base + "_system.caf");
        // Writers drop samples until they are started, so they must be ready before the microphone
        // delivers its first buffer.
        micWriter_->startWriting(micURL, deps_.timeline);
        systemWriter_->startWriting(systemURL, deps_.timeline);
        micURL_ = micURL;
        systemURL_ = systemURL;
        systemAudioFailure_.reset();
        systemAudioSkipped_ = !captureSystemAudio;
        // Padding is skipped until the timeline has begun. Beginning it before the sources lets a
        // late first buffer be preceded by silence, which keeps the two tracks aligned.
        deps_.timeline->begin();
        // Fresh objects for each recording, created before the handlers below capture them. A late
        // callback from an earlier recording then touches its own tracker and gate, not these.
        micTracker_ = std::make_shared<WriteFailureTracker>();
        systemTracker_ = std::make_shared<WriteFailureTracker>();
        gate_ = std::make_shared<FirstBufferGate>();
        micLoss_ = std::make_shared<MicLossNote>();
        installMicrophoneHandlers();

        const auto device = deps_.resolveMicrophoneID(preferredMicrophoneID);
        deps_.microphone->start(device, makeMicHandler());
        // Creating the file now makes a creation error fail the start, instead of surfacing later
        // as a failed buffer. If a buffer has already created it, this does nothing.
        if (auto format = deps_.microphone->format())
            micWriter_->prepareFile(*format);

        if (captureSystemAudio) {
            Clock& clock = deps_.executor.clock();
            const MonotonicTime began = clock.monotonicNow();
            // The system source starts after the microphone's first buffer or after the timeout. A
            // timeout is just logged and the start goes on; a microphone-only recording doesn't
            // wait at all.
            const bool fired = co_await gate_->wait(seconds(deps_.micFirstBufferTimeout), kFirstBufferPoll);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - began);
            VelLog::info(VelLog::Category::capture, fired ? "micFirstBuffer" : "micFirstBufferTimeout",
                         {{"ms", std::to_string(ms.count())}});
            std::shared_ptr<SystemAudioSource> tap;
            try {
                tap = deps_.makeSystemTap ? deps_.makeSystemTap() : nullptr;
                if (!tap)
                    throw CaptureEngineError::systemAudioUnavailable("нет источника системного звука");
                tap->start(makeSystemHandler());
                // Assigned after a successful start, so if start() throws the source is known only
                // to the local variable, which the handler below uses to stop it.
                systemTap_ = tap;
                if (auto format = tap->format())
                    systemWriter_->prepareFile(*format);
            } catch (const AudioFileWriterError&) {
                // A system track file that can't be created fails the whole start. Other errors in
                // this block fall to the next handler, which gives up system audio and keeps the
                // microphone.
                throw;
            } catch (...) {
                const std::string description =
                    userDescription(std::current_exception(), "неизвестная ошибка");
                systemAudioFailure_ = description;
                if (tap)
                    tap->stop();
                systemTap_ = nullptr;
                // Deletes any file already created. systemURL_ stays set, so stop() still returns
                // a path for a track that has no file; systemAudioFailure_ tells the two cases
                // apart.
                systemWriter_->cancelWriting();
                logger_.error("system audio unavailable: %{public}s — recording microphone only",
                              description);
                VelLog::error(VelLog::Category::capture, "systemTapFailed", {{"error", description}});
            }
        } else {
            // The writer was started above for both modes, so it has to be cancelled here.
            // systemURL_ is kept, and systemAudioSkipped_ records that no such track was wanted.
            systemWriter_->cancelWriting();
            VelLog::info(VelLog::Category::capture, "systemTapSkipped", {{"reason", "microphoneOnly"}});
        }

        // A microphone that gave up while the start was under way told an engine that could not take
        // the report yet; the start must not commit to a recording without it.
        std::optional<std::string> lost;
        {
            std::lock_guard lock(micLoss_->mutex);
            lost = micLoss_->reason;
        }
        // Catches both kinds of loss: a recorder that gave a reason, and one that is simply no
        // longer running, for which the fallback text is used.
        if (lost || !deps_.microphone->isRunning())
            throw CaptureEngineError::microphoneUnavailable(
                lost.value_or("микрофон остановился во время запуска"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Runs before the rethrow, so the caller gets the error with the engine idle again and
        // ready for another start().
        cleanUpFailedStart();
        std::rethrow_exception(failure);
    }

    // No co_await separates the loss check from this line. Adding one would open a gap in which a
    // loss is reported while the engine is still starting, and that report would be dropped.
    state_ = State{State::Kind::recording, {}};
    // These flags limit each notice to one per recording, so they start afresh here.
    failureUndelivered_ = false;
    micUnresponsiveReported_ = false;
    grantNoted_ = false;
    silenceReported_ = false;
    startSilenceWatchdog();
    if (auto name = deps_.microphone->activeDeviceName()) {
        logger_.log("microphone device: %{public}s", *name);
        VelLog::info(VelLog::Category::capture, "micDevice", {{"name", *name}});
    }
    const std::string status = statusWord();
    logger_.log("recording started — mic: %{public}s, system: %{public}s", fileName(micURL_), status);
    VelLog::info(VelLog::Category::capture, "started",
                 {{"micFile", fileName(micURL_)}, {"systemAudio", status}});
    // Must follow the change to recording, because before it reportWriteFailure would answer
    // notYet again.
    reportDueWriteFailures();
}

void CaptureEngine::reportDueWriteFailures() {
    // Failures that reached the limit during the start were declined then; report them now.
    for (auto [source, tracker] : {std::pair{"mic", micTracker_}, std::pair{"system", systemTracker_}}) {
        if (!tracker)
            continue;
        // An empty reason means this track has no report waiting.
        const std::string reason = tracker->takeDueReport();
        if (reason.empty())
            continue;
        // If the microphone's report has just failed the recording, the system track's report
        // finds the state failed and is answered with "never", so the user hears of one failure.
        tracker->answer(reportWriteFailure(source, reason));
    }
}

// Undoes a start from whichever step it failed at. Sources stop first so that no more samples head
// for the writers, then both files are deleted; cancelling a writer that was already cancelled
// does nothing.
void CaptureEngine::cleanUpFailedStart() {
    deps_.microphone->stop();
    stopSystemTap();
    micWriter_->cancelWriting();
    systemWriter_->cancelWriting();
    deps_.permission.setRecording(false);
    if (state_.kind == State::Kind::starting)
        state_ = State{};
}

// May be called repeatedly: once the pointer is cleared, further calls have no effect.
void CaptureEngine::stopSystemTap() {
    if (systemTap_)
        systemTap_->stop();
    systemTap_ = nullptr;
}

std::string CaptureEngine::statusWord() const {
    // Tested first, since a recording that never asked for system audio has no failure and would
    // otherwise read as "on".
    if (systemAudioSkipped_)
        return "skipped";
    return systemAudioFailure_ ? "off" : "on";
}

// The callbacks hold the engine weakly and do their engine work through the executor, so they
// neither keep it alive nor touch its state from another thread. The executor is captured by
// reference and must outlive them.
void CaptureEngine::installMicrophoneHandlers() {
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    Executor& executor = deps_.executor;
    deps_.microphone->setOnDeviceLost([weak, &executor, note = micLoss_](const std::string& text) {
        {
            std::lock_guard lock(note->mutex);
            // Written at once, before the report is posted. While the engine is starting the
            // posted report is ignored, and this note is what start() checks before it commits.
            note->reason = text;
        }
        executor.post([weak, text] {
            if (auto self = weak.lock())
                self->reportFailure("микрофон пропал (" + text + ")");
        });
    });
    deps_.microphone->setOnDeviceSwitched([weak, &executor](const std::string& name) {
        executor.post([weak, name] {
            if (auto self = weak.lock())
                self->reportDeviceSwitched(name);
        });
    });
    deps_.microphone->setOnUnresponsive([weak, &executor] {
        executor.post([weak] {
            if (auto self = weak.lock())
                self->reportMicrophoneUnresponsive();
        });
    });
}

// Builds the callback from shared pieces instead of the engine, so a buffer is written without
// waiting for the executor. The current tracker and gate are captured by value, which is why
// start() creates them first.
std::function<void(const PcmBuffer&, const std::optional<AudioTimeStamp>&)> CaptureEngine::makeMicHandler() {
    return [writer = micWriter_, timeline = deps_.timeline, tracker = micTracker_, gate = gate_,
            engine = weak_from_this(), &executor = deps_.executor,
            logger = logger_](const PcmBuffer& buffer, const std::optional<AudioTimeStamp>& time) {
        // Comes before the pause check: even a buffer about to be dropped proves that the
        // microphone is delivering, and start() may be waiting for that.
        gate->fire();
        if (timeline->isPaused())
            return;
        try {
            // The host time places the buffer on the timeline, so frames lost earlier are made up
            // with silence by the writer.
            writer->writeSamples(buffer, RecordingTimeline::hostSeconds(time));
            tracker->recordSuccess();
        } catch (...) {
            // Exceptions end here and don't escape into the audio callback; the tracker decides
            // when failures amount to a lost track.
            noteWriteFailure(logger, "mic", *tracker, engine, executor, tracker);
        }
    };
}

SystemAudioSource::SampleHandler CaptureEngine::makeSystemHandler() {
    return [writer = systemWriter_, timeline = deps_.timeline, tracker = systemTracker_,
            engine = weak_from_this(), &executor = deps_.executor,
            logger = logger_](const AudioBufferList& buffers, const AudioStreamDescription& format,
                              const AudioTimeStamp& time) {
        if (timeline->isPaused() || buffers.count() == 0)
            return;
        // Avoids a division by zero when the format gives no frame size.
        const std::uint32_t bytesPerFrame = format.bytesPerFrame == 0 ? 1 : format.bytesPerFrame;
        // The first buffer is enough to count frames: 4096 bytes of interleaved stereo float at 8
        // bytes per frame are 512 frames, and with one buffer per channel 2048 bytes at 4 per
        // frame are also 512.
        const std::int64_t frames = buffers[0].dataByteSize / bytesPerFrame;
        try {
            writer->writeSamples(buffers, format, frames, RecordingTimeline::hostSeconds(time));
            tracker->recordSuccess();
        } catch (...) {
            noteWriteFailure(logger, "system", *tracker, engine, executor, tracker);
        }
    };
}

Task<std::pair<std::filesystem::path, std::filesystem::path>> CaptureEngine::stop() {
    co_await resumeOn(deps_.executor);
    // A failed recording is accepted here, because stop() is what closes its files and returns the
    // engine to idle. A start in progress can't be stopped this way.
    if (state_.kind == State::Kind::idle || state_.kind == State::Kind::starting)
        throw CaptureEngineError::notRecording();
    cancelSilenceWatchdog();
    // Must run while the system source is still running, since the check ignores a stopped one. It
    // picks up sound heard since the last watchdog round.
    noteGrantIfSoundHeard();
    // A stop must not read as a lost microphone.
    deps_.microphone->setOnDeviceLost(nullptr);
    deps_.microphone->setOnUnresponsive(nullptr);
    // Sources stop before the writers close, so buffers delivered up to this point still reach the
    // files.
    deps_.microphone->stop();
    stopSystemTap();
    micWriter_->stopWriting();
    systemWriter_->stopWriting();
    deps_.permission.setRecording(false);
    if (!micURL_ || !systemURL_)
        throw CaptureEngineError::missingFileURLs();
    state_ = State{};
    const std::string status = statusWord();
    logger_.log("recording stopped — mic: %{public}s, system: %{public}s", fileName(micURL_),
                fileName(systemURL_));
    VelLog::info(
        VelLog::Category::capture, "stopped",
        {{"micFile", fileName(micURL_)}, {"systemFile", fileName(systemURL_)}, {"systemAudio", status}});
    co_return std::pair{*micURL_, *systemURL_};
}

void CaptureEngine::reportFailure(const std::string& reason) {
    assert(deps_.executor.isCurrent());
    // Only an active recording can fail, so the first reason is kept and later ones are ignored.
    if (state_.kind != State::Kind::recording)
        return;
    // Changes the state but stops nothing: sources and writers stay open until stop() is called.
    state_ = State{State::Kind::failed, reason};
    logger_.error("capture lost: %{public}s", reason);
    if (onStreamFailed_)
        onStreamFailed_(reason);
    else
        failureUndelivered_ = true;
}

// The answer tells the tracker what became of its report: notYet during a start, leaving it for
// reportDueWriteFailures; taken when it ended the recording; never when there is no recording left
// to end.
WriteFailureTracker::Answer CaptureEngine::reportWriteFailure(const std::string& source,
                                                              const std::string& reason) {
    assert(deps_.executor.isCurrent());
    switch (state_.kind) {
    case State::Kind::starting:
        return WriteFailureTracker::Answer::notYet;
    case State::Kind::recording:
        VelLog::error(VelLog::Category::capture, "writeFailedStop", {{"source", source}, {"error", reason}});
        reportFailure("не удаётся записывать на диск (" + reason + ")");
        return WriteFailureTracker::Answer::taken;
    case State::Kind::idle:
    case State::Kind::failed:
        break;
    }
    return WriteFailureTracker::Answer::never;
}

void CaptureEngine::reportDeviceSwitched(const std::string& name) {
    if (state_.kind != State::Kind::recording)
        return;
    logger_.log("microphone switched to %{public}s, recording continues", name);
    if (onDeviceSwitched_)
        onDeviceSwitched_(name);
}

void CaptureEngine::reportMicrophoneUnresponsive() {
    // Repeated reports within one recording are swallowed; start() arms the notice again.
    if (state_.kind != State::Kind::recording || micUnresponsiveReported_)
        return;
    micUnresponsiveReported_ = true;
    logger_.error("microphone is not responding — restarts delivered nothing");
    if (onMicrophoneUnresponsive_)
        onMicrophoneUnresponsive_();
}

void CaptureEngine::reportSilence() {
    // Set even when no handler is installed, so unlike a stream failure this notice is not held
    // for a later handler.
    silenceReported_ = true;
    logger_.error("system audio is pure digital silence — permission likely refused");
    VelLog::warn(VelLog::Category::streamRecovery, "systemAudioSuspectedBlocked");
    if (onSystemAudioSuspected_)
        onSystemAudioSuspected_();
}

void CaptureEngine::checkSilenceAfterSound() {
    if (state_.kind == State::Kind::recording && systemTap_ && systemTap_->isRunning())
        systemTap_->checkSilenceAfterSound();
}

// Sound heard even once outweighs the suspicion: a source that has delivered sound is not blocked,
// however silent it is now.
bool CaptureEngine::systemAudioLooksBlocked() const {
    return systemTap_ && systemTap_->isRunning() && systemTap_->looksLikePermissionDenied() &&
           !systemTap_->hasHeardSound();
}

bool CaptureEngine::shouldReportSilence() const {
    return state_.kind == State::Kind::recording && !silenceReported_ && systemAudioLooksBlocked();
}

// One watchdog round: credit sound already heard, let the running source do its own check, then
// report suspected silence at most once per recording.
void CaptureEngine::runSilenceCheck() {
    assert(deps_.executor.isCurrent());
    noteGrantIfSoundHeard();
    checkSilenceAfterSound();
    if (shouldReportSilence())
        reportSilence();
}

void CaptureEngine::cancelSilenceWatchdog() {
    // The member is emptied before the token is cancelled, so a second call finds nothing to do.
    if (auto token = std::exchange(silenceWatchdog_, nullptr))
        token->cancel();
}

void CaptureEngine::startSilenceWatchdog() {
    // Ends any earlier loop first, so two watchdogs never run for one engine.
    cancelSilenceWatchdog();
    silenceWatchdog_ = std::make_shared<CancelState>();
    spawn(
        deps_.executor,
        [weak = weak_from_this()]() -> Task<void> {
            for (;;) {
                try {
                    // The wait comes first, so the first check happens one full interval after the
                    // start. Cancelling the token ends the loop here.
                    co_await sleepFor(kSilenceWatchdogInterval);
                } catch (const CancellationError&) {
                    co_return;
                }
                // Locked after the sleep and released at the end of each round, so a sleeping
                // watchdog doesn't keep the engine alive; once the engine is gone the loop ends.
                auto self = weak.lock();
                if (!self)
                    co_return;
                self->runSilenceCheck();
            }
        },
        silenceWatchdog_);
}

void CaptureEngine::noteGrantIfSoundHeard() {
    // Noted once per recording, and only from a source that is running and has heard sound;
    // silence proves nothing about the permission.
    if (grantNoted_ || !systemTap_ || !systemTap_->isRunning() || !systemTap_->hasHeardSound())
        return;
    grantNoted_ = true;
    deps_.permission.noteObservedSound();
}

} // namespace velnor
