#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"

#include "Platform/Audio/AggregateTapDevice.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioPropertyListeners.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/TapDeviceProperties.hpp"
#include "Platform/Audio/TapObjects.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velnor::sim {

namespace {
constexpr std::uint32_t kTapChannels = 2;

struct Process {
    AudioObjectID object = kAudioObjectUnknown;
    AudioSignal signal = AudioSignal::silence();
};

struct Tap {
    std::shared_ptr<const TapDescription> description;
    AudioStreamDescription format;
    double deliveredRate = 0;
    bool alive = true;
};

struct Aggregate : AggregateTapDevice {
    AudioPlistDictionary description;
    bool alive = true;
};

// The aggregate description must have exactly our keys, its "subdevices" a list, and name one tap.
std::optional<AggregateTapDevice::Described> validAggregate(const AudioPlistDictionary& d) {
    static const std::vector<std::string_view> keys{"name",         "uid",        "private", "stacked",
                                                    "tapautostart", "subdevices", "taps"};
    if (d.size() != keys.size())
        return std::nullopt;
    for (auto key : keys)
        if (!plistValue(d, key))
            return std::nullopt;
    if (!plistValue(d, "subdevices")->asArray())
        return std::nullopt;
    return AggregateTapDevice::described(d);
}
} // namespace

struct SimulatedCoreAudio::IOProc {
    AudioObjectID device = kAudioObjectUnknown;
    AudioDeviceIOBlock block;
    // Held while a callback runs, so stopping waits for it.
    std::mutex callbackMutex;
    std::atomic<std::thread::id> callbackThread{};
    Executor* executor = nullptr;
    std::unique_ptr<SerialQueue> ownQueue;
    // Under the state's mutex.
    bool running = false;
    std::uint64_t generation = 0;
    double sampleTime = 0;
    // Written under callbackMutex only.
    std::vector<float> left, right, mono, interleaved;
};

struct SimulatedCoreAudio::State {
    State(SimulatedAudioHardware& h, Clock& c, ManualScheduler* s)
        : hardware(h)
        , clock(c)
        , scheduler(s)
        , properties(h) {}

    SimulatedAudioHardware& hardware;
    Clock& clock;
    ManualScheduler* scheduler;
    TapDeviceProperties properties;
    AudioPropertyListeners listeners;

    mutable std::mutex mutex;
    TapObjects<Tap, Aggregate> objects{10000};
    std::map<std::int32_t, Process> processes;
    std::map<std::uint64_t, std::shared_ptr<IOProc>> procs;
    std::uint64_t nextProc = 1;
    std::map<Operation, std::pair<int, OSStatus>> failures;
    bool absentProcHandle = false;
    bool permissionDenied = false;
    std::optional<double> deliveredRate;
    std::optional<double> reportedRate;
    bool interleaved = false;
    std::uint32_t framesPerBuffer = 512;
    bool hostTimeValid = true;
    Duration hostTimeOffset{};
    Duration late{};
    Duration jitter{};
    std::uint32_t random = 1;
    std::uint64_t delivered = 0;
    int createdTaps = 0;

    // Under `mutex`.
    OSStatus injected(Operation operation) {
        auto it = failures.find(operation);
        if (it == failures.end() || it->second.first <= 0)
            return AudioStatus::noErr;
        --it->second.first;
        return it->second.second;
    }
    Duration lateness() {
        random = random * 1664525u + 1013904223u;
        return late + std::chrono::duration_cast<Duration>(jitter * (double(random >> 8) / double(1u << 24)));
    }
};

SimulatedCoreAudio::SimulatedCoreAudio(SimulatedAudioHardware& hardware, ManualScheduler& scheduler)
    : state_(std::make_shared<State>(hardware, scheduler, &scheduler)) {
    subscribe();
}

SimulatedCoreAudio::SimulatedCoreAudio(SimulatedAudioHardware& hardware, Clock& realClock)
    : state_(std::make_shared<State>(hardware, realClock, nullptr)) {
    subscribe();
}

