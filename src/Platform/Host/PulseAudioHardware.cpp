#include "Platform/Host/PulseAudioHardware.hpp"

#include "Platform/Host/PulseConnection.hpp"

namespace velnor {

AudioPropertyResult<std::vector<AudioDeviceID>> PulseAudioHardware::devices() const {
    std::vector<AudioDeviceID> ids;
    for (const PulseDevice& device : connection_.devices())
        ids.push_back(device.id);
    return ids;
}

AudioPropertyResult<std::string> PulseAudioHardware::deviceUID(AudioDeviceID device) const {
    if (auto found = connection_.device(device))
        return found->name;
    return AudioPropertyResult<std::string>::failure(AudioHardwareStatus::badObject);
}

AudioPropertyResult<std::string> PulseAudioHardware::deviceName(AudioDeviceID device) const {
    if (auto found = connection_.device(device))
        return found->description;
    return AudioPropertyResult<std::string>::failure(AudioHardwareStatus::badObject);
}

AudioPropertyResult<std::uint32_t> PulseAudioHardware::streamListSize(AudioDeviceID device,
                                                                      AudioScope scope) const {
    auto found = connection_.device(device);
    if (!found)
        return AudioPropertyResult<std::uint32_t>::failure(AudioHardwareStatus::badObject);
    const bool has =
        scope == AudioScope::input ? found->isSource : scope == AudioScope::output && !found->isSource;
    return std::uint32_t(has ? 4 : 0);
}

AudioPropertyResult<AudioDeviceID> PulseAudioHardware::defaultDevice(AudioScope scope) const {
    switch (scope) {
    case AudioScope::input:
        return connection_.defaultSource();
    case AudioScope::output:
        return connection_.defaultSink();
    case AudioScope::global:
        break;
    }
    return AudioPropertyResult<AudioDeviceID>::failure(AudioHardwareStatus::unknownProperty);
}

std::optional<std::string> PulseAudioHardware::defaultAudioDeviceUID() const {
    if (auto device = connection_.device(connection_.defaultSource()))
        return device->name;
    return std::nullopt;
}

bool PulseAudioHardware::hasAudioDevice(std::string_view uniqueID) const {
    return connection_.device(uniqueID, true).has_value();
}

CaptureAuthorizationStatus PulseAudioHardware::authorizationStatus() const {
    return CaptureAuthorizationStatus::authorized;
}

void PulseAudioHardware::requestAccess(std::function<void(bool granted)> completion) {
    if (completion)
        completion(true);
}

} // namespace velnor
