#include "Platform/Sim/Audio/SimulatedAudioEngine.hpp"

#include "Platform/Audio/AudioEngineError.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Support/Executor.hpp"
#include "Support/NotificationCenter.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velnor::sim {

struct SimulatedAudioEngine::State {
    State(SimulatedAudioHardware& h, Executor& d, Clock& c)
        : hardware(h)
        , delivery(d)
        , clock(c) {}

    SimulatedAudioHardware& hardware;
    Executor& delivery;
    Clock& clock;
    NotificationCenter center;

    // Held while a tap call runs, so removing the tap waits for it; taken before `mutex`.
    std::mutex tapMutex;
    AudioTapBlock block;
    std::optional<PcmBuffer> buffer;

    mutable std::mutex mutex;
    bool running = false;
    std::uint64_t generation = 0;
    AudioDeviceID bound = kAudioObjectUnknown;
    bool followsDefault = true;
    bool hasAudioUnit = true;
    bool stalled = false;
    Duration firstBufferDelay{};
    bool deliverBacklog = false;
    std::uint32_t backlog = 0; // buffers the late first delivery still owes
    int failStarts = 0;
    OSStatus startStatus = 0;
    int failTaps = 0;
    OSStatus tapStatus = 0;
    std::map<AudioDeviceID, AudioSignal> signals;
    std::uint64_t delivered = 0;
    int starts = 0;
    int prepares = 0;
    int tapFaults = 0;

    double hostSeconds() const { return toSeconds(clock.monotonicNow().time_since_epoch()); }

    // Under `mutex`.
    AudioStreamDescription hardwareFormat() const {
        auto device = hardware.device(bound);
        if (!device || device->inputChannels == 0 || !device->alive)
            return AudioStreamDescription{};
        return device->streamFormat(AudioScope::input);
    }
    AudioSignal& signalFor(AudioDeviceID device) {
        auto it = signals.find(device);
        if (it == signals.end())
            it = signals.emplace(device, AudioSignal::sine()).first;
        return it->second;
    }
};

class SimulatedAudioEngine::Node final : public AudioInputNode {
public:
    explicit Node(State& state)
        : s_(state) {}

    AudioStreamDescription outputFormat() const override { return inputFormat(); }
    AudioStreamDescription inputFormat() const override {
        std::lock_guard lock(s_.mutex);
        return s_.hardwareFormat();
    }

    void installTap(std::uint32_t bufferSize, const AudioStreamDescription& format,
                    AudioTapBlock block) override {
        std::lock_guard tapLock(s_.tapMutex);
        std::lock_guard lock(s_.mutex);
        const double rate = s_.hardwareFormat().sampleRate;
        if ((rate > 0 && rate != format.sampleRate) || !format.isSupportedPCM()) {
            ++s_.tapFaults;
            return;
        }
        setTap(bufferSize, format, std::move(block));
    }

    void installTapReportingError(std::uint32_t bufferSize, const AudioStreamDescription& format,
                                  AudioTapBlock block) override {
        std::lock_guard tapLock(s_.tapMutex);
        std::lock_guard lock(s_.mutex);
        if (s_.failTaps > 0) {
            --s_.failTaps;
            throw audioEngineError(s_.tapStatus, "Не удалось установить отвод входа");
        }
        const double rate = s_.hardwareFormat().sampleRate;
        if ((rate > 0 && rate != format.sampleRate) || !format.isSupportedPCM())
            throw audioEngineError(AudioEngineStatus::formatNotSupported,
                                   "Формат отвода не поддерживается устройством");
        setTap(bufferSize, format, std::move(block));
    }

    void removeTap() override {
        std::lock_guard tapLock(s_.tapMutex);
        std::lock_guard lock(s_.mutex);
        s_.block = nullptr;
        s_.buffer.reset();
    }

    bool hasAudioUnit() const override {
        std::lock_guard lock(s_.mutex);
        return s_.hasAudioUnit;
    }

    OSStatus setCurrentDevice(AudioDeviceID device) override {
        auto found = s_.hardware.device(device);
        if (!found || found->inputChannels == 0)
            return AudioHardwareStatus::badObject;
        std::lock_guard lock(s_.mutex);
        s_.bound = device;
        s_.followsDefault = false;
        return AudioStatus::noErr;
    }

    AudioPropertyResult<AudioDeviceID> currentDevice() const override {
        std::lock_guard lock(s_.mutex);
        return s_.bound;
    }

private:
    // Under both locks. The buffer is made here, so delivering never allocates.
    void setTap(std::uint32_t bufferSize, const AudioStreamDescription& format, AudioTapBlock block) {
        s_.buffer = PcmBuffer::make(format, bufferSize);
        s_.block = s_.buffer ? std::move(block) : nullptr;
    }

    State& s_;
};

