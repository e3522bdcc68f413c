/*
 * Turns tapped microphone buffers into clip files. Between clips, consume holds the latest half
 * second in memory; start prepares the engine, creates a file, writes that pre-roll into it and
 * lets consume append live buffers until stopClip closes it. A timer on the rebuild queue watches
 * the open clip for excess length and for an engine that delivers nothing. arm must come before
 * start, and disarm ends whatever is going on, even a start that is halfway through. Clip state
 * and engine state have separate locks, so the longer methods work in short locked stages and
 * check again after each gap.
 */
#include "Dictation/DictationRecorder.hpp"

#include "Dictation/DictationAudioEngine.hpp"
#include "Dictation/DictationAudioMix.hpp"
#include "Dictation/DictationError.hpp"
#include "Dictation/DictationObservation.hpp"
#include "Dictation/DictationRecorderLog.hpp"
#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/ExtAudioFile.hpp"
#include "Services/Log/VelLog.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <system_error>
#include <thread>

namespace velnor {

namespace {
constexpr const char* kCannotCreate = "Не удалось создать аудиофайл";
constexpr const char* kCannotWrite = "Не удалось записать аудиофайл";
constexpr double kSeriesWindow = 30;
constexpr double kPreRollSeconds = 0.5;
constexpr Duration kInterruptedRetryPause = std::chrono::milliseconds(120);
constexpr int kStartAttempts = 3;

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}
} // namespace

// Shared by the recorder and the queued tick. The flag reaches a tick that had already left the
// queue when its timer was cancelled.
struct DictationRecorder::ClipTimer {
    TimerHandle pending;
    bool cancelled = false;
};

DictationRecorder::ClipFile::ClipFile(std::unique_ptr<ExtAudioFile> file, std::filesystem::path path)
    : file_(std::move(file))
    , path_(std::move(path)) {}

DictationRecorder::ClipFile::~ClipFile() = default;

// Any nonzero status becomes an exception carrying the clip's path.
void DictationRecorder::ClipFile::write(const PcmBuffer& buffer) {
    if (const OSStatus status = file_->write(buffer.frameLength(), buffer.bufferList()))
        throw AudioFileError::forFile(status, kCannotWrite, path_);
}

std::shared_ptr<DictationRecorder> DictationRecorder::create(DictationAudioSystem& audio,
                                                             ExtAudioFileService& files,
                                                             DictationClipFolder folder, Queues queues,
                                                             Options options) {
    return std::shared_ptr<DictationRecorder>(
        new DictationRecorder(audio, files, std::move(folder), queues, std::move(options)));
}

DictationRecorder::DictationRecorder(DictationAudioSystem& audio, ExtAudioFileService& files,
                                     DictationClipFolder folder, Queues queues, Options options)
    : audio_(audio)
    , files_(files)
    , folder_(std::move(folder))
    , queues_(queues)
    , proactiveDelay_(options.proactiveDelay)
    , clipLimit_(options.clipLimit)
    , silenceLimit_(options.silenceLimit)
    , keepAliveWindow_(options.keepAliveWindow ? std::move(options.keepAliveWindow)
                                               : KeepAliveWindow(keepAlive))
    , writeToFile_(options.writeToFile
                       ? std::move(options.writeToFile)
                       : ClipWriter([](ClipFile& file, const PcmBuffer& buffer) { file.write(buffer); }))
    , pause_(options.pause ? std::move(options.pause) : std::function<void(Duration)>([](Duration d) {
        std::this_thread::sleep_for(d);
    }))
    , gate_(std::make_shared<TapGate>()) {
    // A raw pointer, because weak_from_this yields nothing usable while the constructor runs. The
    // destructor must therefore clear it.
    gate_->recorder = this;
}

DictationRecorder::~DictationRecorder() {
    {
        // Closed before anything else is taken apart: this waits for a holder of the gate's mutex,
        // and later users find null instead of a half-destroyed recorder.
        std::lock_guard closing(gate_->mutex);
        gate_->recorder = nullptr;
    }
    // Moved out under the clip lock but destroyed after it is released, so their destructors run
    // without it.
    std::unique_ptr<DictationObservation> defaultInput;
    std::unique_ptr<DictationObservation> wake;
    {
        std::lock_guard clip(lock_);
        cancelClipTimerLocked();
        keepAliveStop_.cancel();
        defaultInput = std::move(defaultInputObservation_);
        wake = std::move(wakeObservation_);
        file_.reset();
    }
    defaultInput.reset();
    wake.reset();
    std::lock_guard engine(engineLock_);
    teardownLocked();
}

