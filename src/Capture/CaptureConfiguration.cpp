/*
 * Turns a remembered microphone choice into a device identifier by asking the device list on every
 * call and keeping nothing, so an unplugged choice wins again once it returns.
 */
#include "Capture/CaptureConfiguration.hpp"

#include "Platform/Audio/CaptureDevices.hpp"

namespace velnor {

std::optional<std::string>
CaptureConfiguration::resolveMicrophoneID(const CaptureDevices& devices,
                                          const std::optional<std::string>& preferred) {
    if (preferred && !preferred->empty() && devices.hasAudioDevice(*preferred))
        return preferred;
    return defaultMicrophoneID(devices);
}

std::optional<std::string> CaptureConfiguration::defaultMicrophoneID(const CaptureDevices& devices) {
    return devices.defaultAudioDeviceUID();
}

} // namespace velnor
