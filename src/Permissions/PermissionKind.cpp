/*
 * Answers questions about a permission from one constant table that holds its raw name, texts,
 * settings pane, resettable service and how much it is needed. Lookups by kind index the table
 * directly, while parsing a raw name searches it. The functions built on a switch handle the last
 * enumerator after the switch, so every path returns a value.
 */
#include "Permissions/PermissionKind.hpp"

namespace velnor {

namespace {

// An empty service means there is nothing to reset. The two requirement columns hold the need with
// dictation on and off.
struct KindRow {
    PermissionKind kind;
    std::string_view raw;
    std::string_view title;
    std::string_view explanation;
    SystemSettingsPane pane;
    std::optional<TCCService> service;
    PermissionRequirement withDictation;
    PermissionRequirement withoutDictation;
};

// Rows must stand in the order of the PermissionKind enumerators, because row() uses the
// enumerator's value as the index: accessibility has the value 2 and so must be the third row. A
// new kind needs its row at the matching position.
constexpr KindRow kindRows[] = {
    {PermissionKind::microphone, "microphone", "Микрофон", "Запись вашего голоса — встреч и диктовки.",
     SystemSettingsPane::microphone, TCCService::microphone, PermissionRequirement::required,
     PermissionRequirement::required},
    {PermissionKind::systemAudio, "systemAudio", "Запись системного звука",
     "Запись голоса собеседников. Без неё записи встреч будут неполными.", SystemSettingsPane::systemAudio,
     TCCService::audioCapture, PermissionRequirement::required, PermissionRequirement::required},
    {PermissionKind::accessibility, "accessibility", "Универсальный доступ",
     "Нужен для диктовки и для автоопределения звонков.", SystemSettingsPane::accessibility,
     TCCService::accessibility, PermissionRequirement::required, PermissionRequirement::optional},
    {PermissionKind::automation, "automation", "Автоматизация браузеров",
     "Автоопределение звонков во вкладках браузера. Запрос — только по кнопке, для каждого браузера "
     "отдельно.",
     SystemSettingsPane::automation, TCCService::appleEvents, PermissionRequirement::optional,
     PermissionRequirement::optional},
    {PermissionKind::notifications, "notifications", "Уведомления",
     "Баннер «Обнаружен звонок — записать?» и сообщения о записи. Без уведомлений они не покажутся.",
     SystemSettingsPane::notifications, std::nullopt, PermissionRequirement::recommended,
     PermissionRequirement::recommended},
};

// The index is not checked, so the kind must be one of the declared enumerators.
const KindRow& row(PermissionKind kind) {
    return kindRows[static_cast<std::size_t>(kind)];
}

} // namespace

std::string_view toString(PermissionKind kind) {
    return row(kind).raw;
}

// The match is exact, including case: "microphone" is found, "Microphone" gives none.
std::optional<PermissionKind> permissionKindFromString(std::string_view text) {
    for (const KindRow& entry : kindRows)
        if (entry.raw == text)
            return entry.kind;
    return std::nullopt;
}

std::string_view title(PermissionKind kind) {
    return row(kind).title;
}

std::string_view explanation(PermissionKind kind) {
    return row(kind).explanation;
}

SystemSettingsPane pane(PermissionKind kind) {
    return row(kind).pane;
}

// Holds one service at most; notifications have none, and the empty list is what makes
// PermissionsModel::canReset refuse them.
std::vector<TCCService> tccServices(PermissionKind kind) {
    if (const auto service = row(kind).service)
        return {*service};
    return {};
}

// Only accessibility differs between the columns: required with dictation on, optional with it
// off.
PermissionRequirement requirement(PermissionKind kind, bool dictationEnabled) {
    return dictationEnabled ? row(kind).withDictation : row(kind).withoutDictation;
}

std::string_view label(PermissionRequirement requirement, PermissionKind kind) {
    switch (requirement) {
    case PermissionRequirement::required:
        // The longer text can name dictation as the reason because the table makes accessibility
        // required only while dictation is on.
        return kind == PermissionKind::accessibility ? "обязательно: диктовка включена" : "обязательно";
    case PermissionRequirement::recommended:
        return "рекомендуется";
    case PermissionRequirement::optional:
        break;
    }
    return "по желанию";
}

std::string_view toString(PermissionStatus status) {
    switch (status) {
    case PermissionStatus::notChecked:
        return "notChecked";
    case PermissionStatus::granted:
        return "granted";
    case PermissionStatus::denied:
        break;
    }
    return "denied";
}

std::string_view title(PermissionAction action) {
    switch (action) {
    case PermissionAction::request:
        return "Разрешить";
    case PermissionAction::check:
        return "Проверить";
    case PermissionAction::openSettings:
        break;
    }
    return "Открыть настройки";
}

} // namespace velnor
