#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"

#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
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

struct Aggregate {
    AudioPlistDictionary description;
    std::string uid;
    AudioObjectID tap = kAudioObjectUnknown;
    AudioObjectID stream = kAudioObjectUnknown;
    bool alive = true;
};

struct Listener {
    AudioObjectID object = kAudioObjectUnknown;
    AudioPropertyAddress address;
    Executor* queue = nullptr;
    std::shared_ptr<std::function<void()>> call;
    std::shared_ptr<std::atomic<bool>> registered;
};

// The aggregate description must have exactly our keys and name one existing tap.
bool validAggregate(const AudioPlistDictionary& d, const std::map<AudioObjectID, Tap>& taps,
                    AudioObjectID& tapOut, std::string& uidOut) {
    static const std::vector<std::string_view> keys{"name",         "uid",        "private", "stacked",
                                                    "tapautostart", "subdevices", "taps"};
    if (d.size() != keys.size())
        return false;
    for (auto key : keys)
        if (!plistValue(d, key))
            return false;
    const auto* uid = plistValue(d, "uid")->asString();
    const auto* taps_ = plistValue(d, "taps")->asArray();
    if (!uid || uid->empty() || !taps_ || taps_->size() != 1 || !plistValue(d, "subdevices")->asArray())
        return false;
    const auto* entry = taps_->front().asDictionary();
    const AudioPlistValue* tapUID = entry ? plistValue(*entry, "uid") : nullptr;
    if (!tapUID || !tapUID->asString())
        return false;
    for (const auto& [id, tap] : taps)
        if (tap.description->uuid == *tapUID->asString()) {
            tapOut = id;
            uidOut = *uid;
            return true;
        }
    return false;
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
        , scheduler(s) {}

    SimulatedAudioHardware& hardware;
    Clock& clock;
    ManualScheduler* scheduler;

    mutable std::mutex mutex;
    AudioObjectID nextID = 10000;
    std::map<std::int32_t, Process> processes;
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, Aggregate> aggregates;
    std::map<std::uint64_t, std::shared_ptr<IOProc>> procs;
    std::uint64_t nextProc = 1;
    std::map<std::uint64_t, Listener> listeners;
    std::uint64_t nextListener = 1;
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
    const Aggregate* aggregateByStream(AudioObjectID stream) const {
        for (const auto& [id, a] : aggregates)
            if (a.stream == stream)
                return &a;
        return nullptr;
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
            using Change = SimulatedAudioHardware::Change;
            switch (change) {
            case Change::defaultOutput:
                fire(state, kAudioObjectSystemObject, AudioProperty::defaultOutputDevice);
                break;
            case Change::nominalRate:
                fire(state, device, AudioProperty::nominalSampleRate);
                break;
            case Change::alive:
                fire(state, device, AudioProperty::deviceIsAlive);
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
        process.object = state_->nextID++;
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
        for (auto& [id, tap] : state_->taps)
            tap.alive = false;
        for (auto& [id, aggregate] : state_->aggregates)
            aggregate.alive = false;
        for (auto& [id, proc] : state_->procs)
            if (proc->running) {
                proc->running = false;
                ++proc->generation;
            }
    }
    fire(state_, kAudioObjectSystemObject, AudioProperty::serviceRestarted);
}

int SimulatedCoreAudio::liveTaps() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->taps.size());
}

int SimulatedCoreAudio::aggregateDevices() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->aggregates.size());
}

int SimulatedCoreAudio::runningIOProcs() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(std::count_if(state_->procs.begin(), state_->procs.end(),
                                          [](const auto& p) { return p.second->running; }));
}

int SimulatedCoreAudio::propertyListeners() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->listeners.size());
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
    auto it = state_->taps.find(tap);
    if (it == state_->taps.end())
        return std::nullopt;
    return *it->second.description;
}

std::optional<AudioPlistDictionary> SimulatedCoreAudio::aggregate(AudioObjectID device) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->aggregates.find(device);
    if (it == state_->aggregates.end())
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
    tap = state_->nextID++;
    state_->taps.emplace(tap, std::move(made));
    ++state_->createdTaps;
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard lock(state_->mutex);
    return state_->taps.erase(tap) ? AudioStatus::noErr : AudioHardwareStatus::badObject;
}

OSStatus SimulatedCoreAudio::createAggregateDevice(const AudioPlistDictionary& description,
                                                   AudioObjectID& device) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::createAggregateDevice))
        return status;
    Aggregate made;
    if (!validAggregate(description, state_->taps, made.tap, made.uid))
        return AudioHardwareStatus::illegalOperation;
    for (const auto& [id, other] : state_->aggregates)
        if (other.uid == made.uid)
            return AudioHardwareStatus::illegalOperation;
    made.description = description;
    device = state_->nextID++;
    made.stream = state_->nextID++;
    state_->aggregates.emplace(device, std::move(made));
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::destroyAggregateDevice(AudioObjectID device) {
    std::lock_guard lock(state_->mutex);
    return state_->aggregates.erase(device) ? AudioStatus::noErr : AudioHardwareStatus::badObject;
}

