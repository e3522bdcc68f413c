#pragma once

#include "Platform/LocalKeyEvents.hpp"

#include <cstdint>
#include <optional>
#include <set>

namespace velnor {

// Turns the X11 key events our windows receive into the platform's local key events, through the one
// table of X11 key symbols and virtual key codes (X11Keymap): modifier keys become flags changes, the
// media and brightness keys system-defined events of the media subtype (on press), every other key a
// key down or up (-1 as the code of a key the table lacks: dead keys, other scripts' letters). The
// event's own modifier state gives the flags; the sides come from the modifier presses seen, which the
// translator follows. One per event source, used on its thread.
class X11LocalKeyTranslator {
public:
    // `keySym` is the key's own symbol (its first group, unshifted); `stateFlags` the modifier flags
    // (command, option, control, shift) the event says are down.
    std::optional<LocalKeyEvent> translate(std::uint32_t keySym, bool press, bool autorepeat,
                                           std::uint64_t stateFlags);

private:
    std::set<std::int64_t> modifiersDown_;
};

} // namespace velnor
