/*
 * Opens one input device, passes its buffers to one handler and keeps them in the format of the
 * first device until stop() or a failed restart. A restart has two triggers, a watchdog tick that
 * finds the buffers have stalled and a configuration change; each first claims isRestarting_ under
 * lock_, so restarts do not overlap. engineLock_ serialises starting, stopping and restarting and
 * is taken before lock_, which guards the recorder's fields. The tap thread takes neither lock: it
 * touches BufferClock alone. Handlers are copied under lock_ and called after it is released.
 */
#include "Capture/MicrophoneRecorder.hpp"

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Platform/Audio/MicrophoneEngine.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/NotificationCenter.hpp"

#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <thread>

namespace velnor {

namespace {
// Cuts the fraction off instead of rounding: 47999.9 becomes "47999".
std::string wholeNumber(double value) {
    return std::to_string(static_cast<std::int64_t>(value));
}
std::string oneDecimal(double value) {
    return fmt::format("{:.1f}", value);
}
// Call it inside a catch block; elsewhere there is no current exception to describe.
std::string describeCurrent() {
    return userDescription(std::current_exception(), "неизвестная ошибка");
}
} // namespace

// Counts restarts in a row that brought no buffer and answers true once, when the count reaches
// the threshold. With a threshold of 3, counts of 0, 0, 0, 0 would answer false, false, true,
// false. A single buffer clears the run but not `reported`, so a second report needs reset(),
// which start() calls.
bool StallTracker::noteRestart(int buffersSinceLastRestart) {
    if (buffersSinceLastRestart >= 1) {
        emptyRestarts = 0;
        return false;
    }
    ++emptyRestarts;
    if (emptyRestarts >= threshold && !reported) {
        reported = true;
        return true;
    }
    return false;
}

void StallTracker::reset() {
    emptyRestarts = 0;
    reported = false;
}

// What the tap thread touches of the recorder: the time of the last buffer and the count since the
// last restart. Shared with the delivery chain so that it outlives the recorder safely.
struct MicrophoneRecorder::BufferClock {
    explicit BufferClock(Clock& c)
        : clock(c) {}
    Clock& clock;
    std::mutex mutex;
    // On the uptime() scale. It lies in the future while a grace period from armBufferClock is
    // running.
    double lastBufferAt = 0;
    int buffersSinceRestart = 0;
    // Cleared first in the recorder's destructor. A delivery chain may still be called after that,
    // and the flag keeps it from using `clock`, which is held by reference and not kept alive
    // here.
    std::atomic<bool> recorderAlive{true};

    double uptime() const { return toSeconds(clock.monotonicNow().time_since_epoch()); }
    void noteBuffer() {
        const double now = uptime();
        std::lock_guard lock(mutex);
        lastBufferAt = now;
        ++buffersSinceRestart;
    }
};

// Converts a device's buffers to the delivered format on the tap thread. One converter per device, so
// its state carries from buffer to buffer; the output buffer is made once, not per buffer.
class MicrophoneRecorder::Conversion {
public:
    // Returns null when the converter or the output buffer cannot be made. `from.sampleRate` must
    // be above zero because it is the divisor; the restart checks this before calling.
    static std::shared_ptr<Conversion> make(const AudioStreamDescription& from,
                                            const AudioStreamDescription& to, AudioTapBlock chain,
                                            std::shared_ptr<BufferClock> clock) {
        auto converter = AudioConverter::make(from, to);
        if (!converter)
            return nullptr;
        // The output must hold a full tap buffer after the rate change, with 1024 frames to spare.
        // If a tap buffer had 4096 frames, going from 24000 to 48000 Hz would give a ratio of 2
        // and a capacity of 8192 + 1024 = 9216.
        const double ratio = to.sampleRate / from.sampleRate;
        auto output = PcmBuffer::make(to, static_cast<std::uint32_t>(kTapBufferSize * ratio) + 1024);
        if (!output)
            return nullptr;
        return std::shared_ptr<Conversion>(
            new Conversion(std::move(converter), std::move(*output), std::move(chain), std::move(clock)));
    }

