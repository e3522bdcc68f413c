#pragma once

#include "Services/Settings/AppShortcut.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class KeyboardWatchers;
class UserDefaults;
struct DictationHotkey;

// One of the system's own keyboard shortcuts (a symbolic hot key): its number, key code and modifiers
// as the system stores them (the menu flags, possibly with the function-key flag 0x800000).
struct SystemShortcut {
    std::int64_t id = 0;
    std::int64_t keyCode = 0;
    std::int64_t modifiers = 0;
    bool enabled = false;

    bool operator==(const SystemShortcut&) const = default;
};

// A process that taps the keyboard: whether its tap can drop events (an active filter) and is on, and
// whether the process belongs to the system.
struct KeyboardTapOwner {
    std::int32_t pid = 0;
    std::string name;
    bool canConsume = false;
    bool enabled = false;
    bool isSystem = false;

    bool operator==(const KeyboardTapOwner&) const = default;
};

// What else may take the dictation key away, explained in Russian: other processes that tap the
// keyboard, the action the system gives the globe (Fn) key, and the system's keyboard shortcuts that
// use the same key. No state of its own: every call reads what it is handed.
class HotkeyConflicts {
public:
    HotkeyConflicts() = delete;

    // The event types of key down, key up and flags changed.
    static constexpr std::uint64_t keyboardMask = 0x1C00;
    // The system's suites that hold its symbolic hot keys and the globe key's action.
    static constexpr std::string_view symbolicHotKeysSuite = "com.apple.symbolichotkeys";
    static constexpr std::string_view hiToolboxSuite = "com.apple.HIToolbox";

    // The symbolic hot keys of the "com.apple.symbolichotkeys" suite, enabled or not; an entry of the
    // wrong shape is skipped. Empty when the suite has no such table (as on Linux).
    static std::vector<SystemShortcut> systemShortcuts(const UserDefaults& symbolicHotKeys);
    // The integer "AppleFnUsageType" of the "com.apple.HIToolbox" suite: 0 nothing, 1 input language,
    // 2 emoji, 3 the system's dictation; none when absent or not an integer.
    static std::optional<std::int64_t> systemFnUsage(const UserDefaults& hiToolbox);

    // The processes with a keyboard tap, each once (its first tap decides), without `excluding`.
    static std::vector<KeyboardTapOwner> keyboardTapOwners(const KeyboardWatchers& watchers,
                                                           std::int32_t excluding);
    // The owners that can drop events, are on and are not the system's, in the given order.
    static std::vector<KeyboardTapOwner> rivals(std::span<const KeyboardTapOwner> owners);
    static std::vector<KeyboardTapOwner> competitors(const KeyboardWatchers& watchers,
                                                     std::int32_t excluding);
    static bool isSystemPath(std::string_view path);
    static bool secureInputActive(const KeyboardWatchers& watchers);

    // «name» of a symbolic hot key, or "системное действие" for an id we have no name for.
    static std::string shortcutName(std::int64_t id);

    // The refusal when an enabled symbolic hot key uses the same combination as `shortcut`; the
    // function-key flag of the system's entry does not count.
    static std::optional<std::string> systemShortcutConflict(const AppShortcut& shortcut,
                                                             std::span<const SystemShortcut> shortcuts);
    // The warning when an F-key dictation key is taken by an enabled symbolic hot key (alone or with Fn).
    static std::optional<std::string> systemShortcutConflict(const DictationHotkey& key,
                                                             std::span<const SystemShortcut> shortcuts);
    // The one warning shown under the chosen key: an F-key clash, then a known rival, then the globe key.
    static std::optional<std::string> warning(const DictationHotkey& key,
                                              std::span<const KeyboardTapOwner> competitors,
                                              std::optional<std::int64_t> fnUsage,
                                              std::span<const SystemShortcut> shortcuts);
    // Why a key test did not reach the application.
    static std::string probeFailureText(const DictationHotkey& key,
                                        std::span<const KeyboardTapOwner> competitors,
                                        bool secureInputActive);
    static std::string secureInputHint(const DictationHotkey& key);

    // The refusal of the dictation key held with `secondKeyCode` as the long-dictation combination.
    static std::optional<std::string> longDictationComboConflict(const DictationHotkey& dictationKey,
                                                                 std::int64_t secondKeyCode,
                                                                 std::span<const SystemShortcut> shortcuts);
};

} // namespace velnor
