/*
 * Simulates a running audio input as a chain of timed tasks on the delivery executor. start()
 * works out when the first buffer is due; each delivery schedules its successor, fills the tap's
 * buffer from the bound device's signal and calls the tap's block. Every successful start takes a
 * new generation number, by which tasks left from an earlier run are recognised and dropped.
 * Hardware changes that affect the bound device halt the engine and post a configuration change. A
 * delivery takes `tapMutex` before `mutex`, and calls the block with only `tapMutex` held.
 */
#include "Platform/Sim/Audio/SimulatedAudioEngine.hpp"

#include "Platform/Audio/AudioEngineError.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Support/Executor.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace velnor::sim {

// Shared with the queued tasks and the hardware handler, which hold it weakly and so do not keep
// it alive between runs. The hardware, executor and clock are references and must outlive it.
struct SimulatedAudioEngine::State : Core {
    State(SimulatedAudioHardware& h, Executor& d, Clock& c)
        : Core(d)
        , hardware(h)
        , delivery(d)
        , clock(c) {}

    SimulatedAudioHardware& hardware;
    Executor& delivery;
    Clock& clock;

    // Under `mutex`, taken after `tapMutex` where both are held.
    bool stalled = false;
    Duration firstBufferDelay{};
    bool deliverBacklog = false;
    std::uint32_t backlog = 0; // buffers the late first delivery still owes
    int failStarts = 0;
    OSStatus startStatus = 0;
    std::map<AudioDeviceID, AudioSignal> signals;
    std::uint64_t delivered = 0;
    int starts = 0;
    int prepares = 0;

    double hostSeconds() const { return toSeconds(clock.monotonicNow().time_since_epoch()); }

    // A device that is missing, has no input channels or is not alive gives an empty description;
    // start() refuses a rate that is not positive.
    AudioStreamDescription hardwareFormat() const override {
        auto device = hardware.device(bound);
        if (!device || device->inputChannels == 0 || !device->alive)
            return AudioStreamDescription{};
        return device->streamFormat(AudioScope::input);
    }
    // Unlike hardwareFormat(), this accepts a device that is not alive.
    bool isInputDevice(AudioDeviceID id) const override {
        auto found = hardware.device(id);
        return found && found->inputChannels > 0;
    }
    // Call with `mutex` held. The signal is kept in the map after its first use, so it continues
    // from buffer to buffer and across restarts.
    AudioSignal& signalFor(AudioDeviceID device) {
        auto it = signals.find(device);
        if (it == signals.end())
            it = signals.emplace(device, AudioSignal::sine()).first;
        return it->second;
    }
};

SimulatedAudioEngine::SimulatedAudioEngine(SimulatedAudioHardware& hardware, Executor& delivery, Clock& clock)
    : AudioEngineModel(std::make_shared<State>(hardware, delivery, clock))
    , state_(core<State>()) {
    if (auto device = hardware.defaultDevice(AudioScope::input))
        state_->bound = *device;
    hardwareSubscription_ = hardware.observe(
        [weak = std::weak_ptr<State>(state_)](AudioDeviceChange change, AudioDeviceID device) {
            if (auto state = weak.lock())
                onHardwareChange(state, change, device);
        });
}

SimulatedAudioEngine::~SimulatedAudioEngine() {
    hardwareSubscription_ = {};
    // A delivery holds `tapMutex` through its block calls, so taking it here waits for one in
    // flight.
    std::lock_guard tapLock(state_->tapMutex);
    std::lock_guard lock(state_->mutex);
    state_->halt();
    state_->block = nullptr;
}

void SimulatedAudioEngine::prepare() {
    std::lock_guard lock(state_->mutex);
    ++state_->prepares;
}