    // Passes converted frames on through the chain, which also notes the buffer's arrival. A
    // buffer that fails to convert or yields no frames therefore does not count as delivered, and
    // the watchdog sees a device whose buffers all fail as stalled.
    void deliver(const PcmBuffer& buffer, const AudioTimeStamp& time) {
        if (!clock_->recorderAlive.load())
            return;
        // The same output buffer serves each call, so the last result is cleared first. The chain
        // must be done with the buffer, or have copied it, when it returns.
        output_.setFrameLength(0);
        bool handedOver = false;
        auto input = [&](std::uint32_t) {
            // The converter may ask for input more than once per call. Giving the same buffer
            // again would repeat its sound, so later requests get "no data now", which leaves the
            // converter ready for the next buffer.
            if (handedOver)
                return ConverterInput::noDataNow();
            handedOver = true;
            return ConverterInput::haveData(buffer);
        };
        const AudioConverter::Result result = converter_->convert(output_, input);
        if (result.status == AudioConverter::Status::error) {
            logger_.error("resample failed: %{public}s",
                          userDescription(result.error, "ошибка преобразования"));
            return;
        }
        if (output_.frameLength() >= 1)
            chain_(output_, time);
    }

private:
    Conversion(std::unique_ptr<AudioConverter> converter, PcmBuffer output, AudioTapBlock chain,
               std::shared_ptr<BufferClock> clock)
        : converter_(std::move(converter))
        , output_(std::move(output))
        , chain_(std::move(chain))
        , clock_(std::move(clock)) {}

