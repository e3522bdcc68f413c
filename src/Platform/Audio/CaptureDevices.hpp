#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

enum class CaptureAuthorizationStatus { notDetermined, restricted, denied, authorized };

// One audio capture device as the settings list it.
struct CaptureDeviceInfo {
    std::string uniqueID;
    std::string name;
    bool operator==(const CaptureDeviceInfo&) const = default;
};

// The capture-device service: audio capture devices by unique identifier, and the microphone
// permission with its system prompt. May be called from any thread.
class CaptureDevices {
public:
    virtual ~CaptureDevices() = default;

    // The unique identifier of the system's default audio capture device, or none.
    virtual std::optional<std::string> defaultAudioDeviceUID() const = 0;
    // Whether an audio capture device with this unique identifier exists now.
    virtual bool hasAudioDevice(std::string_view uniqueID) const = 0;
    // The microphones a user can choose, in the system's order; empty when they cannot be read.
    virtual std::vector<CaptureDeviceInfo> audioDevices() const = 0;

    virtual CaptureAuthorizationStatus authorizationStatus() const = 0;
    // Shows the permission prompt; `completion` receives the user's answer later, on any thread.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

} // namespace velnor
