/*
 * Forwards the pairing flow's reads and writes to the application's settings store and holds no
 * state of its own. Plain values go through the store's properties, with get to read and set to
 * change, while the public configuration, the bot link, the install id and the device token use
 * the store's own methods.
 */
#include "Onboarding/PairingSettings.hpp"

#include "Services/Server/PairingPayloads.hpp"
#include "Services/Settings/SettingsManager.hpp"

#include <utility>

namespace velnor {

std::string SettingsManagerPairingSettings::userName() const {
    return settings_.userName().get();
}

void SettingsManagerPairingSettings::setUserName(std::string name) {
    settings_.userName().set(std::move(name));
}

bool SettingsManagerPairingSettings::isPaired() const {
    return settings_.isPaired().get();
}

PairingMethod SettingsManagerPairingSettings::pairingMethod() const {
    return settings_.pairingMethod().get();
}

std::optional<std::string> SettingsManagerPairingSettings::serverMaxBotLink() const {
    return settings_.serverMaxBotLink();
}

void SettingsManagerPairingSettings::rememberPublicConfig(const PublicConfigResponse& config,
                                                          std::string_view server) {
    settings_.rememberPublicConfig(config, server);
}

std::string SettingsManagerPairingSettings::installId() {
    return settings_.installId();
}

std::string SettingsManagerPairingSettings::serverURL() const {
    return settings_.serverURL().get();
}

// Hands back the store's task without awaiting it, so its completion or error goes straight to
// whoever awaits the result.
Task<void> SettingsManagerPairingSettings::storeDeviceToken(std::string token) {
    return settings_.storeDeviceToken(std::move(token));
}

void SettingsManagerPairingSettings::setSetupCompleted(bool completed) {
    settings_.setupCompleted().set(completed);
}

} // namespace velnor