    std::unique_ptr<AudioConverter> converter_;
    PcmBuffer output_;
    AudioTapBlock chain_;
    std::shared_ptr<BufferClock> clock_;
    SystemLog logger_{"com.velnor.app", "MicrophoneRecorder"};
};

// Without a `sleep` function, the waits between start attempts block the calling thread. The
// engine, control queue and clock are held by reference and must outlive the recorder.
MicrophoneRecorder::MicrophoneRecorder(MicrophoneEngine& engine, MicrophoneDevices devices,
                                       std::vector<double> retryDelays, Executor& controlQueue, Clock& clock,
                                       Sleep sleep)
    : engine_(engine)
    , devices_(std::move(devices))
    , retryDelays_(std::move(retryDelays))
    , controlQueue_(controlQueue)
    , clock_(clock)
    , sleep_(sleep ? std::move(sleep) : Sleep([](Duration d) { std::this_thread::sleep_for(d); }))
    , bufferClock_(std::make_shared<BufferClock>(clock)) {}

// For a recorder that keeps its engine alive itself. The pointer must not be null: it is
// dereferenced for the delegated constructor before ownership is stored.
MicrophoneRecorder::MicrophoneRecorder(std::shared_ptr<MicrophoneEngine> engine, MicrophoneDevices devices,
                                       std::vector<double> retryDelays, Executor& controlQueue, Clock& clock,
                                       Sleep sleep)
    : MicrophoneRecorder(*engine, std::move(devices), std::move(retryDelays), controlQueue, clock,
                         std::move(sleep)) {
    engineOwner_ = std::move(engine);
}

// The flag goes down before stop(), so buffers arriving during the shutdown no longer touch the
// clock. stop() runs while the members still exist, so an engine owned through engineOwner_ is
// still there to be stopped.
MicrophoneRecorder::~MicrophoneRecorder() {
    bufferClock_->recorderAlive.store(false);
    stop();
}

// Does nothing when already running: the new device and handler are then ignored. engineLock_ is
// held throughout, including the waits between attempts, so a concurrent stop() waits for the
// outcome. If opening fails, the exception leaves before any field is written and running_ stays
// false.
void MicrophoneRecorder::start(const std::optional<std::string>& deviceID, BufferHandler onBuffer) {
    std::lock_guard engineLock(engineLock_);
    {
        std::lock_guard lock(lock_);
        if (running_)
            return;
    }
    // The choice falls through three levels: the preferred device unless it is our own aggregate,
    // then a real input, then whatever the engine uses by default. In the last case `chosen` stays
    // empty, which also means openInput makes a single attempt.
    std::optional<AudioDeviceID> chosen;
    if (deviceID) {
        if (auto device = devices_.forUniqueID(*deviceID)) {
            if (!devices_.isOurAggregate(*device)) {
                applyInputDevice(*device);
                chosen = device;
            } else {
                logger_.error("выбранное устройство — агрегат tap'а, беру настоящий микрофон");
            }
        }
    }
    if (!chosen) {
        if (auto device = devices_.realInput()) {
            applyInputDevice(*device);
            chosen = device;
        } else {
            logger_.error("не нашёл ни одного входного устройства — пробую системное по умолчанию");
        }
    }
    // Built before opening, because buffers can arrive as soon as the engine starts. The same
    // chain is kept in bufferHandler_, so a restart feeds the same handler and the same buffer
    // clock.
    AudioTapBlock chain = makeDeliveryChain(std::move(onBuffer));
    const AudioStreamDescription format = openInput(chosen, chain);
    const std::optional<AudioDeviceID> current = chosen ? chosen : engine_.activeInputDevice();
    {
        std::lock_guard lock(lock_);
        format_ = format;
        // Fixed here for the whole recording. Restarts change format_ but convert to this one.
        deliveredFormat_ = format;
        preferredDeviceUID_ = deviceID;
        bufferHandler_ = chain;
        currentDeviceID_ = current;
        converter_ = nullptr;
        stallTracker_.reset();
        running_ = true;
        isRestarting_ = false;
        // Starts the stall measurement afresh, discarding anything noted while the input was
        // opening. The clock's mutex is taken inside lock_ here, so code holding that mutex must
        // not ask for lock_.
        armBufferClock(kBufferClockGrace);
        {
            std::lock_guard clockLock(bufferClock_->mutex);
            bufferClock_->buffersSinceRestart = 0;
        }
        startWatchdogLocked();
    }
    Subscription observer = engine_.notificationObject().addObserver(
        std::string(kAudioEngineConfigurationChange), nullptr,
        [weak = weak_from_this(), &queue = controlQueue_](const Notification&) {
            // Handled on the control queue, not on the notifying thread, because the handler takes
            // the recorder's locks and may restart the engine. The weak pointer is checked when
            // the work runs, so a recorder destroyed by then is skipped.
            queue.post([weak] {
                if (auto self = weak.lock())
                    self->handleConfigurationChange();
            });
        });
    {
        std::lock_guard lock(lock_);
        configChangeObserver_ = std::move(observer);
    }
    logger_.log("microphone started: %.*f Hz, %u ch", 0, format.sampleRate, format.channelsPerFrame);
    VelLog::info(VelLog::Category::capture, "micStart",
                 {{"sampleRate", wholeNumber(format.sampleRate)},
                  {"channels", std::to_string(format.channelsPerFrame)}});
}

// Captures the shared clock and not the recorder, so the tap thread keeps no pointer to it. The
// arrival is noted before `onBuffer` runs, so time spent in the handler does not delay the mark.
AudioTapBlock MicrophoneRecorder::makeDeliveryChain(BufferHandler onBuffer) const {
    return [clock = bufferClock_, onBuffer = std::move(onBuffer)](const PcmBuffer& buffer,
                                                                  const AudioTimeStamp& time) {
        if (clock->recorderAlive.load())
            clock->noteBuffer();
        onBuffer(buffer, time);
    };
}

// One attempt at opening the input. `triedRate` is set before the format is checked, so the caller
// can log the rate even when this throws. Failures to install the tap or start the engine leave as
// CaptureEngineError, the one type openInput catches for a retry.
AudioStreamDescription MicrophoneRecorder::openInputOnce(const AudioTapBlock& handler, double& triedRate) {
    const AudioStreamDescription format = engine_.inputFormat();
    triedRate = format.sampleRate;
    // Written as a negation so that a rate that is not a number is refused too.
    if (!(format.sampleRate > 0) || format.channelsPerFrame == 0)
        throw CaptureEngineError::microphoneUnavailable(
            "микрофон не отдаёт формат — возможно, устройство отключено");
    engine_.removeTap();
    try {
        engine_.installTap(kTapBufferSize, format, handler);
        engine_.start();
    } catch (...) {
        // Undone before the error is sorted, so the next attempt begins with no tap and a stopped
        // engine.
        engine_.removeTap();
        engine_.stop();
        try {
            throw;
        } catch (const CaptureEngineError& error) {
            // Already the microphone's own error: wrapping it again would say "Микрофон недоступен" twice.
            if (error.kind() == CaptureEngineError::Kind::microphoneUnavailable)
                throw;
            throw CaptureEngineError::microphoneUnavailable(error.description());
        } catch (...) {
            throw CaptureEngineError::microphoneUnavailable(describeCurrent());
        }
    }
    return format;
}

// Makes one attempt plus one per entry in retryDelays_, so two delays allow three attempts.
// Without a bound device the first failure is final, since there is no device to select again.
AudioStreamDescription MicrophoneRecorder::openInput(std::optional<AudioDeviceID> boundTo,
                                                     const AudioTapBlock& handler) {
    double triedRate = 0;
    std::exception_ptr last;
    std::string lastDescription;
    try {
        return openInputOnce(handler, triedRate);
    } catch (const CaptureEngineError& error) {
        if (!boundTo)
            throw;
        last = std::current_exception();
        lastDescription = error.description();
    }
    for (std::size_t i = 0; i < retryDelays_.size(); ++i) {
        sleep_(seconds(retryDelays_[i]));
        // Selected again before each retry. The log below then sets the rate of the failed attempt
        // beside the current one, showing whether the device's format changed during the wait.
        applyInputDevice(*boundTo);
        logger_.error("microphone start failed, retrying: %{public}s", lastDescription);
        VelLog::warn(VelLog::Category::capture, "micStartRetry",
                     {{"attempt", std::to_string(i + 1)},
                      {"oldSampleRate", wholeNumber(triedRate)},
                      {"newSampleRate", wholeNumber(engine_.inputFormat().sampleRate)},
                      {"reason", lastDescription}});
        triedRate = 0;
        try {
            return openInputOnce(handler, triedRate);
        } catch (const CaptureEngineError& error) {
            last = std::current_exception();
            lastDescription = error.description();
        }
    }
    // `last` is set by now: the first attempt either returned, threw onward or stored its error.
    // The caller gets the error of the latest attempt.
    std::rethrow_exception(last);
}

// A refused selection is only logged. The caller goes on to open the input, and success or failure
// is decided there.
void MicrophoneRecorder::applyInputDevice(AudioDeviceID device) {
    const OSStatus status = engine_.selectInputDevice(device);
    if (status != 0)
        logger_.error("could not select microphone %u: OSStatus %d", device, status);
}

// May be called in any state, even twice; the engine is stopped regardless and only the log line
// depends on wasRunning. If a restart holds engineLock_, this waits for it. running_ is cleared
// before the engine stops, so a tick or configuration change arriving meanwhile does not begin a
// restart.
void MicrophoneRecorder::stop() {
    std::lock_guard engineLock(engineLock_);
    bool wasRunning;
    {
        std::lock_guard lock(lock_);
        removeConfigObserverLocked();
        stopWatchdogLocked();
        wasRunning = running_;
        running_ = false;
    }
    engine_.removeTap();
    engine_.stop();
    if (wasRunning)
        logger_.log("microphone stopped");
}

// The current device's own format, which after a switch can differ from the delivered one. It
// stays set after stop().
std::optional<AudioStreamDescription> MicrophoneRecorder::format() const {
    std::lock_guard lock(lock_);
    return format_;
}

std::optional<std::string> MicrophoneRecorder::activeDeviceName() const {
    return engine_.activeInputDeviceName();
}

bool MicrophoneRecorder::isRunning() const {
    std::lock_guard lock(lock_);
    return running_;
}

// Like the other two setters, this affects later events only: a report that has already copied the
// old handler still calls it.
void MicrophoneRecorder::setOnDeviceLost(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(lock_);
    onDeviceLost_ = std::move(handler);
}

void MicrophoneRecorder::setOnDeviceSwitched(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(lock_);
    onDeviceSwitched_ = std::move(handler);
}

void MicrophoneRecorder::setOnUnresponsive(std::function<void()> handler) {
    std::lock_guard lock(lock_);
    onUnresponsive_ = std::move(handler);
}

double MicrophoneRecorder::uptime() const {
    return bufferClock_->uptime();
}

double MicrophoneRecorder::readLastBuffer() const {
    std::lock_guard lock(bufferClock_->mutex);
    return bufferClock_->lastBufferAt;
}

// Dates the last buffer ahead to give a device time to begin. Armed at 100 s with a grace of 4 s,
// the clock reads 104, so at 103 s the gap is still -1. The first real buffer replaces this with
// its own time.
void MicrophoneRecorder::armBufferClock(double grace) {
    const double deadline = uptime() + grace;
    std::lock_guard lock(bufferClock_->mutex);
    bufferClock_->lastBufferAt = deadline;
}

// Reads and clears in one step under the mutex, so no buffer is lost between the two or counted
// for two restarts.
int MicrophoneRecorder::takeBuffersSinceRestart() {
    std::lock_guard lock(bufferClock_->mutex);
    return std::exchange(bufferClock_->buffersSinceRestart, 0);
}

// Call with lock_ held. The new generation number makes ticks left over from an earlier watchdog
// recognise themselves as stale.
void MicrophoneRecorder::startWatchdogLocked() {
    if (watchdogActive_)
        return;
    watchdogActive_ = true;
    scheduleWatchdogTick(++watchdogGeneration_);
}

void MicrophoneRecorder::stopWatchdogLocked() {
    watchdogActive_ = false;
    // Cancelling may come too late for a tick that is already waiting for lock_; the changed
    // generation makes that tick return without acting.
    ++watchdogGeneration_;
    watchdog_.cancel();
    watchdog_ = {};
}

void MicrophoneRecorder::scheduleWatchdogTick(std::uint64_t generation) {
    watchdog_ = controlQueue_.postAfter(kWatchdogInterval, [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard lock(self->lock_);
            if (!self->watchdogActive_ || self->watchdogGeneration_ != generation)
                return;
            // The next tick is booked before the check, while lock_ is still held. If the check
            // ends in giving up, stopWatchdogLocked then finds this booking and cancels it;
            // booking afterwards would revive a stopped watchdog.
            self->scheduleWatchdogTick(generation);
        }
        self->checkForStall();
    });
}

