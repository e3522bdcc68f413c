/*
 * Keeps the tables and status rules that models of the process-tap hardware share: taps, aggregate
 * devices, I/O procedures and listeners, all held in one Registry. A creating call runs the
 * model's stall and its slow work unlocked, then takes the registry's mutex, asks fault for a
 * deliberate failure, and only after that changes a table. Starting and stopping pass the held
 * lock to the model's startIOProc or stopIOProc, which may let it go. Property reads are answered
 * from the tables, the properties helper or the hardware, by selector. The mutex is not recursive,
 * so code holding it calls fault and findProc, never injected or aggregate.
 */
#include "Platform/Audio/TapHardwareModel.hpp"

#include <algorithm>
#include <utility>

namespace velnor {

TapHardwareModel::Registry::Registry(const AudioHardware& hardware, AudioObjectID firstID)
    : hardware(hardware)
    , properties(hardware)
    , objects(firstID) {}

// The pointer leads into the tap table, so it holds only while the mutex is held and the tap is
// not erased. Destroying a tap leaves its aggregate in place, so the second lookup can miss even
// when the first succeeds.
const TapHardwareModel::Tap* TapHardwareModel::Registry::liveTap(AudioObjectID device) const {
    auto aggregate = objects.aggregates.find(device);
    if (aggregate == objects.aggregates.end() || !aggregate->second.alive)
        return nullptr;
    auto tap = objects.taps.find(aggregate->second.tap);
    if (tap == objects.taps.end() || !tap->second.alive)
        return nullptr;
    return &tap->second;
}

// Changes of a default device or of the service are fired on the system object and ignore
// `device`; the others are fired on the device itself. The registry's mutex is not taken here.
void TapHardwareModel::Registry::changed(AudioDeviceChange change, AudioObjectID device) const {
    switch (change) {
    case AudioDeviceChange::defaultOutput:
        listeners.fire(kAudioObjectSystemObject, AudioProperty::defaultOutputDevice);
        break;
    case AudioDeviceChange::defaultInput:
        listeners.fire(kAudioObjectSystemObject, AudioProperty::defaultInputDevice);
        break;
    case AudioDeviceChange::nominalRate:
        listeners.fire(device, AudioProperty::nominalSampleRate);
        break;
    case AudioDeviceChange::streams:
        listeners.fire(device, AudioProperty::streams);
        break;
    // Listeners learn of an unplugged device through its alive property, the same one a plain
    // change of that state fires.
    case AudioDeviceChange::deviceUnplugged:
    case AudioDeviceChange::alive:
        listeners.fire(device, AudioProperty::deviceIsAlive);
        break;
    case AudioDeviceChange::serviceRestarted:
        listeners.fire(kAudioObjectSystemObject, AudioProperty::serviceRestarted);
        break;
    // No listener is called for these two changes; a lost service is announced only once it has
    // restarted.
    case AudioDeviceChange::devicePlugged:
    case AudioDeviceChange::serviceLost:
        break;
    }
}

TapHardwareModel::TapHardwareModel(std::shared_ptr<Registry> registry)
    : registry_(std::move(registry)) {}

TapHardwareModel::~TapHardwareModel() = default;

void TapHardwareModel::propertyChanged(AudioObjectID object, std::uint32_t selector) const {
    registry_->listeners.fire(object, selector);
}

// The observer holds the registry weakly, so it may outlive the model: it neither keeps the
// registry alive nor does anything once that is gone. The locked pointer keeps the registry in
// being until the call ends.
std::function<void(AudioDeviceChange, AudioObjectID)> TapHardwareModel::changeObserver() const {
    return [weak = std::weak_ptr<Registry>(registry_)](AudioDeviceChange change, AudioObjectID device) {
        if (auto registry = weak.lock())
            registry->changed(change, device);
    };
}

// The returned pointers keep the procedures alive after the table is cleared, so the caller can
// end them once the lock is released. From then on findProc misses them, and a late stop or
// destroy gets badObject.
std::vector<std::shared_ptr<TapHardwareModel::IOProc>> TapHardwareModel::takeIOProcs() {
    std::vector<std::shared_ptr<IOProc>> procs;
    std::lock_guard lock(registry_->mutex);
    for (auto& [id, proc] : registry_->procs) {
        proc->running = false;
        procs.push_back(proc);
    }
    registry_->procs.clear();
    return procs;
}

std::optional<AggregateTapDevice::Described>
TapHardwareModel::describe(const AudioPlistDictionary& description) const {
    return AggregateTapDevice::described(description);
}

// Without an override, every pid maps to the unknown object. objectValue still returns noErr then,
// so a caller has to look at the value as well as the status.
AudioObjectID TapHardwareModel::processObject(std::int32_t) const {
    return kAudioObjectUnknown;
}

// For calls that need the mutex only to ask fault. The lock is gone on return, and calling this
// with the mutex already held would lock it twice.
OSStatus TapHardwareModel::injected(Operation operation) {
    std::lock_guard lock(registry_->mutex);
    return fault(operation);
}

// Returns a copy, so a property read can go on without the lock. The device may be destroyed
// meanwhile; the answer then describes it as it was when copied.
std::optional<AggregateTapDevice> TapHardwareModel::aggregate(AudioObjectID device) const {
    std::lock_guard lock(registry_->mutex);
    return registry_->objects.aggregate(device);
}

// Under the registry's mutex.
std::shared_ptr<TapHardwareModel::IOProc> TapHardwareModel::findProc(AudioObjectID device,
                                                                     AudioDeviceIOProcID id) const {
    auto it = registry_->procs.find(id.value);
    // A handle counts only together with the device it was made on: procedure 3 of device 101 is
    // not found through device 103.
    if (it == registry_->procs.end() || it->second->device != device)
        return nullptr;
    return it->second;
}

// Counts table entries without looking at `alive`, so a dead tap is included until it is
// destroyed.
int TapHardwareModel::liveTaps() const {
    std::lock_guard lock(registry_->mutex);
    return static_cast<int>(registry_->objects.taps.size());
}

int TapHardwareModel::aggregateDevices() const {
    std::lock_guard lock(registry_->mutex);
    return static_cast<int>(registry_->objects.aggregates.size());
}

int TapHardwareModel::runningIOProcs() const {
    std::lock_guard lock(registry_->mutex);
    return static_cast<int>(std::count_if(registry_->procs.begin(), registry_->procs.end(),
                                          [](const auto& p) { return p.second->running; }));
}

int TapHardwareModel::ioProcs() const {
    std::lock_guard lock(registry_->mutex);
    return static_cast<int>(registry_->procs.size());
}

int TapHardwareModel::propertyListeners() const {
    return registry_->listeners.count();
}

int TapHardwareModel::createdTaps() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->createdTaps;
}

