#pragma once

// What the pairing flow reads and changes in the settings store, as an interface so that the flow can
// be driven without the whole store.

#include "Services/Settings/PairingMethod.hpp"
#include "Support/Task.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

struct PublicConfigResponse;
class SettingsManager;

class PairingSettings {
public:
    virtual ~PairingSettings() = default;

    virtual std::string userName() const = 0;
    virtual void setUserName(std::string name) = 0;
    virtual bool isPaired() const = 0;
    // How the server in effect hands out codes.
    virtual PairingMethod pairingMethod() const = 0;
    // The bot link remembered for the server in effect.
    virtual std::optional<std::string> serverMaxBotLink() const = 0;
    virtual void rememberPublicConfig(const PublicConfigResponse& config, std::string_view server) = 0;
    virtual std::string installId() = 0;
    // The server address in effect, as text.
    virtual std::string serverURL() const = 0;
    // Saves the device token; throws the token store's error and then changes nothing.
    virtual Task<void> storeDeviceToken(std::string token) = 0;
    virtual void setSetupCompleted(bool completed) = 0;
};

// The application's settings store seen as PairingSettings. The store must outlive the adaptor.
class SettingsManagerPairingSettings final : public PairingSettings {
public:
    explicit SettingsManagerPairingSettings(SettingsManager& settings)
        : settings_(settings) {}

    std::string userName() const override;
    void setUserName(std::string name) override;
    bool isPaired() const override;
    PairingMethod pairingMethod() const override;
    std::optional<std::string> serverMaxBotLink() const override;
    void rememberPublicConfig(const PublicConfigResponse& config, std::string_view server) override;
    std::string installId() override;
    std::string serverURL() const override;
    Task<void> storeDeviceToken(std::string token) override;
    void setSetupCompleted(bool completed) override;

private:
    SettingsManager& settings_;
};

} // namespace velnor
