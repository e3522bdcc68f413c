/*
 * Holds a list of audio devices, the default input and output and a microphone permission in
 * memory, and answers reads from them. A method that changes a device or a default edits the state
 * under the mutex, releases it, then has notify run the observers on the same thread. Reads take
 * the same mutex and return copies, so no caller keeps a pointer into the list. Staged failures
 * and overrides change what reads report, not the devices themselves. Permission requests either
 * wait for answerPrompt or get a scripted answer posted to an executor.
 */
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"

#include "Support/Executor.hpp"

#include <algorithm>

namespace velnor::sim {

// Shared rather than held by value, so a Subscription can keep a weak reference and be dropped
// after the hardware is gone.
struct SimulatedAudioHardware::State {
    mutable std::mutex mutex;
    std::vector<SimulatedAudioDevice> devices; // in the system's order
    AudioDeviceID nextID = 100;
    AudioDeviceID defaultInput = kAudioObjectUnknown;
    AudioDeviceID defaultOutput = kAudioObjectUnknown;
    OSStatus readFailure = AudioStatus::noErr;
    OSStatus defaultsFailure = AudioStatus::noErr;
    // The outer optional says whether an override is set, the inner one what it reports. An empty
    // inner value stages a missing default capture device.
    std::optional<std::optional<std::string>> captureUIDOverride;
    CaptureAuthorizationStatus authorization = CaptureAuthorizationStatus::authorized;
    std::optional<bool> scriptedAnswer;
    // Set together with scriptedAnswer and not owned, so the executor must live as long as prompts
    // may be answered on it.
    Executor* answerOn = nullptr;
    std::vector<std::function<void(bool)>> openPrompts;
    int prompts = 0;
    std::uint64_t nextObserver = 0;
    // Keyed by a rising id, so observers run in the order they subscribed. The shared_ptr keeps
    // one alive while notify calls it, even if it is removed meanwhile.
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
};

SimulatedAudioHardware::SimulatedAudioHardware()
    : state_(std::make_shared<State>()) {}

SimulatedAudioHardware::~SimulatedAudioHardware() = default;

// The microphone gets id 100 and the speakers 101, and with no earlier defaults, plug already
// makes each the default for its direction.
std::unique_ptr<SimulatedAudioHardware> SimulatedAudioHardware::typicalMac() {
    auto hardware = std::make_unique<SimulatedAudioHardware>();
    hardware->plug({.uid = "BuiltInMicrophoneDevice",
                    .name = "MacBook Pro Microphone",
                    .inputChannels = 1,
                    .inputDataSource = kAudioDataSourceInternalMicrophone});
    const AudioDeviceID speakers =
        hardware->plug({.uid = "BuiltInSpeakerDevice", .name = "MacBook Pro Speakers", .outputChannels = 2});
    hardware->setDefaultOutput(speakers);
    return hardware;
}

// The pointer leads into the vector, which plug and unplug may move or shrink, so it is valid only
// while the lock is held.
const SimulatedAudioDevice* SimulatedAudioHardware::find(AudioDeviceID device) const {
    for (const auto& d : state_->devices)
        if (d.id == device)
            return &d;
    return nullptr;
}

AudioDeviceID SimulatedAudioHardware::plug(SimulatedAudioDevice device) {
    bool becameDefaultInput = false;
    bool becameDefaultOutput = false;
    AudioDeviceID id;
    {
        std::lock_guard lock(state_->mutex);
        // An id set by the caller is kept and does not advance nextID.
        if (device.id == kAudioObjectUnknown)
            device.id = state_->nextID++;
        if (device.inputChannels > 0 && state_->defaultInput == kAudioObjectUnknown) {
            state_->defaultInput = device.id;
            becameDefaultInput = true;
        }
        if (device.outputChannels > 0 && state_->defaultOutput == kAudioObjectUnknown) {
            state_->defaultOutput = device.id;
            becameDefaultOutput = true;
        }
        id = device.id;
        state_->devices.push_back(std::move(device));
    }
    // The plug is announced before any default change, so an observer has heard of the device by
    // the time it becomes a default.
    notify(Change::devicePlugged, id);
    if (becameDefaultInput)
        notify(Change::defaultInput, id);
    if (becameDefaultOutput)
        notify(Change::defaultOutput, id);
    return id;
}

void SimulatedAudioHardware::unplug(AudioDeviceID device) {
    // Empty means the default did not change. A value of kAudioObjectUnknown means it changed to
    // no device, which must still be announced.
    std::optional<AudioDeviceID> newInput;
    std::optional<AudioDeviceID> newOutput;
    {
        std::lock_guard lock(state_->mutex);
        auto& devices = state_->devices;
        auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == device; });
        if (it == devices.end())
            return;
        devices.erase(it);
        // Runs after the erase, so it cannot pick the departing device. With inputs 100 and 102
        // and output 101, unplugging default input 100 makes 102 the default input and leaves the
        // output alone.
        auto firstWith = [&](auto member) {
            for (const auto& d : devices)
                if (d.*member > 0)
                    return d.id;
            return kAudioObjectUnknown;
        };
        if (state_->defaultInput == device)
            newInput = state_->defaultInput = firstWith(&SimulatedAudioDevice::inputChannels);
        if (state_->defaultOutput == device)
            newOutput = state_->defaultOutput = firstWith(&SimulatedAudioDevice::outputChannels);
    }
    notify(Change::deviceUnplugged, device);
    if (newInput)
        notify(Change::defaultInput, *newInput);
    if (newOutput)
        notify(Change::defaultOutput, *newOutput);
}

