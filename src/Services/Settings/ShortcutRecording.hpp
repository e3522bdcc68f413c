#pragma once

#include "Services/Settings/AppShortcut.hpp"
#include "Services/Settings/HotkeyConflicts.hpp"
#include "Services/Settings/RecordingOutcome.hpp"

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

    using Accepted = RecordingOutcome<AppShortcut>::Accepted;
    using Refused = RecordingOutcome<AppShortcut>::Refused;
    using Waiting = RecordingOutcome<AppShortcut>::Waiting;
    using Cancelled = RecordingOutcome<AppShortcut>::Cancelled;
    using Outcome = RecordingOutcome<AppShortcut>::Variant;

    // Judges one key press. The caller drops auto-repeated key events and passes the event's modifiers
    // as Carbon bits (AppShortcut::carbonModifiers). `others` are the shortcuts of the other two
    // actions, `systemShortcuts` the system's own (HotkeyConflicts::systemShortcuts() of its suite).
    static Outcome handle(std::uint32_t keyCode, std::uint32_t modifiers, std::span<const AppShortcut> others,
                          std::span<const SystemShortcut> systemShortcuts);
};

} // namespace velnor
