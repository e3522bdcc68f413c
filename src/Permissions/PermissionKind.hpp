#pragma once

// The vocabulary of the permissions screens: the five permissions, how much each is needed, the
// status read from the system, and the one action a row offers.

#include "Permissions/SystemSettingsOpener.hpp"
#include "Permissions/TCCResetter.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace velnor {

// In the order of every list built from them.
enum class PermissionKind { microphone, systemAudio, accessibility, automation, notifications };

inline constexpr std::array<PermissionKind, 5> allPermissionKinds{
    PermissionKind::microphone, PermissionKind::systemAudio, PermissionKind::accessibility,
    PermissionKind::automation, PermissionKind::notifications};

// The raw value: "microphone", "systemAudio", "accessibility", "automation", "notifications".
std::string_view toString(PermissionKind kind);
// Exactly the five raw values; none for any other text.
std::optional<PermissionKind> permissionKindFromString(std::string_view text);

std::string_view title(PermissionKind kind);
std::string_view explanation(PermissionKind kind);
SystemSettingsPane pane(PermissionKind kind);
// What tccutil resets for it; empty: the application cannot reset it.
std::vector<TCCService> tccServices(PermissionKind kind);

enum class PermissionRequirement { required, recommended, optional };
PermissionRequirement requirement(PermissionKind kind, bool dictationEnabled);
// The text beside a permission: "обязательно" (for Accessibility "обязательно: диктовка включена"),
// "рекомендуется", "по желанию".
std::string_view label(PermissionRequirement requirement, PermissionKind kind);

enum class PermissionStatus { notChecked, granted, denied };
std::string_view toString(PermissionStatus status);

enum class PermissionAction { request, check, openSettings };
// "Разрешить", "Проверить", "Открыть настройки".
std::string_view title(PermissionAction action);

// Why system audio is still not checked: the probe ran out of time (macOS shows its prompt), or it
// could not check.
enum class SystemAudioNote { waitingForAnswer, couldNotCheck };

} // namespace velnor