SimulatedAudioEngine::SimulatedAudioEngine(SimulatedAudioHardware& hardware, Executor& delivery, Clock& clock)
    : state_(std::make_shared<State>(hardware, delivery, clock))
    , node_(std::make_unique<Node>(*state_)) {
    if (auto device = hardware.defaultDevice(AudioScope::input))
        state_->bound = *device;
    hardwareSubscription_ =
        hardware.observe([weak = std::weak_ptr<State>(state_)](auto change, AudioDeviceID device) {
            if (auto state = weak.lock())
                onHardwareChange(state, static_cast<int>(change), device);
        });
}

SimulatedAudioEngine::~SimulatedAudioEngine() {
    hardwareSubscription_ = {};
    std::lock_guard tapLock(state_->tapMutex);
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    ++state_->generation;
    state_->block = nullptr;
}

bool SimulatedAudioEngine::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

AudioInputNode& SimulatedAudioEngine::inputNode() {
    return *node_;
}

const AudioInputNode& SimulatedAudioEngine::inputNode() const {
    return *node_;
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
        first = state_->clock.monotonicNow() + seconds(frames / format.sampleRate) + state_->firstBufferDelay;
        state_->backlog =
            state_->deliverBacklog
                ? static_cast<std::uint32_t>(toSeconds(state_->firstBufferDelay) * format.sampleRate / frames)
                : 0;
    }
    scheduleNext(state_, generation, first);
}

void SimulatedAudioEngine::stop() {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    ++state_->generation;
}

NotificationCenter& SimulatedAudioEngine::notifications() {
    return state_->center;
}

void SimulatedAudioEngine::scheduleNext(const std::shared_ptr<State>& state, std::uint64_t generation,
                                        MonotonicTime due) {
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
        if (rate <= 0)
            return;
        period = seconds((buffer ? buffer->frameCapacity() : 4096) / rate);
        // Paced from the due times, so a late run does not drift the stream.
        scheduleNext(state, generation, due + period);
        if (state->stalled || !buffer)
            return;
        count = 1 + std::exchange(state->backlog, 0);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        AudioTimeStamp stamp;
        {
            std::lock_guard lock(state->mutex);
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
            stamp = AudioTimeStamp{double(state->delivered * frames),
                                   static_cast<std::uint64_t>(captured.time_since_epoch().count()),
                                   AudioTimeStamp::kHostTimeValid | AudioTimeStamp::kSampleTimeValid};
            ++state->delivered;
        }
        state->block(*buffer, stamp);
    }
}

void SimulatedAudioEngine::onHardwareChange(const std::shared_ptr<State>& state, int change,
                                            AudioDeviceID device) {
    using Change = SimulatedAudioHardware::Change;
    bool affected = false;
    {
        std::lock_guard lock(state->mutex);
        switch (static_cast<Change>(change)) {
        case Change::deviceUnplugged:
            if (device == state->bound) {
                // The input unit falls back to the default input, whatever it is now.
                state->bound = state->hardware.defaultDevice(AudioScope::input).valueOr(kAudioObjectUnknown);
                state->followsDefault = true;
                affected = true;
            }
            break;
        case Change::defaultInput:
            if (state->followsDefault && device != state->bound) {
                state->bound = device;
                affected = true;
            }
            break;
        case Change::nominalRate:
        case Change::alive:
            affected = device == state->bound;
            break;
        case Change::devicePlugged:
        case Change::defaultOutput:
            break;
        }
        if (affected) {
            state->running = false;
            ++state->generation;
        }
    }
    if (affected)
        postChange(state);
}

void SimulatedAudioEngine::postChange(const std::shared_ptr<State>& state) {
    state->delivery.post([weak = std::weak_ptr<State>(state)] {
        if (auto s = weak.lock())
            s->center.post(std::string(kAudioEngineConfigurationChange));
    });
}

void SimulatedAudioEngine::postConfigurationChange() {
    {
        std::lock_guard lock(state_->mutex);
        state_->running = false;
        ++state_->generation;
    }
    postChange(state_);
}

void SimulatedAudioEngine::setSignal(AudioDeviceID device, AudioSignal signal) {
    std::lock_guard lock(state_->mutex);
    state_->signals.insert_or_assign(device, std::move(signal));
}

void SimulatedAudioEngine::setStalled(bool stalled) {
    std::lock_guard lock(state_->mutex);
    state_->stalled = stalled;
}

void SimulatedAudioEngine::setFirstBufferDelay(Duration delay, bool deliverBacklog) {
    std::lock_guard lock(state_->mutex);
    state_->firstBufferDelay = delay;
    state_->deliverBacklog = deliverBacklog;
}

void SimulatedAudioEngine::failNextStarts(int count, OSStatus status) {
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
    std::lock_guard lock(state_->mutex);
    return static_cast<bool>(state_->block);
}

double SimulatedAudioEngine::hostSeconds() const {
    return state_->hostSeconds();
}

} // namespace velnor::sim
