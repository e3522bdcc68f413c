/*
 * Maps permission kinds to fixed identifiers, and to the snapshot members that access by kind goes
 * through.
 */
#include "Permissions/PermissionsSnapshot.hpp"

namespace velnor {

// The model uses these strings as busy ids and the view looks them up again. "systemAudio" is also
// written out as a literal in the model's actions and in the view's badge, so changing it here
// alone would break the busy state of that row.
std::string_view toString(PermissionKind kind) {
    switch (kind) {
    case PermissionKind::microphone:
        return "microphone";
    case PermissionKind::systemAudio:
        return "systemAudio";
    case PermissionKind::accessibility:
        return "accessibility";
    case PermissionKind::automation:
        return "automation";
    case PermissionKind::notifications:
        return "notifications";
    }
    // Reached only by a value that the switch does not list.
    return "microphone";
}

namespace {

template <class Snapshot> auto& field(Snapshot& snapshot, PermissionKind kind) {
    switch (kind) {
    case PermissionKind::microphone:
        return snapshot.microphone;
    case PermissionKind::systemAudio:
        return snapshot.systemAudio;
    case PermissionKind::accessibility:
        return snapshot.accessibility;
    case PermissionKind::automation:
        return snapshot.automation;
    case PermissionKind::notifications:
        break;
    }
    return snapshot.notifications;
}

} // namespace

PermissionStatus PermissionsSnapshot::status(PermissionKind kind) const {
    return field(*this, kind);
}

void PermissionsSnapshot::setStatus(PermissionKind kind, PermissionStatus status) {
    field(*this, kind) = status;
}

PermissionsSnapshot PermissionsSnapshot::all(PermissionStatus status) {
    return {status, status, status, status, status};
}

} // namespace velnor
