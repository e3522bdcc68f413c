#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// The state of one global shortcut, as the settings window shows it.
struct ShortcutStatus {
    enum class Kind {
        // Registration failed with `code`.
        failed,
        active,
        // Another application holds the same combination.
        takenByOtherApp,
        // Shortcuts are off while the settings window records a key.
        suspended,
    };

    // Codes of our own besides the system's.
    static constexpr std::int32_t noShortcutStored = -1;
    static constexpr std::int32_t handlerNotInstalled = -2;

    Kind kind = Kind::active;
    std::int32_t code = 0; // only for `failed`

    static ShortcutStatus failed(std::int32_t code) { return {Kind::failed, code}; }
    static ShortcutStatus active() { return {Kind::active, 0}; }
    static ShortcutStatus takenByOtherApp() { return {Kind::takenByOtherApp, 0}; }
    static ShortcutStatus suspended() { return {Kind::suspended, 0}; }

    // The text under the shortcut in the settings; none for active and suspended.
    std::optional<std::string> text() const;
    // The case name, for `failed` followed by the code in parentheses: "failed(-9870)".
    std::string description() const;

    bool operator==(const ShortcutStatus&) const = default;
};

// Why a shortcut check ended.
enum class ShortcutCheckEnd {
    // The settings window ended it.
    user,
    timeout,
    // Another check started, or shortcuts were suspended.
    interrupted,
    meetingStarted,
};

std::string_view toString(ShortcutCheckEnd end);

} // namespace velnor