void SimulatedCoreAudio::subscribe() {
    hardwareSubscription_ =
        state_->hardware.observe([weak = std::weak_ptr<State>(state_)](auto change, AudioDeviceID device) {
            auto state = weak.lock();
            if (!state)
                return;
            auto& listeners = state->listeners;
            using Change = SimulatedAudioHardware::Change;
            switch (change) {
            case Change::defaultOutput:
                listeners.fire(kAudioObjectSystemObject, AudioProperty::defaultOutputDevice);
                break;
            case Change::nominalRate:
                listeners.fire(device, AudioProperty::nominalSampleRate);
                break;
            case Change::alive:
                listeners.fire(device, AudioProperty::deviceIsAlive);
                break;
            default:
                break;
            }
        });
}

SimulatedCoreAudio::~SimulatedCoreAudio() {
    hardwareSubscription_ = {};
    std::vector<std::shared_ptr<IOProc>> procs;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, proc] : state_->procs) {
            proc->running = false;
            ++proc->generation;
            procs.push_back(proc);
        }
        state_->procs.clear();
    }
    for (auto& proc : procs) {
        std::lock_guard wait(proc->callbackMutex);
        proc->block = nullptr;
    }
    for (auto& proc : procs)
        proc->ownQueue.reset();
}

AudioObjectID SimulatedCoreAudio::addProcess(std::int32_t pid, AudioSignal signal) {
    std::lock_guard lock(state_->mutex);
    auto& process = state_->processes[pid];
    if (process.object == kAudioObjectUnknown)
        process.object = state_->objects.nextID++;
    process.signal = std::move(signal);
    return process.object;
}

void SimulatedCoreAudio::setProcessSignal(std::int32_t pid, AudioSignal signal) {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->processes.find(pid); it != state_->processes.end())
        it->second.signal = std::move(signal);
}

void SimulatedCoreAudio::removeProcess(std::int32_t pid) {
    std::lock_guard lock(state_->mutex);
    state_->processes.erase(pid);
}

void SimulatedCoreAudio::setPermissionDenied(bool denied) {
    std::lock_guard lock(state_->mutex);
    state_->permissionDenied = denied;
}

void SimulatedCoreAudio::failNext(Operation operation, int count, OSStatus status) {
    std::lock_guard lock(state_->mutex);
    state_->failures[operation] = {count, status};
}

void SimulatedCoreAudio::leaveNextIOProcAbsent() {
    std::lock_guard lock(state_->mutex);
    state_->absentProcHandle = true;
}

void SimulatedCoreAudio::setDeliveredRate(std::optional<double> rate) {
    std::lock_guard lock(state_->mutex);
    state_->deliveredRate = rate;
}

void SimulatedCoreAudio::setReportedRate(std::optional<double> rate) {
    std::lock_guard lock(state_->mutex);
    state_->reportedRate = rate;
}

void SimulatedCoreAudio::setTapInterleaved(bool interleaved) {
    std::lock_guard lock(state_->mutex);
    state_->interleaved = interleaved;
}

void SimulatedCoreAudio::setFramesPerBuffer(std::uint32_t frames) {
    std::lock_guard lock(state_->mutex);
    state_->framesPerBuffer = std::max<std::uint32_t>(frames, 1);
}

void SimulatedCoreAudio::setHostTimeValid(bool valid) {
    std::lock_guard lock(state_->mutex);
    state_->hostTimeValid = valid;
}

void SimulatedCoreAudio::addHostTimeGap(Duration gap) {
    std::lock_guard lock(state_->mutex);
    state_->hostTimeOffset += gap;
}

void SimulatedCoreAudio::setCallbackLateness(Duration late, Duration jitter, std::uint32_t seed) {
    std::lock_guard lock(state_->mutex);
    state_->late = late;
    state_->jitter = jitter;
    state_->random = seed;
}

void SimulatedCoreAudio::restartAudioService() {
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, tap] : state_->objects.taps)
            tap.alive = false;
        for (auto& [id, aggregate] : state_->objects.aggregates)
            aggregate.alive = false;
        for (auto& [id, proc] : state_->procs)
            if (proc->running) {
                proc->running = false;
                ++proc->generation;
            }
    }
    state_->listeners.fire(kAudioObjectSystemObject, AudioProperty::serviceRestarted);
}

int SimulatedCoreAudio::liveTaps() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->objects.taps.size());
}

int SimulatedCoreAudio::aggregateDevices() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->objects.aggregates.size());
}

int SimulatedCoreAudio::runningIOProcs() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(std::count_if(state_->procs.begin(), state_->procs.end(),
                                          [](const auto& p) { return p.second->running; }));
}

int SimulatedCoreAudio::propertyListeners() const {
    return state_->listeners.count();
}

