#pragma once

// The privacy gates of the system in front of the microphone and the accessibility interface: what
// they say now, and asking the user.

#include <functional>
#include <string_view>

namespace velnor {

// The capture-device authorization for audio.
enum class CaptureAuthorization { notDetermined, restricted, denied, authorized };

class PrivacyAccess {
public:
    virtual ~PrivacyAccess() = default;

    // Never asks. Any thread.
    virtual CaptureAuthorization microphoneAuthorization() const = 0;
    // Asks when undecided; `completion` may run on any thread, once.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
    // Whether this process is trusted for the accessibility interface; never prompts. Any thread.
    virtual bool isAccessibilityTrusted() const = 0;
    // The same, showing the system's prompt first when `prompt` and not trusted.
    virtual bool accessibilityTrusted(bool prompt) = 0;
};

// Posted on the distributed centre when the accessibility trust of any process changed.
inline constexpr std::string_view accessibilityApiNotification = "com.apple.accessibility.api";

} // namespace velnor