void SimulatedAudioHardware::setNominalRate(AudioDeviceID device, double rate) {
    {
        std::lock_guard lock(state_->mutex);
        for (auto& d : state_->devices)
            if (d.id == device)
                d.nominalRate = rate;
    }
    notify(Change::nominalRate, device);
}

// Unlike unplug, dropping to 0 channels picks no new default input. The device only disappears
// from audioDevices and hasAudioDevice.
void SimulatedAudioHardware::setInputChannels(AudioDeviceID device, std::uint32_t channels) {
    {
        std::lock_guard lock(state_->mutex);
        for (auto& d : state_->devices)
            if (d.id == device)
                d.inputChannels = channels;
    }
    notify(Change::streams, device);
}

void SimulatedAudioHardware::setAlive(AudioDeviceID device, bool alive) {
    {
        std::lock_guard lock(state_->mutex);
        for (auto& d : state_->devices)
            if (d.id == device)
                d.alive = alive;
    }
    notify(Change::alive, device);
}

void SimulatedAudioHardware::setDefaultInput(AudioDeviceID device) {
    {
        std::lock_guard lock(state_->mutex);
        // Not looked up in the list. Setting kAudioObjectUnknown stages no default, and the next
        // plugged device with input then takes the place.
        state_->defaultInput = device;
    }
    notify(Change::defaultInput, device);
}

void SimulatedAudioHardware::setDefaultOutput(AudioDeviceID device) {
    {
        std::lock_guard lock(state_->mutex);
        state_->defaultOutput = device;
    }
    notify(Change::defaultOutput, device);
}

std::optional<SimulatedAudioDevice> SimulatedAudioHardware::device(AudioDeviceID device) const {
    std::lock_guard lock(state_->mutex);
    if (const auto* d = find(device))
        return *d;
    return std::nullopt;
}

// Affects listing and listed only. The device method and the capture-device queries still answer
// normally.
void SimulatedAudioHardware::failPropertyReads(OSStatus status) {
    std::lock_guard lock(state_->mutex);
    state_->readFailure = status;
}

void SimulatedAudioHardware::failDefaultDeviceReads(OSStatus status) {
    std::lock_guard lock(state_->mutex);
    state_->defaultsFailure = status;
}

Subscription SimulatedAudioHardware::observe(Observer observer) {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->nextObserver++;
    state_->observers.emplace(id, std::make_shared<Observer>(std::move(observer)));
    // Removal does not wait for a notify in progress, so an observer may still be called once more
    // from the list notify has already copied.
    return Subscription([weak = std::weak_ptr<State>(state_), id] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->observers.erase(id);
        }
    });
}

void SimulatedAudioHardware::notify(Change change, AudioDeviceID device) {
    // Copied under the lock and called without it, because the mutex is not recursive and an
    // observer may read the hardware, change it or subscribe.
    std::vector<std::shared_ptr<Observer>> observers;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, observer] : state_->observers)
            observers.push_back(observer);
    }
    for (const auto& observer : observers)
        (*observer)(change, device);
}