// Restarts the microphone when its buffers have stopped. The test and the claim on isRestarting_
// share one hold of lock_, so a configuration change cannot start a second restart in between.
void MicrophoneRecorder::checkForStall() {
    const double last = readLastBuffer();
    const double now = uptime();
    bool report;
    int emptyRestarts;
    {
        std::lock_guard lock(lock_);
        if (!running_ || isRestarting_ || !isStalled(last, now, kStallThreshold))
            return;
        isRestarting_ = true;
        // The count tells whether the previous restart helped. The first stall after a start that
        // brought no buffers already counts as 1, so with a threshold of 3 the report would come
        // at the third stall, before its restart.
        report = stallTracker_.noteRestart(takeBuffersSinceRestart());
        emptyRestarts = stallTracker_.emptyRestarts;
    }
    const double gap = now - last;
    logger_.error("microphone delivered nothing for %.*f s — restarting it", 1, gap);
    VelLog::warn(VelLog::Category::streamRecovery, "micStall", {{"seconds", oneDecimal(gap)}});
    // The report does not end the attempts: the restart below follows either way.
    if (report) {
        logger_.error("microphone restarted several times and still delivers nothing");
        VelLog::error(VelLog::Category::streamRecovery, "micUnresponsive",
                      {{"restarts", std::to_string(emptyRestarts)}});
        std::function<void()> handler;
        {
            std::lock_guard lock(lock_);
            handler = onUnresponsive_;
        }
        if (handler)
            handler();
    }
    restartOnAvailableDevice();
}

