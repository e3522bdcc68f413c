#pragma once

#include "Platform/AccessibilityWindows.hpp"
#include "Platform/PrivacyAccess.hpp"

namespace velnor {

// A Linux desktop puts no gate in front of the microphone (the sound server asks nothing), and the
// accessibility interface is usable exactly when the desktop's own check says so; there is no prompt
// to show.
class HostPrivacyAccess final : public PrivacyAccess {
public:
    explicit HostPrivacyAccess(const AccessibilityWindows& accessibility)
        : accessibility_(accessibility) {}

    CaptureAuthorization microphoneAuthorization() const override { return CaptureAuthorization::authorized; }
    void requestMicrophoneAccess(std::function<void(bool)> completion) override { completion(true); }
    bool isAccessibilityTrusted() const override { return accessibility_.isProcessTrusted(); }
    bool accessibilityTrusted(bool) override { return accessibility_.isProcessTrusted(); }

private:
    const AccessibilityWindows& accessibility_;
};

} // namespace velnor
