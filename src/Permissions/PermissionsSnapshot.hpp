#pragma once

#include "Permissions/PermissionKind.hpp"

#include <string>
#include <vector>

namespace velnor {

// The automation permission of one running browser.
struct BrowserPermission {
    std::string bundleID;
    // Its name in the browser catalogue.
    std::string name;
    PermissionStatus status = PermissionStatus::notChecked;

    friend bool operator==(const BrowserPermission&, const BrowserPermission&) = default;
};

// One complete reading. The system only says whether the process is trusted for Accessibility; its
// three-valued status comes from the model with the history. Automation is derived from `browsers`.
struct PermissionsSnapshot {
    PermissionStatus microphone = PermissionStatus::notChecked;
    PermissionStatus systemAudio = PermissionStatus::notChecked;
    bool accessibilityTrusted = false;
    // In catalogue order, running browsers only; the order counts in equality.
    std::vector<BrowserPermission> browsers;
    PermissionStatus notifications = PermissionStatus::notChecked;

    friend bool operator==(const PermissionsSnapshot&, const PermissionsSnapshot&) = default;
};

} // namespace velnor
