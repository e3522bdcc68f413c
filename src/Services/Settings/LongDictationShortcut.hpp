#pragma once

#include "Services/Settings/AppShortcut.hpp"
#include "Support/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velnor {

struct DictationHotkey;

// The dictation key plus the key with this virtual key code. Declared outside LongDictationShortcut so
// that its default member initialiser is known where the variant there asks whether it can be built.
struct DictationKeyCombination {
    std::int64_t keyCode = AppShortcut::spaceKeyCode;
    bool operator==(const DictationKeyCombination&) const = default;
};

// The shortcut that starts and stops a long dictation: either the dictation key held together with a
// second key, or a global shortcut of its own. Stored as text: "dk:" and the second key's decimal code
// ("dk:49" for the dictation key plus Space), or the global shortcut's "cg:" text.
struct LongDictationShortcut {
    using WithDictationKey = DictationKeyCombination;

    // The key codes a recording can produce for the second key.
    static constexpr std::int64_t maxSecondKeyCode = 127;

    std::variant<WithDictationKey, AppShortcut> value;

    static LongDictationShortcut withDictationKey(std::int64_t keyCode) {
        return {WithDictationKey{keyCode}};
    }
    static LongDictationShortcut standalone(AppShortcut shortcut) { return {shortcut}; }
    // The dictation key plus Space.
    static LongDictationShortcut defaultShortcut() { return withDictationKey(AppShortcut::spaceKeyCode); }

    // The second key's code of a dictation-key combination; none for a standalone shortcut.
    std::optional<std::int64_t> dictationKeyCombination() const;
    // The global shortcut of the standalone form; none for a dictation-key combination.
    std::optional<AppShortcut> standaloneShortcut() const;

    // "dk:" followed by a decimal key code from 0 to 127 gives a dictation-key combination; otherwise
    // the global shortcut's text form gives the standalone form; anything else gives none.
    static std::optional<LongDictationShortcut> fromRawValue(std::string_view text);
    std::string rawValue() const;

    // The standalone shortcut's own display, or the dictation key's combination title.
    std::string display(const DictationHotkey& dictationKey) const;

    // Encoded as the single text rawValue(); text that does not read back throws a dataCorrupted
    // DecodingError "bad long-dictation shortcut <text>".
    Json toJson() const;
    static LongDictationShortcut fromJson(const Json& value);

    bool operator==(const LongDictationShortcut&) const = default;
};

} // namespace velnor

template <> struct std::hash<velnor::LongDictationShortcut> {
    std::size_t operator()(const velnor::LongDictationShortcut& shortcut) const noexcept;
};
