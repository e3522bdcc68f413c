#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velnor {

// Key events posted at the session level: they reach whichever application has the keyboard focus,
// stamped with this process's id so our own key monitor lets them pass.
class SessionKeys {
public:
    static constexpr std::uint64_t commandFlag = 0x100000;

    virtual ~SessionKeys() = default;
    // One key event with these modifier flags; dropped when it cannot be made.
    virtual void post(std::uint16_t keyCode, bool down, std::uint64_t flags) = 0;
};

// The keyboard layout in use.
class KeyboardLayout {
public:
    struct Current {
        std::string id; // empty when the layout has none
        // The text a virtual key gives with Command held, without dead keys; none when it gives
        // nothing. Empty when the layout has no key data.
        std::function<std::optional<std::u16string>(std::uint16_t keyCode)> commandCharacter;
    };

    virtual ~KeyboardLayout() = default;
    // None when no layout can be read. Main thread only.
    virtual std::optional<Current> current() = 0;
};

} // namespace velnor
