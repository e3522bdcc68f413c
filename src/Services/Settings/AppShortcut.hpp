#pragma once

#include "Support/Json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velnor {

// Carbon modifier bits of a global shortcut; a stored shortcut keeps only these four.
namespace ShortcutModifier {
inline constexpr std::uint32_t command = 0x100;
inline constexpr std::uint32_t shift = 0x200;
inline constexpr std::uint32_t option = 0x800;
inline constexpr std::uint32_t control = 0x1000;
inline constexpr std::uint32_t mask = command | shift | option | control; // 0x1B00
} // namespace ShortcutModifier

// Event and menu modifier flags (the platform's NSEvent.ModifierFlags), also the form in which the
// system keeps its own symbolic hot keys.
namespace ModifierFlag {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t function = 0x800000;
} // namespace ModifierFlag

// A global shortcut: a virtual key code (the key's position on the keyboard) and Carbon modifier bits.
// Kept in the settings as text, "cg:<modifiers>:<key code>" in decimal (⌃⌘R is "cg:4352:15").
struct AppShortcut {
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;

    static constexpr std::uint32_t escapeKeyCode = 53;
    static constexpr std::uint32_t spaceKeyCode = 49;

    // None when validate() refuses the combination; otherwise the shortcut with only the four modifier
    // bits kept.
    static std::optional<AppShortcut> make(std::uint32_t keyCode, std::uint32_t modifiers);
    // None for text that is not "cg:<u32>:<u32>" or names a refused combination.
    static std::optional<AppShortcut> fromRawValue(std::string_view text);
    std::string rawValue() const;

    // The Russian refusal text for a combination, or none when it is acceptable.
    static std::optional<std::string> validate(std::uint32_t keyCode, std::uint32_t modifiers);

    // The modifier symbols in the order ⌃ ⌥ ⇧ ⌘, then the key label ("⌃⌥ Пробел" for Space).
    std::string display() const;
    std::string keyLabel() const { return keyLabel(keyCode); }
    // "F1".."F20", "Пробел", the character of a letter, digit or punctuation key, or "?".
    static std::string keyLabel(std::uint32_t keyCode);
    // F1 to F20 in order; functionKeyNumber() gives a code's 1-based place there, or 0.
    static std::span<const std::uint32_t, 20> functionKeyCodes();
    static int functionKeyNumber(std::uint32_t keyCode);

    // What a menu item needs: the key as its character (lower case; function keys as the system's
    // function-key characters from U+F704) and the modifiers as menu flags.
    std::string menuKeyEquivalent() const;
    std::uint64_t menuModifierMask() const;
    // The modifiers as the flags of the system's symbolic hot keys (the same bits as the menu's).
    std::uint64_t symbolicModifiers() const { return menuModifierMask(); }
    // Event modifier flags to Carbon bits; flags other than command, option, control and shift drop.
    static std::uint32_t carbonModifiers(std::uint64_t flags);

    // Encoded as the single text rawValue(). Decoding text that does not parse throws a dataCorrupted
    // DecodingError "bad shortcut <text>".
    Json toJson() const;
    static AppShortcut fromJson(const Json& value);

    bool operator==(const AppShortcut&) const = default;
};

// What a global shortcut does.
enum class ShortcutAction { record, pause, longDictation };

inline constexpr std::array<ShortcutAction, 3> allShortcutActions = {
    ShortcutAction::record, ShortcutAction::pause, ShortcutAction::longDictation};

std::string_view toString(ShortcutAction action);
// Exactly "record", "pause" or "longDictation".
std::optional<ShortcutAction> shortcutActionFromString(std::string_view text);
// The id registered for the action's hot key (1, 2, 3).
std::uint32_t hotKeyID(ShortcutAction action);
// The action's name in the menu and the settings.
std::string_view title(ShortcutAction action);
// The shortcut an action has when nothing valid is stored.
AppShortcut defaultShortcut(ShortcutAction action);

} // namespace velnor
