#include "Services/Settings/LaunchAtLogin.hpp"

#include "Services/Settings/SettingsManager.hpp"

namespace velnor {

void LaunchAtLogin::applyDefaultIfNeeded(SettingsManager& settings, bool allowed) {
    if (!settings.launchAtLoginDefaultApplied() && allowed && service_.registerApplication &&
        service_.registerApplication())
        settings.setLaunchAtLoginDefaultApplied(true);
    refreshStatus();
}

void LaunchAtLogin::refreshStatus() {
    enabled_ = service_.isRegistered && service_.isRegistered();
}

} // namespace velnor