// Decides whether a configuration change needs a restart. lock_ is released before engineLock_ is
// taken, because start(), stop() and the restart take them in the opposite order and holding both
// here could deadlock.
void MicrophoneRecorder::handleConfigurationChange() {
    std::optional<AudioDeviceID> current;
    {
        std::lock_guard lock(lock_);
        if (!running_ || isRestarting_)
            return;
        current = currentDeviceID_;
    }
    bool engineRunning;
    std::optional<AudioDeviceID> active;
    {
        std::lock_guard engineLock(engineLock_);
        engineRunning = engine_.isRunning();
        active = engine_.activeInputDevice();
    }
    // An unknown device on either side counts as a change. The same device with a stopped engine
    // also leads to a restart.
    const bool sameDevice = current && active && *current == *active;
    if (sameDevice && engineRunning) {
        logger_.log("audio configuration changed, microphone unaffected — continuing");
        return;
    }
    {
        std::lock_guard lock(lock_);
        // Checked again because a stop or another restart may have run while no lock was held.
        if (!running_ || isRestarting_)
            return;
        isRestarting_ = true;
    }
    logger_.log("microphone configuration changed — moving to another device");
    VelLog::info(
        VelLog::Category::capture, "micConfigChanged",
        {{"engineRunning", engineRunning ? "true" : "false"}, {"sameDevice", sameDevice ? "true" : "false"}});
    // Drops the count from before this restart, so the next stall is judged by the buffers that
    // follow it.
    takeBuffersSinceRestart();
    restartOnAvailableDevice();
}

