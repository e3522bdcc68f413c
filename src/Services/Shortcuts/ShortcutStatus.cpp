/*
 * Turns a shortcut's state and a check's ending into text: Russian advice for the settings window,
 * and short English names that match the enumerators.
 */
#include "Services/Shortcuts/ShortcutStatus.hpp"

namespace velnor {

// A failure shows its number as it stands, so handlerNotInstalled appears as "код -2".
std::optional<std::string> ShortcutStatus::text() const {
    switch (kind) {
    case Kind::failed:
        return "Не удалось включить сочетание (код " + std::to_string(code) + "). Выберите другое.";
    case Kind::takenByOtherApp:
        return "Сочетание занято другой программой — Velnor его не получит. Выберите другое.";
    case Kind::active:
    case Kind::suspended:
        return std::nullopt;
    }
    // Reached only when kind holds a value outside the enumerators; without a default, compilers
    // can warn when a new enumerator is not handled.
    return std::nullopt;
}

std::string ShortcutStatus::description() const {
    switch (kind) {
    case Kind::failed:
        return "failed(" + std::to_string(code) + ")";
    case Kind::active:
        return "active";
    case Kind::takenByOtherApp:
        return "takenByOtherApp";
    case Kind::suspended:
        return "suspended";
    }
    return "active";
}

std::string_view toString(ShortcutCheckEnd end) {
    switch (end) {
    case ShortcutCheckEnd::user:
        return "user";
    case ShortcutCheckEnd::timeout:
        return "timeout";
    case ShortcutCheckEnd::interrupted:
        return "interrupted";
    case ShortcutCheckEnd::meetingStarted:
        return "meetingStarted";
    }
    return "user";
}

} // namespace velnor