std::uint64_t SimulatedCoreAudio::buffersDelivered() const {
    std::lock_guard lock(state_->mutex);
    return state_->delivered;
}

int SimulatedCoreAudio::createdTaps() const {
    std::lock_guard lock(state_->mutex);
    return state_->createdTaps;
}

std::optional<TapDescription> SimulatedCoreAudio::tap(AudioObjectID tap) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->objects.taps.find(tap);
    if (it == state_->objects.taps.end())
        return std::nullopt;
    return *it->second.description;
}

std::optional<AudioPlistDictionary> SimulatedCoreAudio::aggregate(AudioObjectID device) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->objects.aggregates.find(device);
    if (it == state_->objects.aggregates.end())
        return std::nullopt;
    return it->second.description;
}

OSStatus SimulatedCoreAudio::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
    const AudioDeviceID output =
        state_->hardware.defaultDevice(AudioScope::output).valueOr(kAudioObjectUnknown);
    const auto device = state_->hardware.device(output);
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::createProcessTap))
        return status;
    if (!device || device->nominalRate <= 0 || description.uuid.empty())
        return AudioHardwareStatus::illegalOperation;
    Tap made;
    made.description = std::make_shared<const TapDescription>(description);
    made.format = AudioStreamDescription::float32(state_->reportedRate.value_or(device->nominalRate),
                                                  kTapChannels, state_->interleaved);
    made.deliveredRate = state_->deliveredRate.value_or(device->nominalRate);
    tap = state_->objects.addTap(std::move(made));
    ++state_->createdTaps;
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard lock(state_->mutex);
    return state_->objects.removeTap(tap);
}

OSStatus SimulatedCoreAudio::createAggregateDevice(const AudioPlistDictionary& description,
                                                   AudioObjectID& device) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::createAggregateDevice))
        return status;
    Aggregate made;
    made.description = description;
    return state_->objects.addAggregate(validAggregate(description), std::move(made), device);
}

OSStatus SimulatedCoreAudio::destroyAggregateDevice(AudioObjectID device) {
    std::lock_guard lock(state_->mutex);
    return state_->objects.removeAggregate(device);
}

OSStatus SimulatedCoreAudio::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                            std::optional<AudioDeviceIOProcID>& proc) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::createIOProc))
        return status;
    if (!state_->objects.aggregates.contains(device) || !block)
        return AudioHardwareStatus::badObject;
    auto made = std::make_shared<IOProc>();
    made->device = device;
    made->block = std::move(block);
    const std::uint64_t id = state_->nextProc++;
    state_->procs.emplace(id, std::move(made));
    if (std::exchange(state_->absentProcHandle, false))
        proc.reset(); // created, but the caller never learns its handle
    else
        proc = AudioDeviceIOProcID{id};
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::deviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
    std::shared_ptr<IOProc> proc;
    std::uint64_t generation;
    MonotonicTime due;
    {
        std::lock_guard lock(state_->mutex);
        if (OSStatus status = state_->injected(Operation::deviceStart))
            return status;
        auto it = state_->procs.find(id.value);
        auto aggregate = state_->objects.aggregates.find(device);
        if (it == state_->procs.end() || it->second->device != device ||
            aggregate == state_->objects.aggregates.end())
            return AudioHardwareStatus::badObject;
        auto tap = state_->objects.taps.find(aggregate->second.tap);
        if (!aggregate->second.alive || tap == state_->objects.taps.end() || !tap->second.alive)
            return AudioHardwareStatus::badDevice;
        proc = it->second;
        if (proc->running)
            return AudioStatus::noErr;
        proc->running = true;
        generation = ++proc->generation;
        const std::uint32_t frames = state_->framesPerBuffer;
        if (!proc->executor) {
            if (state_->scheduler) {
                proc->executor = &state_->scheduler->makeExecutor("com.velnor.sim.coreaudio.io");
            } else {
                proc->ownQueue =
                    std::make_unique<SerialQueue>("com.velnor.sim.coreaudio.io", Priority::userInteractive);
                proc->executor = proc->ownQueue.get();
            }
        }
        // The first buffer is due once it is full.
        due = state_->clock.monotonicNow() + seconds(frames / tap->second.deliveredRate);
    }
    schedule(state_, proc, generation, due);
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::deviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
    std::shared_ptr<IOProc> proc;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->procs.find(id.value);
        if (it == state_->procs.end() || it->second->device != device)
            return AudioHardwareStatus::badObject;
        proc = it->second;
        proc->running = false;
        ++proc->generation;
    }
    // Wait for the callback in flight, unless this is it.
    if (proc->callbackThread.load() != std::this_thread::get_id())
        std::lock_guard wait(proc->callbackMutex);
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    std::shared_ptr<IOProc> proc;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->procs.find(id.value);
        if (it == state_->procs.end() || it->second->device != device)
            return AudioHardwareStatus::badObject;
        proc = std::move(it->second);
        state_->procs.erase(it);
        proc->running = false;
        ++proc->generation;
    }
    std::unique_ptr<SerialQueue> queue;
    if (proc->callbackThread.load() != std::this_thread::get_id()) {
        std::lock_guard wait(proc->callbackMutex);
        queue = std::move(proc->ownQueue);
    }
    return AudioStatus::noErr;
}

