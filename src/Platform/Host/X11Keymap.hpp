#pragma once

#include <cstdint>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace velnor {

// The platform's key positions (virtual key codes) as X11 key symbols, and its modifier bits (command,
// shift, option, control) as X11 modifier masks; none for a key that has no X11 counterpart here.
std::optional<std::uint32_t> x11KeySymForKeyCode(std::uint32_t keyCode);
// The virtual key code of a key symbol: the keys above, and the modifier keys (Alt as Option, AltGr as
// the right Option key, Super as Command, Control, Shift) on their sides; none for any other symbol.
std::optional<std::int64_t> keyCodeForX11KeySym(std::uint32_t keySym);
// A modifier key's flags: its modifier's flag and its side's device bit; none for other keys.
std::optional<std::uint64_t> modifierKeyFlags(std::int64_t keyCode);
// The sound, media and brightness keys, which the platform reports as system-defined events.
bool isX11MediaKeySym(std::uint32_t keySym);

// The server's keyboard as one connection loaded it: the key symbols of each keycode, and which of the
// modifier masks the Alt, Super and Num Lock keys set. Loaded on the connection's thread.
struct X11Keymap {
    std::uint8_t minKeycode = 0;
    std::uint8_t perKeycode = 0;
    std::vector<std::uint32_t> symbols; // perKeycode symbols for each keycode from minKeycode
    std::uint16_t option = XCB_MOD_MASK_1;
    std::uint16_t command = XCB_MOD_MASK_4;
    std::uint16_t numLock = XCB_MOD_MASK_2;
    bool loaded = false;

    // Whether the keycode types the symbol on the first group, unshifted or shifted.
    bool keycodeHas(std::uint8_t keycode, std::uint32_t symbol) const;
    std::optional<std::uint8_t> keycodeFor(std::uint32_t symbol) const;
    // The keycode's own (unshifted) symbol; 0 (NoSymbol) when it has none.
    std::uint32_t symbolOf(std::uint8_t keycode) const;
    void load(xcb_connection_t* c);
    // The platform's modifier bits as X11 modifier masks.
    std::uint16_t masks(std::uint32_t modifiers) const;
    // The same combination with each state of the lock keys.
    std::vector<std::uint16_t> lockVariants(std::uint16_t mask) const;
};

} // namespace velnor