void SimulatedAudioHardware::overrideDefaultCaptureUID(std::optional<std::string> uid) {
    std::lock_guard lock(state_->mutex);
    state_->captureUIDOverride = std::move(uid);
}

void SimulatedAudioHardware::setAuthorization(CaptureAuthorizationStatus status) {
    std::lock_guard lock(state_->mutex);
    state_->authorization = status;
}

// The answer is not used up by one request but serves later ones too. Prompts that are already
// open still wait for answerPrompt.
void SimulatedAudioHardware::scriptPromptAnswer(bool granted, Executor& answerOn) {
    std::lock_guard lock(state_->mutex);
    state_->scriptedAnswer = granted;
    state_->answerOn = &answerOn;
}

void SimulatedAudioHardware::answerPrompt(bool granted) {
    std::vector<std::function<void(bool)>> open;
    {
        std::lock_guard lock(state_->mutex);
        // Emptying the list first lets a completion call requestAccess again: the new prompt goes
        // into the fresh list, not the one being walked.
        open.swap(state_->openPrompts);
        state_->authorization =
            granted ? CaptureAuthorizationStatus::authorized : CaptureAuthorizationStatus::denied;
    }
    for (auto& completion : open)
        completion(granted);
}

int SimulatedAudioHardware::promptCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->prompts;
}

AudioPropertyResult<AudioDeviceListing> SimulatedAudioHardware::listing() const {
    std::lock_guard lock(state_->mutex);
    if (state_->readFailure != AudioStatus::noErr)
        return AudioPropertyResult<AudioDeviceListing>::failure(state_->readFailure);
    // A staged failure of the default reads travels inside a successful listing, so the devices
    // stay readable.
    return AudioDeviceListing{state_->devices, state_->defaultInput, state_->defaultOutput,
                              state_->defaultsFailure};
}

AudioPropertyResult<AudioDeviceRecord> SimulatedAudioHardware::listed(AudioDeviceID device) const {
    std::lock_guard lock(state_->mutex);
    // Checked before the lookup, so a staged failure hides whether the device exists.
    if (state_->readFailure != AudioStatus::noErr)
        return AudioPropertyResult<AudioDeviceRecord>::failure(state_->readFailure);
    const auto* d = find(device);
    if (!d)
        return AudioPropertyResult<AudioDeviceRecord>::failure(AudioHardwareStatus::badObject);
    return *d;
}

std::optional<std::string> SimulatedAudioHardware::defaultAudioDeviceUID() const {
    std::lock_guard lock(state_->mutex);
    if (state_->captureUIDOverride)
        return *state_->captureUIDOverride;
    if (const auto* d = find(state_->defaultInput))
        return d->uid;
    return std::nullopt;
}

bool SimulatedAudioHardware::hasAudioDevice(std::string_view uniqueID) const {
    std::lock_guard lock(state_->mutex);
    // Uses the same filter as audioDevices, so a device without input or without a readable UID is
    // absent from both.
    return std::any_of(state_->devices.begin(), state_->devices.end(),
                       [&](const auto& d) { return d.inputChannels > 0 && d.uid && *d.uid == uniqueID; });
}

std::vector<CaptureDeviceInfo> SimulatedAudioHardware::audioDevices() const {
    std::lock_guard lock(state_->mutex);
    std::vector<CaptureDeviceInfo> devices;
    for (const auto& device : state_->devices)
        if (device.inputChannels > 0 && device.uid)
            devices.push_back({*device.uid, device.name});
    return devices;
}

CaptureAuthorizationStatus SimulatedAudioHardware::authorizationStatus() const {
    std::lock_guard lock(state_->mutex);
    return state_->authorization;
}

void SimulatedAudioHardware::requestAccess(std::function<void(bool granted)> completion) {
    std::unique_lock lock(state_->mutex);
    // Counts each request, whether it is answered from the script or left open.
    ++state_->prompts;
    if (!state_->scriptedAnswer) {
        state_->openPrompts.push_back(std::move(completion));
        return;
    }
    const bool granted = *state_->scriptedAnswer;
    state_->authorization =
        granted ? CaptureAuthorizationStatus::authorized : CaptureAuthorizationStatus::denied;
    Executor* answerOn = state_->answerOn;
    // Released before posting, so a completion can call back into the hardware even if the
    // executor runs it at once.
    lock.unlock();
    answerOn->post([completion = std::move(completion), granted] { completion(granted); });
}

} // namespace velnor::sim
