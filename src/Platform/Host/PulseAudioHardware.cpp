#include "Platform/Host/PulseAudioHardware.hpp"

#include "Platform/Host/PulseConnection.hpp"

namespace velnor {

namespace {
AudioDeviceRecord record(const PulseDevice& device) {
    return {.id = device.id,
            .uid = device.name,
            .name = device.description,
            .inputChannels = device.isSource ? device.channels : 0,
            .outputChannels = device.isSource ? 0 : device.channels,
            .nominalRate = device.rate};
}
} // namespace

AudioPropertyResult<AudioDeviceListing> PulseAudioHardware::listing() const {
    AudioDeviceListing listed{.defaultInput = connection_.defaultSource(),
                              .defaultOutput = connection_.defaultSink()};
    for (const PulseDevice& device : connection_.devices())
        listed.devices.push_back(record(device));
    return listed;
}

AudioPropertyResult<AudioDeviceRecord> PulseAudioHardware::listed(AudioDeviceID device) const {
    if (auto found = connection_.device(device))
        return record(*found);
    return AudioPropertyResult<AudioDeviceRecord>::failure(AudioHardwareStatus::badObject);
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
