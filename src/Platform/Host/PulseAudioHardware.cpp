/*
 * Answers the audio-hardware and capture-device queries by translating the PulseDevice entries
 * that the connection holds. Nothing is cached here, so an answer is as fresh as the connection's
 * copy. listing() reads the defaults and the devices in separate calls, while lookups by
 * identifier or name go straight to the connection.
 */
#include "Platform/Host/PulseAudioHardware.hpp"

#include "Platform/Host/PulseConnection.hpp"

namespace velnor {

namespace {
// An internal form factor is built in, whatever bus it sits on; without either property the transport
// cannot be told.
std::optional<std::uint32_t> transport(const PulseDevice& device) {
    if (device.formFactor == "internal")
        return AudioTransportType::builtIn;
    if (device.bus == "bluetooth")
        return AudioTransportType::bluetooth;
    if (device.bus == "usb")
        return AudioTransportType::usb;
    if (device.bus == "pci")
        return AudioTransportType::pci;
    // Something was reported but not recognised, which differs from nothing reported: form factor
    // "headset" without a bus gives the unknown type, not an empty result.
    if (!device.bus.empty() || !device.formFactor.empty())
        return kAudioTransportTypeUnknown;
    return std::nullopt;
}

// A source whose active port is an internal microphone ("analog-input-internal-mic") reads as one.
std::optional<std::uint32_t> dataSource(const PulseDevice& device) {
    // No active port gives no answer at all, while a port of another kind, such as
    // "analog-input-headset-mic", gives kAudioDataSourceOther.
    if (!device.isSource || device.activePort.empty())
        return std::nullopt;
    return device.activePort.find("internal-mic") != std::string::npos ? kAudioDataSourceInternalMicrophone
                                                                       : kAudioDataSourceOther;
}

// Channel counts carry the direction: a stereo source has 2 input and 0 output channels, a stereo
// sink the reverse.
AudioDeviceRecord record(const PulseDevice& device) {
    return {.id = device.id,
            .uid = device.name,
            .name = device.description,
            .inputChannels = device.isSource ? device.channels : 0,
            .outputChannels = device.isSource ? 0 : device.channels,
            .nominalRate = device.rate,
            .transportType = transport(device),
            .inputDataSource = dataSource(device)};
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
    // An identifier the server no longer lists, such as that of an unplugged device, ends in
    // badObject below.
    if (auto found = connection_.device(device))
        return record(*found);
    return AudioPropertyResult<AudioDeviceRecord>::failure(AudioHardwareStatus::badObject);
}

std::optional<std::string> PulseAudioHardware::defaultAudioDeviceUID() const {
    // Without a default source the identifier is kAudioObjectUnknown, for which device() finds
    // nothing.
    if (auto device = connection_.device(connection_.defaultSource()))
        return device->name;
    return std::nullopt;
}

bool PulseAudioHardware::hasAudioDevice(std::string_view uniqueID) const {
    // `true` searches the sources alone, so a sink's name is not found. A monitor's name is,
    // though audioDevices() leaves monitors out.
    return connection_.device(uniqueID, true).has_value();
}

std::vector<CaptureDeviceInfo> PulseAudioHardware::audioDevices() const {
    // Monitors record what a sink plays: no microphone to choose.
    std::vector<CaptureDeviceInfo> devices;
    for (const PulseDevice& device : connection_.devices())
        if (device.isSource && !device.isMonitor)
            devices.push_back({device.name, device.description});
    return devices;
}

CaptureAuthorizationStatus PulseAudioHardware::authorizationStatus() const {
    return CaptureAuthorizationStatus::authorized;
}

void PulseAudioHardware::requestAccess(std::function<void(bool granted)> completion) {
    // Runs on the caller's thread before requestAccess returns; an empty completion is accepted.
    if (completion)
        completion(true);
}

} // namespace velnor
