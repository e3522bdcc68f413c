#pragma once

#include "Platform/KeyEventTaps.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velnor {

// Keyboard taps on an X11 desktop. Each tap has a display connection of its own, served by its own
// thread, and reads XInput2 raw key events on the root window, so it sees every press and release
// whichever client has the focus (and whatever grab is active). X key codes become the platform's
// virtual key codes through the current keymap's symbols; modifier keys become flags changes with the
// side-specific flags tracked from the presses, other keys key down and up, and a press of a key that
// is already down is a repeat. X11 cannot drop an event once it is sent, so a tap keeps the keys it is
// told to (KeptKeys) from other clients with passive grabs, handing the keyboard straight back when a
// grab fires; the callback's answer itself changes nothing. Events our own XTest poster announced
// carry our process id.
//
// Creation fails, as for a process that may not watch the keyboard, when no display answers or it
// lacks XInput 2.0 or XTEST (a Wayland session without X has no global key access). A lost connection
// shows as a disabled tap; enabling it again reconnects.
class X11KeyEventTaps final : public KeyEventTaps {
public:
    // `display` in the DISPLAY variable's form; none: DISPLAY itself.
    explicit X11KeyEventTaps(std::optional<std::string> display = {});
    ~X11KeyEventTaps() override;

    std::shared_ptr<KeyEventTap> create(std::uint64_t eventMask, Callback callback) override;
    // X11 has no per-process permission: what a display refuses shows when a tap is made.
    bool isProcessTrusted() const override { return true; }
    std::int32_t ownProcessId() const override;

    // Our own poster is about to send this key event through XTest.
    void willPost(std::uint8_t keycode, bool press);

private:
    class Tap;
    struct OwnPosts;

    std::optional<std::string> display_;
    std::shared_ptr<OwnPosts> ownPosts_;
};

} // namespace velnor