void SimulatedAudioEngine::start() {
    std::uint64_t generation;
    MonotonicTime first;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running)
            return;
        // Planned failures are used up before the device is looked at, and a failed start is not
        // counted in `starts`.
        if (state_->failStarts > 0) {
            --state_->failStarts;
            throw audioEngineError(state_->startStatus, "Не удалось запустить звуковой движок");
        }
        const AudioStreamDescription format = state_->hardwareFormat();
        if (format.sampleRate <= 0)
            throw audioEngineError(AudioEngineStatus::failedInitialization, "Нет входного устройства");
        state_->running = true;
        ++state_->starts;
        generation = ++state_->generation;
        // Due when the first buffer is full: a tap's worth of frames after the start.
        const double frames = state_->buffer ? state_->buffer->frameCapacity() : 4096.0;
        // Without a tap buffer 4096 frames are assumed: at 48000 Hz the first delivery is due
        // after about 85 ms, plus the configured delay.
        first = state_->clock.monotonicNow() + seconds(frames / format.sampleRate) + state_->firstBufferDelay;
        // Whole buffers that fit in the delay, rounded down. A delay of 0.5 s at 48000 Hz with
        // 4096 frames gives 24000 / 4096 = 5.86, so 5 are owed and the first delivery brings 6.
        state_->backlog =
            state_->deliverBacklog
                ? static_cast<std::uint32_t>(toSeconds(state_->firstBufferDelay) * format.sampleRate / frames)
                : 0;
    }
    scheduleNext(state_, generation, first);
}

// Takes `mutex` alone, so it does not wait for a tap call in flight.
void SimulatedAudioEngine::stop() {
    std::lock_guard lock(state_->mutex);
    state_->halt();
}

void SimulatedAudioEngine::scheduleNext(const std::shared_ptr<State>& state, std::uint64_t generation,
                                        MonotonicTime due) {
    // A due time already past gives no delay, so a late chain catches up by running its deliveries
    // back to back.
    const Duration delay = std::max(Duration::zero(), due - state->clock.monotonicNow());
    state->delivery.postAfter(delay, [weak = std::weak_ptr<State>(state), generation, due] {
        if (auto s = weak.lock())
            deliverOne(s, generation, due);
    });
}

void SimulatedAudioEngine::deliverOne(const std::shared_ptr<State>& state, std::uint64_t generation,
                                      MonotonicTime due) {
    std::lock_guard tapLock(state->tapMutex);
    std::uint32_t count;
    Duration period;
    PcmBuffer* buffer;
    {
        std::lock_guard lock(state->mutex);
        if (!state->running || state->generation != generation)
            return;
        buffer = state->buffer && state->block ? &*state->buffer : nullptr;
        const double rate = buffer ? buffer->format().sampleRate : state->hardwareFormat().sampleRate;
        // Returning before the next task is scheduled ends the chain; another start is needed to
        // begin a new one.
        if (rate <= 0)
            return;
        period = seconds((buffer ? buffer->frameCapacity() : 4096) / rate);
        // Paced from the due times, so a late run does not drift the stream.
        scheduleNext(state, generation, due + period);
        // The next task is already scheduled, so buffers resume at a later due time once the stall
        // ends or a tap appears. The backlog is not yet taken and stays owed until then.
        if (state->stalled || !buffer)
            return;
        count = 1 + std::exchange(state->backlog, 0);
    }
    // With a count of 6, the capture times run from 6 periods before `due` to 1 period before it,
    // so a backlog is stamped as evenly spaced although it arrives at once.
    for (std::uint32_t i = 0; i < count; ++i) {
        AudioTimeStamp stamp;
        {
            std::lock_guard lock(state->mutex);
            // Checked again for each buffer, because `mutex` is free during the block call and the
            // engine may have been stopped or restarted meanwhile.
            if (!state->running || state->generation != generation)
                return;
            std::array<float*, kMaxAudioChannels> channels{};
            for (std::uint32_t c = 0; c < buffer->channelCount(); ++c)
                channels[c] = buffer->floatChannel(c);
            const std::uint32_t frames = buffer->frameCapacity();
            state->signalFor(state->bound)
                .fill(channels.data(), buffer->channelCount(), frames, buffer->format().sampleRate);
            buffer->setFrameLength(frames);
            // Each buffer's first frame was captured one buffer before it was due.
            const MonotonicTime captured = due - period * (count - i);
            // Sample time is the number of buffers delivered before this one, over all starts,
            // times this buffer's frames: the third buffer of 4096 frames is stamped 8192.
            stamp = AudioTimeStamp{double(state->delivered * frames),
                                   static_cast<std::uint64_t>(captured.time_since_epoch().count()),
                                   AudioTimeStamp::kHostTimeValid | AudioTimeStamp::kSampleTimeValid};
            ++state->delivered;
        }
        // Called without `mutex`, so the block can use members that take only that lock, such as
        // stop().
        state->block(*buffer, stamp);
    }
}