OSStatus TapHardwareModel::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
    stall(Operation::createProcessTap);
    Tap made;
    // Made before the lock is taken, so makeTap runs even when the call is then refused. A
    // deliberate fault wins over makeTap's status, which wins over the check for an empty UUID; in
    // each case `tap` and the counter stay as they were.
    const OSStatus status = makeTap(description, made);
    std::lock_guard lock(registry_->mutex);
    if (OSStatus failure = fault(Operation::createProcessTap))
        return failure;
    if (status != AudioStatus::noErr)
        return status;
    if (description.uuid.empty())
        return AudioHardwareStatus::illegalOperation;
    // Set after makeTap, so it replaces any description the model put there.
    made.description = std::make_shared<const TapDescription>(description);
    tap = registry_->objects.addTap(std::move(made));
    ++registry_->createdTaps;
    return AudioStatus::noErr;
}

// Aggregates over this tap stay in the table, but deviceStart then returns badDevice for them and
// their stream's format gives badObject.
OSStatus TapHardwareModel::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard lock(registry_->mutex);
    return registry_->objects.removeTap(tap);
}

OSStatus TapHardwareModel::createAggregateDevice(const AudioPlistDictionary& description,
                                                 AudioObjectID& device) {
    stall(Operation::createAggregateDevice);
    // A description the model refuses is not reported here: the empty result goes on to
    // addAggregate, which returns illegalOperation, so a deliberate fault still comes first.
    const auto described = describe(description);
    std::lock_guard lock(registry_->mutex);
    if (OSStatus status = fault(Operation::createAggregateDevice))
        return status;
    Aggregate made;
    made.description = description;
    // An accepted aggregate takes two identifiers, its own and its stream's. With a first ID of
    // 100, a tap gets 100, the aggregate over it 101 and the stream 102. A refused one uses up
    // none.
    return registry_->objects.addAggregate(described, std::move(made), device);
}

