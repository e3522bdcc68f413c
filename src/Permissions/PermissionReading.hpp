#pragma once

#include "Permissions/PermissionsSnapshot.hpp"
#include "Support/Task.hpp"

namespace velnor {

// Reads every privacy permission once. May block, so it runs where its implementation chooses and is
// awaited.
class PermissionReading {
public:
    virtual ~PermissionReading() = default;
    virtual Task<PermissionsSnapshot> read() = 0;
};

// This platform has no privacy gate in front of the microphone, the system sound, accessibility,
// scripting or banners: every permission reads as granted.
class UngatedPermissionReader final : public PermissionReading {
public:
    Task<PermissionsSnapshot> read() override {
        co_return PermissionsSnapshot::all(PermissionStatus::granted);
    }
};

} // namespace velnor
