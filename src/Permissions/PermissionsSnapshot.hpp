#pragma once

#include <array>
#include <string_view>

namespace velnor {

// The privacy permissions the application asks for.
enum class PermissionKind { microphone, systemAudio, accessibility, automation, notifications };

inline constexpr std::array<PermissionKind, 5> allPermissionKinds{
    PermissionKind::microphone, PermissionKind::systemAudio, PermissionKind::accessibility,
    PermissionKind::automation, PermissionKind::notifications};

// "microphone", "systemAudio", "accessibility", "automation", "notifications".
std::string_view toString(PermissionKind kind);

enum class PermissionStatus { notChecked, granted, denied };

// One reading of every permission.
struct PermissionsSnapshot {
    PermissionStatus microphone = PermissionStatus::notChecked;
    PermissionStatus systemAudio = PermissionStatus::notChecked;
    PermissionStatus accessibility = PermissionStatus::notChecked;
    PermissionStatus automation = PermissionStatus::notChecked;
    PermissionStatus notifications = PermissionStatus::notChecked;

    PermissionStatus status(PermissionKind kind) const;
    void setStatus(PermissionKind kind, PermissionStatus status);
    // Every permission with the same status.
    static PermissionsSnapshot all(PermissionStatus status);

    friend bool operator==(const PermissionsSnapshot&, const PermissionsSnapshot&) = default;
};

} // namespace velnor
