#pragma once

#include "Platform/LoginItemService.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velnor {

class SettingsManager;

// The login-item service of a test host and of the demo: starts off, registering enables, removing
// switches off; nothing fails and no real login item is touched.
class InertLoginItemService final : public LoginItemService {
public:
    LoginItemStatus status() const override { return status_; }
    void registerItem() override { status_ = LoginItemStatus::enabled; }
    void unregisterItem() override { status_ = LoginItemStatus::off; }
    void openSystemSettings() override {}

private:
    LoginItemStatus status_ = LoginItemStatus::off;
};

// Whether the application starts at login: the state of its login item, the user's switch with the
// failure it last met, and the default applied once per user at the first launch that allows it. The
// composition root installs the process's instance (shared()). Main queue only; the service's calls
// are quick and synchronous.
class LaunchAtLogin {
public:
    using Status = LoginItemStatus;

    static constexpr bool defaultAppliesToThisBuild = true;

    // The service in use; none: an inert one.
    explicit LaunchAtLogin(std::shared_ptr<LoginItemService> service = {});

    static LaunchAtLogin& shared();

    Published<Status>& status() { return status_; }
    Published<std::optional<std::string>>& errorText() { return errorText_; }
    bool isOn() const;
    bool needsApproval() const { return status_.get() == Status::requiresApproval; }

    // At most once per user, whatever its outcome: registers the login item unless it already is one.
    // A failure is only logged. Always ends with refresh().
    void applyDefaultIfNeeded(SettingsManager& settings, bool allowed);
    // The user's switch. A failure other than the service's no-change answers shows in errorText();
    // the status is read back in every case.
    void setEnabled(bool on);
    void refresh();
    void openSystemSettings();

    LoginItemService& service() { return *service_; }

private:
    std::shared_ptr<LoginItemService> service_;
    SystemLog logger_{"com.velnor.app", "LaunchAtLogin"};
    Published<Status> status_;
    Published<std::optional<std::string>> errorText_;
};

} // namespace velnor
