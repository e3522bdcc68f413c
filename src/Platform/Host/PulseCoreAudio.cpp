#include "Platform/Host/PulseCoreAudio.hpp"

#include "Platform/Audio/AggregateTapDevice.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioPropertyListeners.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/TapDeviceProperties.hpp"
#include "Platform/Audio/TapObjects.hpp"
#include "Platform/Host/PulseAudioHardware.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseRecordStream.hpp"
#include "Support/Executor.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace velnor {

namespace {
constexpr std::uint32_t kTapChannels = 2;
// Pieces of about 10 ms, close to what the platform's I/O cycle hands over.
constexpr std::uint32_t kFragmentFrames = 512;
// Far above the device identifiers the connection gives out.
constexpr AudioObjectID kFirstObjectID = 0x40000000;

struct Tap {
    std::shared_ptr<const TapDescription> description;
    std::string monitor;
    AudioStreamDescription format;
};
} // namespace

struct PulseCoreAudio::IOProc {
    AudioObjectID device = kAudioObjectUnknown;
    std::shared_ptr<const AudioDeviceIOBlock> block;
    std::unique_ptr<PulseRecordStream> stream;
};

struct PulseCoreAudio::State {
    explicit State(PulseConnection& c)
        : connection(c)
        , hardware(c)
        , properties(hardware) {}

    PulseConnection& connection;
    PulseAudioHardware hardware;
    TapDeviceProperties properties;
    AudioPropertyListeners listeners;
    mutable std::mutex mutex;
    TapObjects<Tap, AggregateTapDevice> objects{kFirstObjectID};
    std::map<std::uint64_t, std::shared_ptr<IOProc>> procs;
    std::uint64_t nextProc = 1;

    // A copy, as the lock is let go.
    std::optional<AggregateTapDevice> aggregate(AudioObjectID device) const {
        std::lock_guard lock(mutex);
        return objects.aggregate(device);
    }
};

PulseCoreAudio::PulseCoreAudio(PulseConnection& connection)
    : state_(std::make_shared<State>(connection)) {
    subscription_ = connection.observe(
        [weak = std::weak_ptr<State>(state_)](PulseConnection::Change change, AudioDeviceID device) {
            auto state = weak.lock();
            if (!state)
                return;
            auto& listeners = state->listeners;
            using Change = PulseConnection::Change;
            switch (change) {
            case Change::defaultOutput:
                listeners.fire(kAudioObjectSystemObject, AudioProperty::defaultOutputDevice);
                break;
            case Change::nominalRate:
                listeners.fire(device, AudioProperty::nominalSampleRate);
                break;
            case Change::deviceUnplugged:
                listeners.fire(device, AudioProperty::deviceIsAlive);
                break;
            case Change::serviceRestarted:
                listeners.fire(kAudioObjectSystemObject, AudioProperty::serviceRestarted);
                break;
            default:
                break;
            }
        });
}

PulseCoreAudio::~PulseCoreAudio() {
    subscription_ = {};
    std::vector<std::shared_ptr<IOProc>> procs;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, proc] : state_->procs)
            procs.push_back(proc);
        state_->procs.clear();
    }
    for (auto& proc : procs)
        proc->stream.reset();
}

int PulseCoreAudio::liveTaps() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->objects.taps.size());
}

int PulseCoreAudio::aggregateDevices() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->objects.aggregates.size());
}

int PulseCoreAudio::runningIOProcs() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(std::count_if(state_->procs.begin(), state_->procs.end(),
                                          [](const auto& p) { return p.second->stream != nullptr; }));
}

int PulseCoreAudio::propertyListeners() const {
    return state_->listeners.count();
}

OSStatus PulseCoreAudio::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
    const auto sink = state_->connection.device(state_->connection.defaultSink());
    if (!sink || sink->rate <= 0 || sink->monitor.empty() || description.uuid.empty())
        return AudioHardwareStatus::illegalOperation;
    std::lock_guard lock(state_->mutex);
    Tap made;
    made.description = std::make_shared<const TapDescription>(description);
    made.monitor = sink->monitor;
    made.format = AudioStreamDescription::float32(sink->rate, kTapChannels, true);
    tap = state_->objects.addTap(std::move(made));
    return AudioStatus::noErr;
}