double DictationRecorder::keepAlive(bool isBluetooth, bool inSeries) {
    if (!isBluetooth)
        return 1.0;
    return inSeries ? 8.0 : 1.5;
}

// With the default limits of 300 and 2.5 s, a quarter of 2.5 is 0.625, which is capped at 0.5.
double DictationRecorder::clipTimerInterval(double clipLimit, double silenceLimit) {
    return std::clamp(std::min(silenceLimit, clipLimit) * 0.25, 0.02, 0.5);
}

// Limits and intervals are measured on the monotonic clock, so a change of the system time can't
// end a clip early or make the engine look silent.
double DictationRecorder::uptime() const {
    return toSeconds(queues_.rebuild.clock().monotonicNow().time_since_epoch());
}

std::uint64_t DictationRecorder::currentGeneration() const {
    std::lock_guard guard(generationLock_);
    return generation_;
}

void DictationRecorder::bumpGeneration() {
    std::lock_guard guard(generationLock_);
    ++generation_;
}

// Work is dropped if the recorder is gone by the time it runs. While it runs it holds a strong
// reference, so the last one may be released, and the destructor run, on that queue.
void DictationRecorder::post(Executor& queue, std::function<void(DictationRecorder&)> work) {
    queue.post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

bool DictationRecorder::isArmed() const {
    std::lock_guard clip(lock_);
    return isArmed_;
}

bool DictationRecorder::isRecording() const {
    std::lock_guard clip(lock_);
    return isRecording_;
}

bool DictationRecorder::lastClipWasCold() const {
    std::lock_guard clip(lock_);
    return lastClipWasCold_;
}

bool DictationRecorder::isRecording(const std::filesystem::path& clip) const {
    std::lock_guard guard(lock_);
    return isRecording_ && clipURL_ == clip;
}

void DictationRecorder::arm() {
    {
        std::lock_guard clip(lock_);
        if (isArmed_)
            return;
        // Set before the slow part, so a second arm arriving meanwhile returns at once.
        // engineArmed_ repeats the fact for code that holds the engine lock and so can't take the
        // clip lock.
        isArmed_ = true;
    }
    {
        std::lock_guard engine(engineLock_);
        engineArmed_ = true;
        // Without a microphone the arm still succeeds; the next press builds again.
        rebuildLocked(DictationRebuildReason::arm);
    }
    auto defaultInput = audio_.observeDefaultInputChange([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->defaultInputChanged();
    });
    auto wake = audio_.observeWake([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->systemWoke();
    });
    {
        std::lock_guard clip(lock_);
        defaultInputObservation_ = std::move(defaultInput);
        wakeObservation_ = std::move(wake);
    }
    log_.log("dictation recorder armed (mic closed until first press)");
}

// An open clip is closed but its file stays on disk, and no StoppedClip is reported for it. A
// start in progress notices isArmed_ when it next takes the clip lock and deletes its own file.
void DictationRecorder::disarm() {
    std::unique_ptr<DictationObservation> defaultInput;
    std::unique_ptr<DictationObservation> wake;
    bool wasRecording = false;
    {
        std::lock_guard clip(lock_);
        if (!isArmed_)
            return;
        wasRecording = isRecording_;
        isRecording_ = false;
        file_.reset();
        clipURL_.reset();
        startedAt_.reset();
        keepAliveStop_.cancel();
        keepAliveStop_ = {};
        cancelClipTimerLocked();
        defaultInput = std::move(defaultInputObservation_);
        wake = std::move(wakeObservation_);
        emptyPreRollLocked();
        isArmed_ = false;
        isStarting_ = false;
    }
    if (defaultInput)
        defaultInput->cancel();
    if (wake)
        wake->cancel();
    {
        std::lock_guard engine(engineLock_);
        engineArmed_ = false;
        clipOwnsEngine_ = false;
        ++engineEpoch_;
        teardownLocked();
    }
    if (wasRecording)
        log_.log("dictation disarmed mid-clip — clip closed");
    log_.log("dictation recorder disarmed");
}

// The file takes its rate and channel count from the given format, which also becomes the client
// format that written buffers must have. If that format is refused, the file is closed and deleted
// so no empty clip is left behind.
std::unique_ptr<DictationRecorder::ClipFile>
DictationRecorder::createClipFile(const AudioStreamDescription& format) {
    const std::filesystem::path path = folder_.clipsDirectory() / DictationClipFiles::newClipName();
    // Voice recordings: private from the first byte.
    auto [status, file] =
        files_.create(path, AudioFileType::wav,
                      AudioStreamDescription::float32(format.sampleRate, format.channelsPerFrame, true),
                      /*eraseExisting=*/false, 0600);
    if (!file)
        throw AudioFileError::forFile(status, kCannotCreate, path);
    if (const OSStatus refused = file->setClientFormat(format)) {
        file.reset();
        removeQuietly(path);
        throw AudioFileError::forFile(refused, kCannotCreate, path);
    }
    return std::make_unique<ClipFile>(std::move(file), path);
}

std::filesystem::path DictationRecorder::start(bool resetsLoopGuard) {
    {
        std::lock_guard clip(lock_);
        if (!isArmed_)
            throw DictationError::of(DictationError::Kind::disarmed);
        if (isRecording_ || isStarting_)
            throw DictationError::of(DictationError::Kind::alreadyRecording);
        // Claims the start while the locks are released below: a second caller gets
        // alreadyRecording. Every exit from here on has to clear it, or no later start would
        // succeed until a disarm.
        isStarting_ = true;
        startInterrupted_ = false;
        // The previous clip's idle stop must not shut down the engine this clip is about to use.
        keepAliveStop_.cancel();
        keepAliveStop_ = {};
    }
    auto endStart = [this] {
        std::lock_guard clip(lock_);
        isStarting_ = false;
    };
    if (resetsLoopGuard) {
        std::lock_guard engine(engineLock_);
        loopGuard_.reset();
    }
    Prepared prepared;
    // Used for the first attempt and for each retry. On failure the engine lock is released before
    // endStart takes the clip lock, because the two are not held together.
    auto prepare = [&] {
        std::unique_lock engine(engineLock_);
        try {
            prepared = prepareEngineLocked();
        } catch (...) {
            engine.unlock();
            endStart();
            throw;
        }
        clipOwnsEngine_ = true;
    };
    prepare();

    int attempt = 1;
    bool cold = false;
    std::unique_ptr<ClipFile> file;
    std::unique_lock clip(lock_, std::defer_lock);
    // Doesn't return: it deletes the unfinished file, ends the start and throws. The clip lock is
    // released first to keep file work out of it.
    auto abandon = [&](const DictationError& error) {
        if (clip.owns_lock())
            clip.unlock();
        const std::filesystem::path path = file->path();
        file.reset();
        removeQuietly(path);
        endStart();
        throw error;
    };
    for (;;) {
        // Stays set across retries: if the first attempt was cold and the second finds the engine
        // running, the clip still counts as cold.
        cold = cold || prepared.wasCold;
        try {
            file = createClipFile(prepared.format);
        } catch (...) {
            VelLog::error(VelLog::Category::system, "dictationClipFileFailed",
                          recorderlog::errorFields(std::current_exception()));
            // The engine has been prepared but no clip will use it, so it gets the same idle stop
            // as after a finished clip.
            scheduleIdleStop(false);
            endStart();
            throw;
        }
        clip.lock();
        // No lock was held while the engine was prepared and the file created, so a disarm may
        // have come in between.
        if (!isArmed_)
            abandon(DictationError::of(DictationError::Kind::disarmed));
        if (!startInterrupted_)
            break;
        startInterrupted_ = false;
        clip.unlock();
        // An interruption is harmless if the engine still runs and its plan is to reuse the
        // present graph; then the file just made is kept. Otherwise the file goes too, since the
        // next graph may have another format.
        bool healthy = false;
        {
            std::lock_guard engine(engineLock_);
            healthy = engine_ && engine_->isRunning() &&
                      currentPlanLocked().kind == DictationColdStartPlan::Kind::reuse;
        }
        clip.lock();
        if (!isArmed_)
            abandon(DictationError::of(DictationError::Kind::disarmed));
        if (healthy) {
            VelLog::info(VelLog::Category::system, "dictationStartInterruptedAccepted",
                         {{"attempt", std::to_string(attempt)}});
            break;
        }
        clip.unlock();
        const std::filesystem::path abandoned = file->path();
        file.reset();
        removeQuietly(abandoned);
        VelLog::warn(VelLog::Category::system, "dictationStartInterrupted",
                     {{"attempt", std::to_string(attempt)}});
        // Three attempts with two pauses of 120 ms between them; an interruption of the third
        // gives up.
        if (attempt == kStartAttempts) {
            scheduleIdleStop(false);
            endStart();
            throw DictationError::engineStartFailed("DictationRecorder", -1);
        }
        pause_(kInterruptedRetryPause);
        ++attempt;
        prepare();
    }

    // Still under the clip lock: the pre-roll and then live buffers, none in between.
    lastClipWasCold_ = cold;
    // Buffers from a graph with another layout are skipped, and a failed write is logged without
    // failing the start. These go through ClipFile directly, so a replaced writeToFile_ sees live
    // buffers only.
    for (const PcmBuffer& buffer : preRoll_) {
        if (!DictationAudioMix::matchesLayout(buffer.format(), prepared.format))
            continue;
        try {
            file->write(buffer);
        } catch (const std::exception& error) {
            log_.error("preroll write failed: %s", error.what());
        }
    }
    emptyPreRollLocked();
    const std::filesystem::path path = file->path();
    file_ = std::move(file);
    clipURL_ = path;
    // The wall clock gives the clip's reported length; the uptime taken next drives its limits.
    startedAt_ = queues_.rebuild.clock().now();
    const double now = uptime();
    clipStartedAtUptime_ = now;
    // Counts the start as a buffer, giving the engine the full silence limit to deliver its first
    // one.
    lastBufferAt_ = now;
    std::erase_if(recentClipStarts_, [now](double at) { return now - at > kSeriesWindow; });
    recentClipStarts_.push_back(now);
    autoStopRequested_ = false;
    deadEngineHandled_ = false;
    writeFailed_ = false;
    isRecording_ = true;
    isStarting_ = false;
    startClipTimerLocked();
    clip.unlock();
    log_.log("dictation clip started (pre-roll flushed)");
    return path;
}

double DictationRecorder::stop() {
    const auto stopped = stopClip();
    return stopped ? stopped->seconds : 0;
}

// When no clip is recording, it returns none and leaves the idle stop alone. After a failed write
// the clip is still named, with its length up to this call.
std::optional<DictationClipRecorder::StoppedClip> DictationRecorder::stopClip() {
    double length = 0;
    bool inSeries = false;
    std::optional<std::filesystem::path> url;
    {
        std::lock_guard clip(lock_);
        if (!isRecording_)
            return std::nullopt;
        isRecording_ = false;
        url = clipURL_;
        file_.reset();
        clipURL_.reset();
        emptyPreRollLocked();
        cancelClipTimerLocked();
        if (startedAt_)
            length = toSeconds(queues_.rebuild.clock().now() - *startedAt_);
        startedAt_.reset();
        // The clip being stopped counts too. Starts at 100 and 120 make a series when stopped at
        // 125, but not at 131, when the first is 31 s old.
        const double now = uptime();
        inSeries = std::count_if(recentClipStarts_.begin(), recentClipStarts_.end(),
                                 [now](double at) { return now - at <= kSeriesWindow; }) >= 2;
    }
    scheduleIdleStop(inSeries);
    log_.log("dictation clip stopped (%{public}ss)", fmt::format("{:.2f}", length));
    if (!url)
        return std::nullopt;
    return StoppedClip{std::move(*url), length};
}

// Mixing to one channel happens before the lock is taken, so start and stop don't wait for it. A
// buffer that can't be mixed is dropped and doesn't count as a sign of life.
void DictationRecorder::consume(const PcmBuffer& buffer) {
    std::optional<PcmBuffer> mixed;
    const PcmBuffer* mono = &buffer;
    if (buffer.format() != DictationAudioMix::monoFormat(buffer.format())) {
        mixed = DictationAudioMix::mono(buffer);
        if (!mixed)
            return;
        mono = &*mixed;
    }
    std::unique_lock clip(lock_);
    // Updated whatever the buffer contains and even after a failed write, so the silence limit
    // concerns missing buffers, not quiet speech.
    lastBufferAt_ = uptime();
    if (isRecording_) {
        if (!file_ || writeFailed_)
            return;
        try {
            writeToFile_(*file_, *mono);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // Later buffers of this clip are dropped, so the failure is reported once.
            // isRecording_ stays true: the owner still has to stop the clip.
            writeFailed_ = true;
            // Closing finishes the header: what was written stays a readable clip.
            file_.reset();
            clip.unlock();
            const auto fields = recorderlog::errorFields(error);
            log_.error("clip write failed: %{public}s", fields.at("errorText"));
            VelLog::error(VelLog::Category::system, "dictationClipWriteFailed", fields);
            post(queues_.callbacks, [](DictationRecorder& self) {
                if (self.onWriteFailure)
                    self.onWriteFailure();
            });
        }
        return;
    }
    // The pre-roll outlives this call, so it needs its own samples. A mixed buffer is already ours
    // and is moved; anything else is copied.
    std::optional<PcmBuffer> copy = mixed ? std::move(mixed) : DictationAudioMix::deepCopy(*mono);
    if (!copy)
        return;
    // Frames of different rates can't share one limit, so a change of layout starts the pre-roll
    // again.
    if (!preRoll_.empty() && !DictationAudioMix::matchesLayout(preRoll_.front().format(), copy->format()))
        emptyPreRollLocked();
    // At 48000 Hz the limit is 24000 frames: five buffers of 4800 fit exactly, and a sixth pushes
    // out the oldest.
    const auto limit = std::uint32_t(copy->format().sampleRate * kPreRollSeconds);
    preRollFrames_ += copy->frameLength();
    preRoll_.push_back(std::move(*copy));
    // The newest buffer always stays, even when it alone is longer.
    while (preRollFrames_ > limit && preRoll_.size() >= 2) {
        preRollFrames_ -= preRoll_.front().frameLength();
        preRoll_.pop_front();
    }
}

void DictationRecorder::emptyPreRollLocked() {
    preRoll_.clear();
    preRollFrames_ = 0;
}

// Each clip gets a new timer object, which lets a late tick of the previous clip be told apart
// from the current one.
void DictationRecorder::startClipTimerLocked() {
    cancelClipTimerLocked();
    clipTimer_ = std::make_shared<ClipTimer>();
    scheduleClipTick(clipTimer_);
}

void DictationRecorder::cancelClipTimerLocked() {
    if (!clipTimer_)
        return;
    clipTimer_->cancelled = true;
    clipTimer_->pending.cancel();
    clipTimer_.reset();
}

// Call with the clip lock held. A tick that fires at once then waits for the lock until its handle
// has been stored in pending.
void DictationRecorder::scheduleClipTick(const std::shared_ptr<ClipTimer>& timer) {
    const double interval = clipTimerInterval(clipLimit_, silenceLimit_);
    timer->pending = queues_.rebuild.postAfter(seconds(interval), [weak = weak_from_this(), timer] {
        auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard clip(self->lock_);
            if (timer->cancelled || self->clipTimer_ != timer)
                return;
            // The next tick is queued before this one does its work, so the chain goes on until
            // cancelClipTimerLocked breaks it.
            self->scheduleClipTick(timer);
        }
        self->clipTick();
    });
}