OSStatus SimulatedCoreAudio::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                            std::optional<AudioDeviceIOProcID>& proc) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::createIOProc))
        return status;
    if (!state_->aggregates.contains(device) || !block)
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
        auto aggregate = state_->aggregates.find(device);
        if (it == state_->procs.end() || it->second->device != device ||
            aggregate == state_->aggregates.end())
            return AudioHardwareStatus::badObject;
        auto tap = state_->taps.find(aggregate->second.tap);
        if (!aggregate->second.alive || tap == state_->taps.end() || !tap->second.alive)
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
        auto aggregate = state->aggregates.find(proc->device);
        if (aggregate == state->aggregates.end() || !aggregate->second.alive)
            return;
        auto tapIt = state->taps.find(aggregate->second.tap);
        if (tapIt == state->taps.end() || !tapIt->second.alive)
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

void SimulatedCoreAudio::fire(const std::shared_ptr<State>& state, AudioObjectID object,
                              std::uint32_t selector) {
    std::vector<Listener> due;
    {
        std::lock_guard lock(state->mutex);
        for (const auto& [id, listener] : state->listeners)
            if (listener.object == object && listener.address.selector == selector)
                due.push_back(listener);
    }
    for (auto& listener : due)
        listener.queue->post([call = listener.call, registered = listener.registered] {
            if (registered->load())
                (*call)();
        });
}

OSStatus SimulatedCoreAudio::propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                              std::uint32_t& size) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::propertyDataSize))
        return status;
    if (address.selector != AudioProperty::streams)
        return AudioHardwareStatus::unknownProperty;
    if (state_->aggregates.contains(object)) {
        size = address.scope == AudioScope::output ? 0 : 4;
        return AudioStatus::noErr;
    }
    auto listSize = state_->hardware.streamListSize(object, address.scope);
    if (!listSize)
        return listSize.status();
    size = *listSize;
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::objectList(AudioObjectID object, const AudioPropertyAddress& address,
                                        std::size_t capacity, std::vector<AudioObjectID>& out) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::objectList))
        return status;
    if (address.selector != AudioProperty::streams)
        return AudioHardwareStatus::unknownProperty;
    out.clear();
    auto it = state_->aggregates.find(object);
    if (it != state_->aggregates.end()) {
        if (address.scope != AudioScope::output && capacity > 0)
            out.push_back(it->second.stream);
        return AudioStatus::noErr;
    }
    // A hardware device's streams have no format here; only their count is told.
    auto listSize = state_->hardware.streamListSize(object, address.scope);
    if (!listSize)
        return listSize.status();
    for (std::uint32_t i = 0; i < *listSize / 4 && i < capacity; ++i)
        out.push_back(kAudioObjectUnknown);
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::objectValue(AudioObjectID object, const AudioPropertyAddress& address,
                                         std::optional<std::int32_t> qualifier, AudioObjectID& out) {
    if (object != kAudioObjectSystemObject)
        return AudioHardwareStatus::unknownProperty;
    if (address.selector == AudioProperty::defaultOutputDevice) {
        auto device = state_->hardware.defaultDevice(AudioScope::output);
        if (!device)
            return device.status();
        out = *device;
        return AudioStatus::noErr;
    }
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
    {
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->aggregates.find(object); it != state_->aggregates.end()) {
            out = it->second.uid;
            return AudioStatus::noErr;
        }
    }
    auto uid = state_->hardware.deviceUID(object);
    if (!uid)
        return uid.status();
    out = *uid;
    return AudioStatus::noErr;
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
    const Aggregate* aggregate = state_->aggregateByStream(stream);
    if (!aggregate)
        return AudioHardwareStatus::badObject;
    auto tap = state_->taps.find(aggregate->tap);
    if (tap == state_->taps.end())
        return AudioHardwareStatus::badObject;
    out = tap->second.format;
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::tapDescription(AudioObjectID tap, std::shared_ptr<const TapDescription>& out) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::tapDescription))
        return status;
    auto it = state_->taps.find(tap);
    if (it == state_->taps.end())
        return AudioHardwareStatus::badObject;
    out = it->second.description;
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::setTapDescription(AudioObjectID tap, const TapDescription& description) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::setTapDescription))
        return status;
    auto it = state_->taps.find(tap);
    if (it == state_->taps.end())
        return AudioHardwareStatus::badObject;
    it->second.description = std::make_shared<const TapDescription>(description);
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                                 Executor& queue, std::function<void()> listener,
                                                 AudioListenerToken& token) {
    std::lock_guard lock(state_->mutex);
    if (OSStatus status = state_->injected(Operation::addPropertyListener))
        return status;
    if (!listener)
        return AudioStatus::paramError;
    token = AudioListenerToken{state_->nextListener++};
    state_->listeners.emplace(token.value,
                              Listener{object, address, &queue,
                                       std::make_shared<std::function<void()>>(std::move(listener)),
                                       std::make_shared<std::atomic<bool>>(true)});
    return AudioStatus::noErr;
}

OSStatus SimulatedCoreAudio::removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                                    AudioListenerToken token) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->listeners.find(token.value);
    if (it == state_->listeners.end() || it->second.object != object || !(it->second.address == address))
        return AudioHardwareStatus::badObject;
    it->second.registered->store(false);
    state_->listeners.erase(it);
    return AudioStatus::noErr;
}

} // namespace velnor::sim