// The caller has already set isRestarting_; the early return and the end of the method clear it.
// Unlike the first start, this makes one attempt on one device and treats failure as the loss of
// the microphone.
void MicrophoneRecorder::restartOnAvailableDevice() {
    std::unique_lock engineLock(engineLock_);
    std::optional<AudioDeviceID> previous;
    std::optional<std::string> preferred;
    AudioTapBlock chain;
    AudioStreamDescription delivered;
    {
        std::lock_guard lock(lock_);
        // stop() may have run between the claim and the moment engineLock_ became free.
        if (!running_ || !bufferHandler_ || !deliveredFormat_) {
            isRestarting_ = false;
            return;
        }
        previous = currentDeviceID_;
        preferred = preferredDeviceUID_;
        chain = bufferHandler_;
        delivered = *deliveredFormat_;
    }
    engine_.removeTap();
    engine_.stop();
    // Read before armBufferClock below overwrites the time of the last buffer.
    const double gap = uptime() - readLastBuffer();

    std::optional<AudioDeviceID> device;
    // The preferred device is tried first at each restart, so a recording that moved away returns
    // to it at a later restart if it is back. It must exist, not be our aggregate and have input.
    if (preferred)
        if (auto found = devices_.forUniqueID(*preferred);
            found && !devices_.isOurAggregate(*found) && devices_.hasInput(*found))
            device = found;
    if (!device)
        device = devices_.realInput();

    // running_ is cleared first, so the handler already sees isRunning() as false. It runs with
    // engineLock_ still held.
    auto reportLost = [this](const std::string& reason) {
        giveUpRunning();
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(lock_);
            handler = onDeviceLost_;
        }
        if (handler)
            handler(reason);
    };

    if (!device) {
        logger_.error("no input device left — stopping capture");
        VelLog::error(VelLog::Category::streamRecovery, "micNoDeviceLeft");
        reportLost("не осталось ни одного микрофона");
    } else {
        try {
            applyInputDevice(*device);
            const AudioStreamDescription format = engine_.inputFormat();
            if (!(format.sampleRate > 0) || format.channelsPerFrame == 0)
                throw CaptureEngineError::microphoneUnavailable("новое устройство не отдаёт формат");
            // Compared with the delivered format, not the previous device's. Starting at 48000 Hz
            // and moving to 44100 Hz converts; moving back to a device whose whole format matches
            // the first connects the chain directly again.
            const bool resampled = !(format == delivered);
            if (!resampled) {
                {
                    std::lock_guard lock(lock_);
                    converter_ = nullptr;
                }
                engine_.installTap(kTapBufferSize, format, chain);
            } else {
                auto conversion = Conversion::make(format, delivered, chain, bufferClock_);
                if (!conversion)
                    throw CaptureEngineError::microphoneUnavailable(
                        "не удалось согласовать формат нового микрофона");
                {
                    std::lock_guard lock(lock_);
                    converter_ = conversion;
                }
                // The tap holds its own reference to the conversion, so replacing converter_
                // cannot destroy one that a tap still uses.
                engine_.installTap(kTapBufferSize, format,
                                   [conversion](const PcmBuffer& buffer, const AudioTimeStamp& time) {
                                       conversion->deliver(buffer, time);
                                   });
                logger_.log("resampling %.*f Hz → %.*f Hz to keep the track continuous", 0, format.sampleRate,
                            0, delivered.sampleRate);
            }
            engine_.prepare();
            // Armed before the engine starts, so the first buffer's time replaces the grace and
            // not the other way round.
            armBufferClock(kBufferClockGrace);
            engine_.start();
            {
                std::lock_guard lock(lock_);
                currentDeviceID_ = device;
                format_ = format;
            }
            const std::string name = engine_.activeInputDeviceName().value_or("неизвестно");
            // A revived device is only logged. The owner's handler is called just for a different
            // device or when the previous one was unknown.
            if (previous && *previous == *device) {
                logger_.log("microphone stream revived on %{public}s", name);
                VelLog::info(VelLog::Category::streamRecovery, "micResumed",
                             {{"gapSeconds", oneDecimal(gap)}});
            } else {
                logger_.log("microphone moved to %{public}s — recording continues", name);
                VelLog::info(VelLog::Category::streamRecovery, "micSwitched",
                             {{"device", name},
                              {"sampleRate", wholeNumber(format.sampleRate)},
                              {"resampled", resampled ? "yes" : "no"},
                              {"gapSeconds", oneDecimal(gap)}});
                std::function<void(const std::string&)> handler;
                {
                    std::lock_guard lock(lock_);
                    handler = onDeviceSwitched_;
                }
                if (handler)
                    handler(name);
            }
        } catch (...) {
            const std::string description = describeCurrent();
            logger_.error("could not move to another microphone: %{public}s", description);
            VelLog::error(VelLog::Category::streamRecovery, "micSwitchFailed", {{"error", description}});
            // The engine is shut down before the loss is reported, so the handler does not run
            // while a half-opened input is still delivering.
            engine_.removeTap();
            engine_.stop();
            reportLost(description);
        }
    }
    std::lock_guard lock(lock_);
    isRestarting_ = false;
}

// Ends the run without touching the engine, which both uses of reportLost have already stopped. A
// later stop() finds running_ false and logs nothing.
void MicrophoneRecorder::giveUpRunning() {
    std::lock_guard lock(lock_);
    running_ = false;
    removeConfigObserverLocked();
    stopWatchdogLocked();
}

void MicrophoneRecorder::removeConfigObserverLocked() {
    configChangeObserver_ = Subscription();
}

} // namespace velnor
