#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// The dictation key: a virtual key code of a key that can be held without typing anything (the left
// and right modifier keys, Fn, F1-F20). Stored as text: the preset's name ("rightOption",
// "rightCommand", "fn") or "key:" and the decimal key code ("key:96" for F5).
struct DictationHotkey {
    static constexpr std::int64_t rightOptionKeyCode = 61;
    static constexpr std::int64_t rightCommandKeyCode = 54;
    static constexpr std::int64_t fnKeyCode = 63;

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

    bool operator==(const DictationHotkey&) const = default;
};

} // namespace velnor
