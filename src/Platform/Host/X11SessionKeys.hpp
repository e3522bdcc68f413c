#pragma once

#include "Platform/SessionKeys.hpp"

#include <memory>

namespace velnor {

class KeyEventTaps;
class X11Connection;
class X11KeyEventTaps;

// Key posting on an X11 desktop through XTEST, on the display connection's thread: the events go to
// whichever client has the keyboard focus. The platform's Command key is posted as Control, the
// desktop's paste and copy modifier; any other key as the keycode that types its symbol under the
// current keymap (the paste key "v" lands on whatever key the layout puts v on). The modifier flags
// need no events of their own here: the held Control key is the modifier. Each event is announced to
// our key taps first, so our own key monitor knows it for ours. A key the keymap lacks is dropped.
class X11SessionKeys final : public SessionKeys {
public:
    X11SessionKeys(std::shared_ptr<X11Connection> display, X11KeyEventTaps* ownTaps);

    void post(std::uint16_t keyCode, bool down, std::uint64_t flags) override;

private:
    std::shared_ptr<X11Connection> display_;
    X11KeyEventTaps* ownTaps_;
};

// The X11 keymap as the keyboard layout: its id changes with the key mapping, and a virtual key "gives"
// its symbol's character when the keymap has a key for that symbol (Control shortcuts match symbols on
// this desktop, whatever the active group).
class X11KeyboardLayout final : public KeyboardLayout {
public:
    explicit X11KeyboardLayout(std::shared_ptr<X11Connection> display);

    std::optional<Current> current() override;

private:
    std::shared_ptr<X11Connection> display_;
};

// What the composition root builds for the paste chord on Linux: the X11 posting and layout over the
// display it opened, announcing our events to `taps` when they are X11's; none without a display.
struct X11PasteKeys {
    std::unique_ptr<SessionKeys> keys;
    std::unique_ptr<KeyboardLayout> layout;
};
X11PasteKeys makeX11PasteKeys(std::shared_ptr<X11Connection> display, KeyEventTaps& taps);

} // namespace velnor
