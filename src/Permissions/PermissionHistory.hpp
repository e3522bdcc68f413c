#pragma once

#include "Permissions/PermissionKind.hpp"
#include "Support/UserDefaults.hpp"

#include <string>
#include <string_view>

namespace velnor {

// Which permissions were ever seen granted and which the application asked for, as flags in the user
// defaults that outlive updates. A flag is written only the first time; a value of another type reads
// as absent.
class PermissionHistory {
public:
    static constexpr std::string_view everGrantedPrefix = "permissions.everGranted.";
    static constexpr std::string_view requestedPrefix = "permissions.requested.";

    explicit PermissionHistory(UserDefaults defaults)
        : defaults_(std::move(defaults)) {}

    bool wasGranted(PermissionKind kind) const;
    void markGranted(PermissionKind kind);
    bool wasRequested(PermissionKind kind) const;
    void markRequested(PermissionKind kind);
    // Clears both flags.
    void forget(PermissionKind kind);

private:
    bool flag(std::string_view prefix, PermissionKind kind) const;
    void mark(std::string_view prefix, PermissionKind kind);

    UserDefaults defaults_;
};

} // namespace velnor