void SimulatedCoreAudio::schedule(const std::shared_ptr<State>& state, const std::shared_ptr<IOProc>& proc,
                                  std::uint64_t generation, MonotonicTime due) {
    Duration delay;
    {
        std::lock_guard lock(state->mutex);
        delay = std::max(Duration::zero(), due - state->clock.monotonicNow()) + state->lateness();
    }
    proc->executor->postAfter(delay, [weakState = std::weak_ptr<State>(state),
                                      weakProc = std::weak_ptr<IOProc>(proc), generation, due] {
        auto s = weakState.lock();
        auto p = weakProc.lock();
        if (s && p)
            deliver(s, p, generation, due);
    });
}

void SimulatedCoreAudio::deliver(const std::shared_ptr<State>& state, const std::shared_ptr<IOProc>& proc,
                                 std::uint64_t generation, MonotonicTime due) {
    std::lock_guard callback(proc->callbackMutex);
    AudioBufferList list;
    AudioTimeStamp stamp;
    MonotonicTime next;
    {
        std::lock_guard lock(state->mutex);
        if (!proc->running || proc->generation != generation)
            return;
        auto aggregate = state->objects.aggregates.find(proc->device);
        if (aggregate == state->objects.aggregates.end() || !aggregate->second.alive)
            return;
        auto tapIt = state->objects.taps.find(aggregate->second.tap);
        if (tapIt == state->objects.taps.end() || !tapIt->second.alive)
            return;
        const Tap& tap = tapIt->second;
        const std::uint32_t frames = state->framesPerBuffer;
        const Duration period = seconds(frames / tap.deliveredRate);
        // Paced from the due times, so late callbacks do not drift the stream.
        next = due + period;

        proc->left.assign(frames, 0.0f);
        proc->right.assign(frames, 0.0f);
        proc->mono.resize(frames);
        if (!state->permissionDenied) {
            const auto& excluded = tap.description->processes;
            for (auto& [pid, process] : state->processes) {
                const bool listed =
                    std::find(excluded.begin(), excluded.end(), process.object) != excluded.end();
                if (listed == tap.description->exclusive)
                    continue;
                float* channel = proc->mono.data();
                process.signal.fill(&channel, 1, frames, tap.deliveredRate);
                for (std::uint32_t i = 0; i < frames; ++i) {
                    proc->left[i] += proc->mono[i];
                    proc->right[i] += proc->mono[i];
                }
            }
        }
        const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
        if (tap.format.isInterleaved()) {
            proc->interleaved.resize(std::size_t(frames) * 2);
            for (std::uint32_t i = 0; i < frames; ++i) {
                proc->interleaved[2 * i] = proc->left[i];
                proc->interleaved[2 * i + 1] = proc->right[i];
            }
            list.push({2, bytes * 2, proc->interleaved.data()});
        } else {
            list.push({1, bytes, proc->left.data()});
            list.push({1, bytes, proc->right.data()});
        }
        // The first frame was captured one buffer before the buffer was due.
        const MonotonicTime captured = due - period + state->hostTimeOffset;
        stamp.sampleTime = proc->sampleTime;
        stamp.hostTime = static_cast<std::uint64_t>(captured.time_since_epoch().count());
        stamp.flags =
            AudioTimeStamp::kSampleTimeValid | (state->hostTimeValid ? AudioTimeStamp::kHostTimeValid : 0);
        proc->sampleTime += frames;
        ++state->delivered;
    }
    schedule(state, proc, generation, next);
    proc->callbackThread.store(std::this_thread::get_id());
    const AudioTimeStamp now = stamp;
    proc->block(&now, &list, &stamp, nullptr, nullptr);
    proc->callbackThread.store(std::thread::id{});
}

