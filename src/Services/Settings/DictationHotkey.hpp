#pragma once

#include "Support/Json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// The dictation key: a virtual key code of a key that can be held without typing anything (the left
// and right modifier keys, Fn, F1-F20). Stored as text: the preset's name ("rightOption",
// "rightCommand", "fn") or "key:" and the decimal key code ("key:96" for F5).
struct DictationHotkey {
    static constexpr std::int64_t rightOptionKeyCode = 61;
    static constexpr std::int64_t rightCommandKeyCode = 54;
    static constexpr std::int64_t fnKeyCode = 63;
    static constexpr std::int64_t capsLockKeyCode = 57;
    static constexpr std::int64_t escapeKeyCode = 53;

    // A modifier key is seen as a change of the modifier flags, an F-key as key down and key up.
    enum class Kind { modifier, functionKey };

    // One key of the catalogue. `mask` are the modifier flags the key sets, `deviceBit` the
    // side-specific bit the system sets beside them in the same flags word.
    struct Entry {
        std::string title;
        std::string shortName;
        Kind kind = Kind::modifier;
        std::optional<std::uint64_t> mask;
        std::optional<std::uint64_t> deviceBit;
    };

    std::int64_t keyCode = rightOptionKeyCode;

    static constexpr DictationHotkey rightOption() { return {rightOptionKeyCode}; }
    static constexpr DictationHotkey rightCommand() { return {rightCommandKeyCode}; }
    static constexpr DictationHotkey fn() { return {fnKeyCode}; }
    // The right Option key.
    static constexpr DictationHotkey defaultKey() { return rightOption(); }
    // Right Option, right Command, Fn.
    static constexpr std::array<DictationHotkey, 3> presets() {
        return {rightOption(), rightCommand(), fn()};
    }
    // Every key of the catalogue: the eight modifier keys, Fn, then F1 to F20.
    static std::vector<DictationHotkey> catalogue();

    // Whether a key can be a dictation key.
    static bool isKnownKeyCode(std::int64_t keyCode);
    // None for a key that cannot be a dictation key.
    static std::optional<DictationHotkey> fromKeyCode(std::int64_t keyCode);
    // A preset name, or "key:" followed by a decimal key code of a known key; none for anything else
    // ("key:" alone, letters, a title such as "F5", an unknown key).
    static std::optional<DictationHotkey> fromRawValue(std::string_view text);
    std::string rawValue() const;

    // A whole decimal number with an optional sign, the form key codes take in stored texts; none for
    // anything else, an empty text and an overflow included.
    static std::optional<std::int64_t> parseKeyCode(std::string_view text);

    // The catalogue's entry. A value made around fromKeyCode() with a code outside the catalogue reads
    // as the default key's entry.
    const Entry& entry() const;
    Kind kind() const { return entry().kind; }
    bool isModifier() const { return kind() == Kind::modifier; }
    const std::string& title() const { return entry().title; }
    const std::string& shortName() const { return entry().shortName; }
    std::optional<std::uint64_t> flag() const { return entry().mask; }
    std::optional<std::uint64_t> deviceFlagBits() const { return entry().deviceBit; }

    // Whether the event flags show this key held: its side-specific bit when it has one (so the other
    // side's key does not count), otherwise every bit of its mask.
    bool isHeld(std::uint64_t flags) const;
    // The key's name inside a Russian sentence ("правый ⌥ Option", "клавишу F5").
    std::string inSentence() const;
    // "правый ⌥ + Пробел": the short name and the second key's label.
    std::string comboTitle(std::int64_t secondKeyCode) const;
    // What choosing this key costs; none for right Option and Fn.
    std::optional<std::string> tradeOff() const;
    // Programs known to take this key for themselves (by name).
    std::vector<std::string> knownCompetitors() const;
    // The bit the system's symbolic hot keys use for this modifier; none for Fn and the F-keys.
    std::optional<std::int64_t> symbolicModifierBit() const;

    // Why a key cannot be a dictation key; none for keys of the catalogue.
    static std::optional<std::string> refusal(std::int64_t keyCode);

    // Encoded as the single text rawValue(); text that does not read back throws a dataCorrupted
    // DecodingError "unknown dictation key <text>".
    Json toJson() const;
    static DictationHotkey fromJson(const Json& value);

    bool operator==(const DictationHotkey&) const = default;
};

} // namespace velnor
