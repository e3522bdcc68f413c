/*
 * Judges one pressed key combination, keeping nothing between presses. The first test that objects
 * decides: the shortcut's own rules, then the other actions' shortcuts, then the system's.
 */
#include "Services/Settings/ShortcutRecording.hpp"

#include <algorithm>

namespace velnor {

ShortcutRecording::Outcome ShortcutRecording::handle(std::uint32_t keyCode, std::uint32_t modifiers,
                                                     std::span<const AppShortcut> others,
                                                     std::span<const SystemShortcut> systemShortcuts) {
    // Bits outside the mask are dropped first, so Escape pressed with only such bits still
    // cancels, and the later comparisons see just the modifiers that count.
    modifiers &= ShortcutModifier::mask;
    if (keyCode == AppShortcut::escapeKeyCode && modifiers == 0)
        return Cancelled{};
    if (auto refusal = AppShortcut::validate(keyCode, modifiers))
        return Refused{*refusal};
    auto shortcut = AppShortcut::make(keyCode, modifiers);
    if (!shortcut)
        return Refused{"Это сочетание не подходит."};
    if (std::ranges::find(others, *shortcut) != others.end())
        return Refused{shortcut->display() + " уже назначено другому действию Velnor."};
    if (auto conflict = HotkeyConflicts::systemShortcutConflict(*shortcut, systemShortcuts))
        return Refused{*conflict};
    return Accepted{*shortcut};
}

} // namespace velnor
