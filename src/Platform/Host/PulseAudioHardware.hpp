#pragma once

#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/CaptureDevices.hpp"

namespace velnor {

class PulseConnection;

// The audio hardware and the capture-device service over a PulseAudio server: its sources are devices
// with one input stream, its sinks devices with one output stream; a device's UID is the server's name
// for it and its name the description the desktop shows. The defaults are the server's default source
// and sink. Reads answer from the connection's copy; with no server there are no devices.
class PulseAudioHardware final : public AudioHardware, public CaptureDevices {
public:
    explicit PulseAudioHardware(PulseConnection& connection)
        : connection_(connection) {}

    // AudioHardware
    AudioPropertyResult<std::vector<AudioDeviceID>> devices() const override;
    AudioPropertyResult<std::string> deviceUID(AudioDeviceID device) const override;
    AudioPropertyResult<std::string> deviceName(AudioDeviceID device) const override;
    AudioPropertyResult<std::uint32_t> streamListSize(AudioDeviceID device, AudioScope scope) const override;
    AudioPropertyResult<AudioDeviceID> defaultDevice(AudioScope scope) const override;

    // CaptureDevices
    std::optional<std::string> defaultAudioDeviceUID() const override;
    bool hasAudioDevice(std::string_view uniqueID) const override;
    // Linux asks no permission to record: always authorized, and a request is granted at once.
    CaptureAuthorizationStatus authorizationStatus() const override;
    void requestAccess(std::function<void(bool granted)> completion) override;

private:
    PulseConnection& connection_;
};

} // namespace velnor