OSStatus TapHardwareModel::destroyAggregateDevice(AudioObjectID device) {
    std::lock_guard lock(registry_->mutex);
    return registry_->objects.removeAggregate(device);
}

OSStatus TapHardwareModel::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                          std::optional<AudioDeviceIOProcID>& proc) {
    stall(Operation::createIOProc);
    auto made = makeIOProc();
    std::lock_guard lock(registry_->mutex);
    if (OSStatus status = fault(Operation::createIOProc))
        return status;
    // Only presence in the table is asked for, not `alive`: a procedure can be made on a dead
    // aggregate, and deviceStart is what refuses it.
    if (!registry_->objects.aggregates.contains(device) || !block)
        return AudioHardwareStatus::badObject;
    // Numbers start at 1 and only go up, so the handle of a destroyed procedure never comes to
    // mean a newer one.
    made->id = registry_->nextProc++;
    made->device = device;
    made->block = std::make_shared<const AudioDeviceIOBlock>(std::move(block));
    // Copied out because `made` is empty after the move below, while the handle still needs the
    // number.
    const std::uint64_t id = made->id;
    registry_->procs.emplace(id, std::move(made));
    // The exchange clears the flag, so it affects one successful call; a call refused above leaves
    // it set for the next.
    if (std::exchange(registry_->absentProcHandle, false))
        proc.reset(); // created, but the caller never learns its handle
    else
        proc = AudioDeviceIOProcID{id};
    return AudioStatus::noErr;
}

OSStatus TapHardwareModel::deviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
    std::unique_lock lock(registry_->mutex);
    if (OSStatus status = fault(Operation::deviceStart))
        return status;
    auto proc = findProc(device, id);
    // A procedure stays in its table when its aggregate is destroyed, so the device is checked
    // separately. deviceStop and destroyIOProcID skip that check, and can still end such a
    // procedure.
    if (!proc || !registry_->objects.aggregates.contains(device))
        return AudioHardwareStatus::badObject;
    const Tap* tap = registry_->liveTap(device);
    if (!tap)
        return AudioHardwareStatus::badDevice;
    // A second start succeeds without reaching the model. As this follows the tap check, even a
    // running procedure gets badDevice once its device or tap is dead.
    if (proc->running)
        return AudioStatus::noErr;
    const Tap recorded = *tap; // a copy, as the lock may be let go
    // Nothing here sets `running` to true; that is left to the model's startIOProc, and the check
    // above and runningIOProcs rely on it.
    return startIOProc(lock, proc, recorded);
}

OSStatus TapHardwareModel::deviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
    std::unique_lock lock(registry_->mutex);
    auto proc = findProc(device, id);
    if (!proc)
        return AudioHardwareStatus::badObject;
    // Cleared under the lock before the model is called, since stopIOProc expects a procedure
    // already marked. Stopping one that never started takes the same path and returns noErr. The
    // local pointer keeps it alive if the lock is let go and another thread destroys it.
    proc->running = false;
    stopIOProc(lock, *proc, false);
    return AudioStatus::noErr;
}

OSStatus TapHardwareModel::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    std::unique_lock lock(registry_->mutex);
    auto proc = findProc(device, id);
    if (!proc)
        return AudioHardwareStatus::badObject;
    // Erased before stopIOProc can let the lock go, so a second destroy of the same handle gets
    // badObject instead of ending the procedure twice.
    registry_->procs.erase(proc->id);
    proc->running = false;
    stopIOProc(lock, *proc, true);
    return AudioStatus::noErr;
}

OSStatus TapHardwareModel::propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                            std::uint32_t& size) {
    if (OSStatus status = injected(Operation::propertyDataSize))
        return status;
    if (address.selector != AudioProperty::streams)
        return AudioHardwareStatus::unknownProperty;
    // The local copy has to outlive the call below, which gets a pointer into it, or null when
    // `object` is not an aggregate in the table. objectList copies afresh, so the device can
    // vanish between asking for the size and the list.
    const auto device = aggregate(object);
    return registry_->properties.streamListSize(object, address.scope, device ? &*device : nullptr, size);
}

