#pragma once

#include "Platform/KeyEventTaps.hpp"
#include "Platform/PrivacyAccess.hpp"

#include <mutex>

namespace velnor {

// A Linux desktop puts no gate in front of the microphone (the sound server asks nothing); without a
// sound server there is no microphone to open, which reads as restricted: not the user's to grant, so
// never asked. What the accessibility trust guards on a Mac (watching every key, typing into others)
// works here exactly where a keyboard tap can be made: an X11 display with the input extensions; a
// session without one reads as not trusted. There is no prompt to show.
class HostPrivacyAccess final : public PrivacyAccess {
public:
    // `keyTaps` outlives this; `soundServer`: one answered at launch.
    explicit HostPrivacyAccess(KeyEventTaps& keyTaps, bool soundServer = true)
        : keyTaps_(keyTaps)
        , soundServer_(soundServer) {}

    CaptureAuthorization microphoneAuthorization() const override {
        return soundServer_ ? CaptureAuthorization::authorized : CaptureAuthorization::restricted;
    }
    void requestMicrophoneAccess(std::function<void(bool)> completion) override { completion(soundServer_); }
    bool isAccessibilityTrusted() const override {
        // The display's answer does not change while the session lasts; asked once.
        std::call_once(checked_, [this] {
            auto tap = keyTaps_.create(0, [](const KeyTapEvent&) { return TapVerdict::pass; });
            trusted_ = tap != nullptr;
            if (tap)
                tap->invalidate();
        });
        return trusted_;
    }
    bool accessibilityTrusted(bool) override { return isAccessibilityTrusted(); }

private:
    KeyEventTaps& keyTaps_;
    bool soundServer_;
    mutable std::once_flag checked_;
    mutable bool trusted_ = false;
};

} // namespace velnor