// Decides under the clip lock and acts after releasing it. The two flags keep later ticks from
// repeating a report; start clears them for the next clip.
void DictationRecorder::clipTick() {
    const double now = uptime();
    bool autoStop = false;
    bool deadEngine = false;
    double quiet = 0;
    {
        std::lock_guard clip(lock_);
        if (!isRecording_ || !clipTimer_)
            return;
        if (!autoStopRequested_ && now - clipStartedAtUptime_ > clipLimit_) {
            autoStopRequested_ = true;
            autoStop = true;
        }
        // With the last buffer at 104 and a limit of 2.5 s, a tick at 106.4 passes and one at
        // 106.9 finds the engine dead.
        quiet = now - std::max(lastBufferAt_, clipStartedAtUptime_);
        if (!deadEngineHandled_ && quiet > silenceLimit_) {
            deadEngineHandled_ = true;
            deadEngine = true;
        }
    }
    if (autoStop) {
        log_.log("dictation clip hit max duration — auto-stopping");
        // The clip isn't closed here: the owner is asked to stop it, and buffers are still written
        // until then.
        post(queues_.callbacks, [](DictationRecorder& self) {
            if (self.onAutoStop)
                self.onAutoStop();
        });
    }
    if (deadEngine) {
        const auto whole = static_cast<long>(quiet);
        log_.error("dictation engine delivered nothing for %{public}ld s — rebuilding", whole);
        VelLog::warn(VelLog::Category::system, "dictationNoBuffers", {{"quietSec", std::to_string(whole)}});
        // Runs directly on the rebuild queue, with no lock held. Passing the current generation
        // marks the request as up to date.
        processConfigurationChange(currentGeneration(), true);
    }
}

} // namespace velnor
