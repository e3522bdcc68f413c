#pragma once

#include "Permissions/PermissionKind.hpp"
#include "Platform/ViewNode.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velnor {

class PermissionsModel;
struct BrowserPermission;

// The permissions screen over the model, in the stand-alone window or as the setup wizard's step:
// the title and explanation, one card per permission with its badge, requirement, explanation, action
// button, browsers, hint and reset link, the model's notice, and the footer of its mode. Built anew
// from the model on each change; every button calls one of the model's actions.
namespace PermissionsView {

enum class Mode { window, wizard };

inline constexpr std::string_view title = "Разрешения";
inline constexpr std::string_view windowExplanation =
    "Без обязательных Velnor не сможет записывать встречи. Статус обновляется сам. Выдавать можно в "
    "Системных настройках, не закрывая это окно.";
inline constexpr std::string_view wizardExplanation =
    "Без обязательных Velnor не сможет записывать встречи. Статус обновляется сам.";
inline constexpr std::string_view restartTitle = "Перезапустить Velnor";
inline constexpr std::string_view doneTitle = "Готово";
inline constexpr std::string_view helpLine =
    "Включили разрешение, а статус не поменялся? Перезапустите Velnor — некоторые результаты macOS читает "
    "один раз за запуск. Во время записи кнопка недоступна.";
inline constexpr std::string_view skipTitle = "Пропустить";
inline constexpr std::string_view continueTitle = "Продолжить →";
inline constexpr std::string_view resetLinkTitle = "Сбросить и выдать заново";
inline constexpr std::string_view cancelTitle = "Отмена";
// The wizard footer's button.
inline constexpr std::string_view continueID = "permissions.continue";

// A row's status badge: its text, the symbol beside it (none for plain text) and its colour.
struct Badge {
    std::string text;
    std::optional<std::string> symbol;
    ViewNode::Tint tint = ViewNode::Tint::secondary;
    friend bool operator==(const Badge&, const Badge&) = default;
};
Badge badge(const PermissionsModel& model, PermissionKind kind);
// A browser's status: "не спрашивали", or a green or red symbol.
Badge browserBadge(const BrowserPermission& browser);

// The list's greatest height: the screen's visible height less 340, at least 280; 460 without a
// screen.
double maxListHeight(std::optional<double> visibleScreenHeight);

// The whole screen. `primary` is the window's close ("Готово") or the wizard's continue.
ViewNode body(PermissionsModel& model, Mode mode, std::function<void()> primary);
ViewNode row(PermissionsModel& model, PermissionKind kind);

} // namespace PermissionsView

} // namespace velnor
