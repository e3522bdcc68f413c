/*
 * Remembers two yes-or-no facts for each permission in the user defaults. The public methods
 * choose a key prefix and pass through flag() and mark(), which share one way of building the key.
 */
#include "Permissions/PermissionHistory.hpp"

namespace velnor {

namespace {

// For the microphone, "permissions.everGranted." becomes "permissions.everGranted.microphone";
// renaming a raw value would lose the flags already stored.
std::string keyFor(std::string_view prefix, PermissionKind kind) {
    return std::string(prefix) + std::string(toString(kind));
}

} // namespace

bool PermissionHistory::flag(std::string_view prefix, PermissionKind kind) const {
    const auto value = defaults_.object(keyFor(prefix, kind));
    const bool* stored = value ? value->getIf<bool>() : nullptr;
    return stored && *stored;
}

void PermissionHistory::mark(std::string_view prefix, PermissionKind kind) {
    // Marking again after every reading costs no further write; a stored false or a value of
    // another type is replaced by true.
    if (!flag(prefix, kind))
        defaults_.set(keyFor(prefix, kind), true);
}

bool PermissionHistory::wasGranted(PermissionKind kind) const {
    return flag(everGrantedPrefix, kind);
}

void PermissionHistory::markGranted(PermissionKind kind) {
    mark(everGrantedPrefix, kind);
}

bool PermissionHistory::wasRequested(PermissionKind kind) const {
    return flag(requestedPrefix, kind);
}

void PermissionHistory::markRequested(PermissionKind kind) {
    mark(requestedPrefix, kind);
}

void PermissionHistory::forget(PermissionKind kind) {
    defaults_.remove(keyFor(everGrantedPrefix, kind));
    defaults_.remove(keyFor(requestedPrefix, kind));
}

} // namespace velnor
