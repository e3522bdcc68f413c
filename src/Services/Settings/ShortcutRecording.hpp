#pragma once

#include "Services/Settings/AppShortcut.hpp"
#include "Services/Settings/HotkeyConflicts.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace velnor {

// The rules the settings window applies to a combination the user presses for a global shortcut.
// Holds no state.
class ShortcutRecording {
public:
    ShortcutRecording() = delete;

    struct Accepted {
        AppShortcut shortcut;
        bool operator==(const Accepted&) const = default;
    };
    // `text` is shown to the user.
    struct Refused {
        std::string text;
        bool operator==(const Refused&) const = default;
    };
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Outcome = std::variant<Accepted, Refused, Waiting, Cancelled>;

    // Judges one key press. The caller drops auto-repeated key events and passes the event's modifiers
    // as Carbon bits (AppShortcut::carbonModifiers). `others` are the shortcuts of the other two
    // actions, `systemShortcuts` the system's own (HotkeyConflicts::systemShortcuts() of its suite).
    static Outcome handle(std::uint32_t keyCode, std::uint32_t modifiers, std::span<const AppShortcut> others,
                          std::span<const SystemShortcut> systemShortcuts);
};

} // namespace velnor
