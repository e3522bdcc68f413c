/*
 * Picks the audio device to record from and obtains the microphone permission, keeping no state
 * between calls. Each question is put to the hardware or capture object passed in, and a failed
 * property read becomes an empty, none or false answer instead of an error. The choice of a real
 * input tries the capture default first and then scans the device list, with the UID prefix test
 * keeping tap aggregates out of both paths.
 */
#include "Platform/Audio/InputDevices.hpp"

#include "Platform/Audio/AudioEngine.hpp"
#include "Platform/Audio/CaptureDevices.hpp"
#include "Support/Async.hpp"

namespace velnor {

namespace {
bool hasTapPrefix(std::string_view uid) {
    return uid.starts_with(InputDevices::kTapAggregateUIDPrefix);
}
} // namespace

std::optional<AudioDeviceID> InputDevices::activeInputDevice(const AudioEngine& engine) {
    const AudioInputNode& node = engine.inputNode();
    if (!node.hasAudioUnit())
        return std::nullopt;
    auto device = node.currentDevice();
    // A successful read can still yield device 0, which means nothing is bound, so it counts as
    // none too.
    if (!device || *device == kAudioObjectUnknown)
        return std::nullopt;
    return *device;
}

std::vector<AudioDeviceID> InputDevices::allDevices(const AudioHardware& hardware) {
    auto devices = hardware.devices();
    if (!devices)
        return {};
    return std::move(*devices);
}

std::optional<AudioDeviceID> InputDevices::audioObjectID(const AudioHardware& hardware,
                                                         std::string_view uid) {
    auto devices = hardware.devices();
    if (!devices)
        return std::nullopt;
    for (AudioDeviceID device : *devices) {
        auto deviceUID = hardware.deviceUID(device);
        if (deviceUID && *deviceUID == uid)
            return device;
    }
    return std::nullopt;
}

bool InputDevices::isOurAggregate(const AudioHardware& hardware, AudioDeviceID device) {
    auto uid = hardware.deviceUID(device);
    return uid && hasTapPrefix(*uid);
}

bool InputDevices::hasInput(const AudioHardware& hardware, AudioDeviceID device) {
    // Only whether the size is zero matters here; it is not a number of streams or channels.
    auto size = hardware.streamListSize(device, AudioScope::input);
    return size && *size > 0;
}

std::optional<AudioDeviceID> InputDevices::realInputDevice(const AudioHardware& hardware,
                                                           const CaptureDevices& capture) {
    // A default whose UID matches no listed device does not end the search: control falls through
    // to the scan below.
    if (auto uid = capture.defaultAudioDeviceUID(); uid && !hasTapPrefix(*uid))
        if (auto device = audioObjectID(hardware, *uid))
            return device;
    for (AudioDeviceID device : allDevices(hardware)) {
        // A device whose UID cannot be read is not known to be ours, so it stays a candidate.
        if (auto uid = hardware.deviceUID(device); uid && hasTapPrefix(*uid))
            continue;
        if (hasInput(hardware, device))
            return device;
    }
    return std::nullopt;
}

// Settled permissions answer without suspending. `capture` is held by reference across the wait,
// so it must outlive the task.
Task<bool> InputDevices::ensureAuthorized(CaptureDevices& capture) {
    switch (capture.authorizationStatus()) {
    case CaptureAuthorizationStatus::authorized:
        co_return true;
    case CaptureAuthorizationStatus::notDetermined:
        // The coroutine resumes with the user's answer once the access callback resolves the
        // promise.
        co_return co_await Promise<bool>::await([&capture](Promise<bool> answer) {
            capture.requestAccess([answer](bool granted) { answer.resolve(granted); });
        });
    case CaptureAuthorizationStatus::denied:
    case CaptureAuthorizationStatus::restricted:
        break;
    }
    co_return false;
}

} // namespace velnor