OSStatus PulseCoreAudio::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard lock(state_->mutex);
    return state_->objects.removeTap(tap);
}

OSStatus PulseCoreAudio::createAggregateDevice(const AudioPlistDictionary& description,
                                               AudioObjectID& device) {
    const auto described = AggregateTapDevice::described(description);
    std::lock_guard lock(state_->mutex);
    return state_->objects.addAggregate(described, {}, device);
}

OSStatus PulseCoreAudio::destroyAggregateDevice(AudioObjectID device) {
    std::lock_guard lock(state_->mutex);
    return state_->objects.removeAggregate(device);
}

OSStatus PulseCoreAudio::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                        std::optional<AudioDeviceIOProcID>& proc) {
    std::lock_guard lock(state_->mutex);
    if (!state_->objects.aggregates.contains(device) || !block)
        return AudioHardwareStatus::badObject;
    auto made = std::make_shared<IOProc>();
    made->device = device;
    made->block = std::make_shared<const AudioDeviceIOBlock>(std::move(block));
    const std::uint64_t id = state_->nextProc++;
    state_->procs.emplace(id, std::move(made));
    proc = AudioDeviceIOProcID{id};
    return AudioStatus::noErr;
}

OSStatus PulseCoreAudio::deviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
    std::shared_ptr<IOProc> proc;
    Tap tap;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->procs.find(id.value);
        auto aggregate = state_->objects.aggregates.find(device);
        if (it == state_->procs.end() || it->second->device != device ||
            aggregate == state_->objects.aggregates.end())
            return AudioHardwareStatus::badObject;
        auto tapIt = state_->objects.taps.find(aggregate->second.tap);
        if (tapIt == state_->objects.taps.end())
            return AudioHardwareStatus::badDevice;
        proc = it->second;
        if (proc->stream)
            return AudioStatus::noErr;
        tap = tapIt->second;
    }
    // The sample time lives with the stream's reader, which only the stream's thread runs.
    auto sampleTime = std::make_shared<double>(0);
    OSStatus status = AudioStatus::noErr;
    auto stream = PulseRecordStream::open(
        state_->connection, {tap.monitor, tap.format.sampleRate, kTapChannels, kFragmentFrames},
        [block = proc->block, sampleTime](const float* samples, std::uint32_t frames,
                                          std::uint64_t hostTime) {
            AudioBufferList list;
            list.push({kTapChannels, static_cast<std::uint32_t>(frames * kTapChannels * sizeof(float)),
                       const_cast<float*>(samples)});
            const AudioTimeStamp stamp{*sampleTime, hostTime,
                                       AudioTimeStamp::kSampleTimeValid | AudioTimeStamp::kHostTimeValid};
            *sampleTime += frames;
            (*block)(&stamp, &list, &stamp, nullptr, nullptr);
        },
        nullptr, status);
    if (!stream)
        return AudioHardwareStatus::badDevice;
    std::lock_guard lock(state_->mutex);
    auto it = state_->procs.find(id.value);
    if (it == state_->procs.end() || it->second != proc || proc->stream)
        return AudioStatus::noErr; // destroyed or started meanwhile: this stream goes with the scope
    proc->stream = std::move(stream);
    return AudioStatus::noErr;
}

OSStatus PulseCoreAudio::deviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
    std::unique_ptr<PulseRecordStream> stream;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->procs.find(id.value);
        if (it == state_->procs.end() || it->second->device != device)
            return AudioHardwareStatus::badObject;
        stream = std::move(it->second->stream);
    }
    // Waits for the callback in flight, unless this is it.
    stream.reset();
    return AudioStatus::noErr;
}

OSStatus PulseCoreAudio::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    std::shared_ptr<IOProc> proc;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->procs.find(id.value);
        if (it == state_->procs.end() || it->second->device != device)
            return AudioHardwareStatus::badObject;
        proc = std::move(it->second);
        state_->procs.erase(it);
    }
    proc->stream.reset();
    return AudioStatus::noErr;
}

