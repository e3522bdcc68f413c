#pragma once

#include "Platform/Audio/CaptureDevices.hpp"
#include "Platform/Audio/ListedAudioHardware.hpp"

namespace velnor {

class PulseConnection;

// The audio hardware and the capture-device service over a PulseAudio server: its sources are devices
// with one input stream, its sinks devices with one output stream; a device's UID is the server's name
// for it and its name the description the desktop shows. The defaults are the server's default source
// and sink. Reads answer from the connection's copy; with no server there are no devices.
class PulseAudioHardware final : public ListedAudioHardware, public CaptureDevices {
public:
    explicit PulseAudioHardware(PulseConnection& connection)
        : connection_(connection) {}

    // CaptureDevices
    std::optional<std::string> defaultAudioDeviceUID() const override;
    bool hasAudioDevice(std::string_view uniqueID) const override;
    std::vector<CaptureDeviceInfo> audioDevices() const override;
    // Linux asks no permission to record: always authorized, and a request is granted at once.
    CaptureAuthorizationStatus authorizationStatus() const override;
    void requestAccess(std::function<void(bool granted)> completion) override;

private:
    // A device the server lists is alive; a source has input channels, a sink output channels.
    AudioPropertyResult<AudioDeviceListing> listing() const override;
    AudioPropertyResult<AudioDeviceRecord> listed(AudioDeviceID device) const override;

    PulseConnection& connection_;
};

} // namespace velnor
