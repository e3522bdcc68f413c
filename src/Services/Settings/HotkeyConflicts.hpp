#pragma once

#include "Services/Settings/AppShortcut.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velnor {

// One of the system's own keyboard shortcuts (a symbolic hot key): its number, key code and modifiers
// as the system stores them (the menu flags, possibly with the function-key flag 0x800000).
struct SystemShortcut {
    std::int64_t id = 0;
    std::int64_t keyCode = 0;
    std::int64_t modifiers = 0;
    bool enabled = false;

    bool operator==(const SystemShortcut&) const = default;
};

// Clashes of our shortcuts with the system's own keyboard shortcuts.
class HotkeyConflicts {
public:
    HotkeyConflicts() = delete;

    // The system's symbolic hot keys. Linux keeps no such table for us to read, so this is the list
    // the composition root or a test installed (ScopedSystemShortcuts); empty when none was.
    static std::vector<SystemShortcut> systemShortcuts();

    // «name» of a symbolic hot key, or "системное действие" for an id we have no name for.
    static std::string shortcutName(std::int64_t id);

    // The refusal when an enabled symbolic hot key uses the same combination as `shortcut`; the
    // function-key flag of the system's entry does not count.
    static std::optional<std::string> systemShortcutConflict(const AppShortcut& shortcut,
                                                             std::span<const SystemShortcut> shortcuts);

    // Installs the list systemShortcuts() answers for the scope's lifetime, then puts back the one before.
    class ScopedSystemShortcuts {
    public:
        explicit ScopedSystemShortcuts(std::vector<SystemShortcut> shortcuts);
        ~ScopedSystemShortcuts();
        ScopedSystemShortcuts(const ScopedSystemShortcuts&) = delete;
        ScopedSystemShortcuts& operator=(const ScopedSystemShortcuts&) = delete;

    private:
        std::vector<SystemShortcut> previous_;
    };
};

} // namespace velnor