OSStatus PulseCoreAudio::propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                          std::uint32_t& size) {
    if (address.selector != AudioProperty::streams)
        return AudioHardwareStatus::unknownProperty;
    const auto aggregate = state_->aggregate(object);
    return state_->properties.streamListSize(object, address.scope, aggregate ? &*aggregate : nullptr, size);
}

OSStatus PulseCoreAudio::objectList(AudioObjectID object, const AudioPropertyAddress& address,
                                    std::size_t capacity, std::vector<AudioObjectID>& out) {
    if (address.selector != AudioProperty::streams)
        return AudioHardwareStatus::unknownProperty;
    const auto aggregate = state_->aggregate(object);
    return state_->properties.streamList(object, address.scope, aggregate ? &*aggregate : nullptr, capacity,
                                         out);
}

OSStatus PulseCoreAudio::objectValue(AudioObjectID object, const AudioPropertyAddress& address,
                                     std::optional<std::int32_t> qualifier, AudioObjectID& out) {
    if (object != kAudioObjectSystemObject)
        return AudioHardwareStatus::unknownProperty;
    if (address.selector == AudioProperty::defaultOutputDevice)
        return state_->properties.defaultOutputDevice(out);
    if (address.selector != AudioProperty::translatePIDToProcessObject || !qualifier)
        return AudioHardwareStatus::unknownProperty;
    // The server mixes every client into the monitor; no process can be told apart.
    out = kAudioObjectUnknown;
    return AudioStatus::noErr;
}

OSStatus PulseCoreAudio::uint32Value(AudioObjectID object, const AudioPropertyAddress& address,
                                     std::uint32_t& out) {
    if (address.selector != AudioProperty::deviceIsAlive)
        return AudioHardwareStatus::unknownProperty;
    if (!state_->connection.device(object))
        return AudioHardwareStatus::badObject;
    out = 1;
    return AudioStatus::noErr;
}

OSStatus PulseCoreAudio::stringValue(AudioObjectID object, const AudioPropertyAddress& address,
                                     std::optional<std::string>& out) {
    if (address.selector != AudioProperty::deviceUID)
        return AudioHardwareStatus::unknownProperty;
    const auto aggregate = state_->aggregate(object);
    return state_->properties.deviceUID(object, aggregate ? &*aggregate : nullptr, out);
}

OSStatus PulseCoreAudio::float64Value(AudioObjectID object, const AudioPropertyAddress& address,
                                      double& out) {
    if (address.selector != AudioProperty::nominalSampleRate)
        return AudioHardwareStatus::unknownProperty;
    auto device = state_->connection.device(object);
    if (!device)
        return AudioHardwareStatus::badObject;
    out = device->rate;
    return AudioStatus::noErr;
}

OSStatus PulseCoreAudio::streamFormat(AudioObjectID stream, const AudioPropertyAddress& address,
                                      AudioStreamDescription& out) {
    if (address.selector != AudioProperty::virtualFormat)
        return AudioHardwareStatus::unknownProperty;
    std::lock_guard lock(state_->mutex);
    return state_->objects.streamFormat(stream, out);
}

OSStatus PulseCoreAudio::tapDescription(AudioObjectID tap, std::shared_ptr<const TapDescription>& out) {
    std::lock_guard lock(state_->mutex);
    return state_->objects.tapDescription(tap, out);
}

OSStatus PulseCoreAudio::setTapDescription(AudioObjectID tap, const TapDescription& description) {
    std::lock_guard lock(state_->mutex);
    return state_->objects.setTapDescription(tap, description);
}

OSStatus PulseCoreAudio::addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                             Executor& queue, std::function<void()> listener,
                                             AudioListenerToken& token) {
    return state_->listeners.add(object, address, queue, std::move(listener), token);
}

OSStatus PulseCoreAudio::removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                                AudioListenerToken token) {
    return state_->listeners.remove(object, address, token);
}

} // namespace velnor
