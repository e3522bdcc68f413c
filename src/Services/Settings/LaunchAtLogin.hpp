#pragma once

#include <functional>

namespace velnor {

class SettingsManager;

// Starting the application at login. The first launch of an installation registers it as a login
// item when the build allows that; later launches only read back whether it is registered. Main queue
// only.
class LaunchAtLogin {
public:
    // The desktop's login-item service: registers the application, answering whether it now is; and
    // whether it is registered. Either may be left out where the desktop has no such service.
    struct Service {
        std::function<bool()> registerApplication;
        std::function<bool()> isRegistered;
    };

    static constexpr bool defaultAppliesToThisBuild = true;

    explicit LaunchAtLogin(Service service = {})
        : service_(std::move(service)) {}

    // Once per installation; the default counts as applied only when the registration succeeded, so a
    // desktop that gains the service later still gets it.
    void applyDefaultIfNeeded(SettingsManager& settings, bool allowed);
    bool isEnabled() const { return enabled_; }

private:
    void refreshStatus();

    Service service_;
    bool enabled_ = false;
};

} // namespace velnor