OSStatus SimulatedCoreAudio::propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                              std::uint32_t& size) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::propertyDataSize))
        return status;
    if (address.selector != AudioProperty::streams)
        return AudioHardwareStatus::unknownProperty;
    const auto aggregate = state_->objects.aggregate(object);
    return state_->properties.streamListSize(object, address.scope, aggregate ? &*aggregate : nullptr, size);
}

OSStatus SimulatedCoreAudio::objectList(AudioObjectID object, const AudioPropertyAddress& address,
                                        std::size_t capacity, std::vector<AudioObjectID>& out) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::objectList))
        return status;
    if (address.selector != AudioProperty::streams)
        return AudioHardwareStatus::unknownProperty;
    const auto aggregate = state_->objects.aggregate(object);
    return state_->properties.streamList(object, address.scope, aggregate ? &*aggregate : nullptr, capacity,
                                         out);
}

OSStatus SimulatedCoreAudio::objectValue(AudioObjectID object, const AudioPropertyAddress& address,
                                         std::optional<std::int32_t> qualifier, AudioObjectID& out) {
    if (object != kAudioObjectSystemObject)
        return AudioHardwareStatus::unknownProperty;
    if (address.selector == AudioProperty::defaultOutputDevice)
        return state_->properties.defaultOutputDevice(out);
    if (address.selector != AudioProperty::translatePIDToProcessObject || !qualifier)
        return AudioHardwareStatus::unknownProperty;
    std::lock_guard lock(state_->mutex);
    auto it = state_->processes.find(*qualifier);
    out = it == state_->processes.end() ? kAudioObjectUnknown : it->second.object;
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::uint32Value(AudioObjectID object, const AudioPropertyAddress& address,
                                         std::uint32_t& out) {
    if (address.selector != AudioProperty::deviceIsAlive)
        return AudioHardwareStatus::unknownProperty;
    auto device = state_->hardware.device(object);
    if (!device)
        return AudioHardwareStatus::badObject;
    out = device->alive ? 1 : 0;
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::stringValue(AudioObjectID object, const AudioPropertyAddress& address,
                                         std::optional<std::string>& out) {
    if (address.selector != AudioProperty::deviceUID)
        return AudioHardwareStatus::unknownProperty;
    const auto aggregate = [&] {
        std::lock_guard lock(state_->mutex);
        return state_->objects.aggregate(object);
    }();
    return state_->properties.deviceUID(object, aggregate ? &*aggregate : nullptr, out);
}

OSStatus SimulatedCoreAudio::float64Value(AudioObjectID object, const AudioPropertyAddress& address,
                                          double& out) {
    if (address.selector != AudioProperty::nominalSampleRate)
        return AudioHardwareStatus::unknownProperty;
    auto device = state_->hardware.device(object);
    if (!device)
        return AudioHardwareStatus::badObject;
    out = device->nominalRate;
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::streamFormat(AudioObjectID stream, const AudioPropertyAddress& address,
                                          AudioStreamDescription& out) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::streamFormat))
        return status;
    if (address.selector != AudioProperty::virtualFormat)
        return AudioHardwareStatus::unknownProperty;
    return state_->objects.streamFormat(stream, out);
}

OSStatus SimulatedCoreAudio::tapDescription(AudioObjectID tap, std::shared_ptr<const TapDescription>& out) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::tapDescription))
        return status;
    return state_->objects.tapDescription(tap, out);
}

OSStatus SimulatedCoreAudio::setTapDescription(AudioObjectID tap, const TapDescription& description) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::setTapDescription))
        return status;
    return state_->objects.setTapDescription(tap, description);
}

OSStatus SimulatedCoreAudio::addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                                 Executor& queue, std::function<void()> listener,
                                                 AudioListenerToken& token) {
    {
        std::lock_guard lock(state_->mutex);
        if (OSStatus status = state_->injected(Operation::addPropertyListener))
            return status;
    }
    return state_->listeners.add(object, address, queue, std::move(listener), token);
}

OSStatus SimulatedCoreAudio::removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                                    AudioListenerToken token) {
    return state_->listeners.remove(object, address, token);
}

} // namespace velnor::sim