OSStatus TapHardwareModel::objectList(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::size_t capacity, std::vector<AudioObjectID>& out) {
    if (OSStatus status = injected(Operation::objectList))
        return status;
    if (address.selector != AudioProperty::streams)
        return AudioHardwareStatus::unknownProperty;
    const auto device = aggregate(object);
    return registry_->properties.streamList(object, address.scope, device ? &*device : nullptr, capacity,
                                            out);
}

OSStatus TapHardwareModel::objectValue(AudioObjectID object, const AudioPropertyAddress& address,
                                       std::optional<std::int32_t> qualifier, AudioObjectID& out) {
    if (object != kAudioObjectSystemObject)
        return AudioHardwareStatus::unknownProperty;
    if (address.selector == AudioProperty::defaultOutputDevice)
        return registry_->properties.defaultOutputDevice(out);
    // The pid comes in as the qualifier; without one the request is refused as an unknown
    // property.
    if (address.selector != AudioProperty::translatePIDToProcessObject || !qualifier)
        return AudioHardwareStatus::unknownProperty;
    out = processObject(*qualifier);
    return AudioStatus::noErr;
}

OSStatus TapHardwareModel::uint32Value(AudioObjectID object, const AudioPropertyAddress& address,
                                       std::uint32_t& out) {
    if (address.selector != AudioProperty::deviceIsAlive)
        return AudioHardwareStatus::unknownProperty;
    // Read straight from the hardware, with neither the mutex nor fault. If that fails, its status
    // is passed on and `out` is left alone.
    auto alive = registry_->hardware.deviceIsAlive(object);
    if (!alive)
        return alive.status();
    out = *alive;
    return AudioStatus::noErr;
}

OSStatus TapHardwareModel::stringValue(AudioObjectID object, const AudioPropertyAddress& address,
                                       std::optional<std::string>& out) {
    if (address.selector != AudioProperty::deviceUID)
        return AudioHardwareStatus::unknownProperty;
    const auto device = aggregate(object);
    return registry_->properties.deviceUID(object, device ? &*device : nullptr, out);
}

OSStatus TapHardwareModel::float64Value(AudioObjectID object, const AudioPropertyAddress& address,
                                        double& out) {
    if (address.selector != AudioProperty::nominalSampleRate)
        return AudioHardwareStatus::unknownProperty;
    auto rate = registry_->hardware.nominalSampleRate(object);
    if (!rate)
        return rate.status();
    out = *rate;
    return AudioStatus::noErr;
}

OSStatus TapHardwareModel::streamFormat(AudioObjectID stream, const AudioPropertyAddress& address,
                                        AudioStreamDescription& out) {
    std::lock_guard lock(registry_->mutex);
    if (OSStatus status = fault(Operation::streamFormat))
        return status;
    if (address.selector != AudioProperty::virtualFormat)
        return AudioHardwareStatus::unknownProperty;
    // The lookup goes from the stream to its aggregate and on to the tap's format. It takes the
    // stream's identifier: with device 101 and stream 102, passing 101 gives badObject.
    return registry_->objects.streamFormat(stream, out);
}

OSStatus TapHardwareModel::tapDescription(AudioObjectID tap, std::shared_ptr<const TapDescription>& out) {
    std::lock_guard lock(registry_->mutex);
    if (OSStatus status = fault(Operation::tapDescription))
        return status;
    return registry_->objects.tapDescription(tap, out);
}

OSStatus TapHardwareModel::setTapDescription(AudioObjectID tap, const TapDescription& description) {
    stall(Operation::setTapDescription);
    std::lock_guard lock(registry_->mutex);
    if (OSStatus status = fault(Operation::setTapDescription))
        return status;
    // Installs a new description object, so one handed out earlier by tapDescription does not
    // change under its reader. The tap's format, source and delivered rate stay as makeTap left
    // them.
    return registry_->objects.setTapDescription(tap, description);
}

OSStatus TapHardwareModel::addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                               Executor& queue, std::function<void()> listener,
                                               AudioListenerToken& token) {
    // The mutex is free again before the listener is added, so the listener table is not touched
    // under it.
    if (OSStatus status = injected(Operation::addPropertyListener))
        return status;
    return registry_->listeners.add(object, address, queue, std::move(listener), token);
}

OSStatus TapHardwareModel::removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                                  AudioListenerToken token) {
    return registry_->listeners.remove(object, address, token);
}

} // namespace velnor