void SimulatedAudioEngine::onHardwareChange(const std::shared_ptr<State>& state, AudioDeviceChange change,
                                            AudioDeviceID device) {
    using Change = AudioDeviceChange;
    bool affected = false;
    {
        std::lock_guard lock(state->mutex);
        switch (change) {
        case Change::deviceUnplugged:
            if (device == state->bound) {
                // The input unit falls back to the default input, whatever it is now.
                state->bound = state->hardware.defaultDevice(AudioScope::input).valueOr(kAudioObjectUnknown);
                // Set even if a device had been selected, so later changes of the default input
                // are followed from here on.
                state->followsDefault = true;
                affected = true;
            }
            break;
        case Change::defaultInput:
            // If an unplug has already moved `bound` to the new default, the notice naming that
            // same device is ignored and causes no second configuration change.
            if (state->followsDefault && device != state->bound) {
                state->bound = device;
                affected = true;
            }
            break;
        case Change::nominalRate:
        case Change::streams:
        case Change::alive:
            affected = device == state->bound;
            break;
        case Change::devicePlugged:
        case Change::defaultOutput:
        case Change::serviceLost:
        case Change::serviceRestarted:
            break;
        }
        if (affected)
            state->halt();
    }
    if (affected)
        Core::postChange(state);
}

void SimulatedAudioEngine::postConfigurationChange() {
    {
        std::lock_guard lock(state_->mutex);
        state_->halt();
    }
    Core::postChange(state_);
}

void SimulatedAudioEngine::setSignal(AudioDeviceID device, AudioSignal signal) {
    // Replacing a signal also replaces its position, so a running engine plays the new one from
    // that signal's own place at the next buffer.
    std::lock_guard lock(state_->mutex);
    state_->signals.insert_or_assign(device, std::move(signal));
}

void SimulatedAudioEngine::setStalled(bool stalled) {
    std::lock_guard lock(state_->mutex);
    state_->stalled = stalled;
}

void SimulatedAudioEngine::setFirstBufferDelay(Duration delay, bool deliverBacklog) {
    // Read only by start(), so a run already under way keeps its timing.
    std::lock_guard lock(state_->mutex);
    state_->firstBufferDelay = delay;
    state_->deliverBacklog = deliverBacklog;
}

void SimulatedAudioEngine::failNextStarts(int count, OSStatus status) {
    // The count replaces what was left of an earlier one; it is not added to it.
    std::lock_guard lock(state_->mutex);
    state_->failStarts = count;
    state_->startStatus = status;
}

void SimulatedAudioEngine::failNextTapInstalls(int count, OSStatus status) {
    std::lock_guard lock(state_->mutex);
    state_->failTaps = count;
    state_->tapStatus = status;
}

void SimulatedAudioEngine::setHasAudioUnit(bool hasAudioUnit) {
    std::lock_guard lock(state_->mutex);
    state_->hasAudioUnit = hasAudioUnit;
}

// Backlog buffers count one by one, and each is counted just before its block call.
std::uint64_t SimulatedAudioEngine::buffersDelivered() const {
    std::lock_guard lock(state_->mutex);
    return state_->delivered;
}

int SimulatedAudioEngine::starts() const {
    std::lock_guard lock(state_->mutex);
    return state_->starts;
}

int SimulatedAudioEngine::prepares() const {
    std::lock_guard lock(state_->mutex);
    return state_->prepares;
}

int SimulatedAudioEngine::tapFaults() const {
    std::lock_guard lock(state_->mutex);
    return state_->tapFaults;
}

bool SimulatedAudioEngine::hasTap() const {
    // The block is guarded by `tapMutex`, so this waits for a delivery in flight.
    std::lock_guard lock(state_->tapMutex);
    return static_cast<bool>(state_->block);
}

double SimulatedAudioEngine::hostSeconds() const {
    return state_->hostSeconds();
}

} // namespace velnor::sim
