#pragma once

// The system's login items (the platform's SMAppService for the main application): whether the
// application starts when the user logs in, and the switch for it.

#include <optional>
#include <string_view>

namespace velnor {

// The state of the application's login item.
enum class LoginItemStatus {
    // Registered: it starts at login.
    enabled,
    // Registered, but the user still has to allow it in the system's settings.
    requiresApproval,
    off,
    // The service cannot tell, or cannot find the application.
    unavailable,
};

// "enabled", "requiresApproval", "off", "unavailable".
std::string_view toString(LoginItemStatus status);

// The errors of the platform's login-item service keep its domain; codes 1 and 3 report that nothing
// had to change.
inline constexpr std::string_view loginItemErrorDomain = "SMAppServiceErrorDomain";

class LoginItemService {
public:
    virtual ~LoginItemService() = default;

    virtual LoginItemStatus status() const = 0;
    // Both throw a velnor::Error when the system refuses.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
    // Shows where the user manages login items.
    virtual void openSystemSettings() = 0;
};

} // namespace velnor
