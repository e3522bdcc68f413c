/*
 * Drives the login item through a LoginItemService and publishes its status and the text of the
 * last failed switch. Both the one-time default and the user's switch act on the service first and
 * then call refresh(), so the published status is what the service reports, not what was asked
 * for. Exceptions from registering and unregistering stop here: a failed default goes only to the
 * logs, a failed switch also to errorText_.
 */
#include "Services/Settings/LaunchAtLogin.hpp"

#include "Services/Log/VelLog.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Error.hpp"
#include "Support/SharedInstance.hpp"

namespace velnor {

namespace {

// The service's answers that mean the item already was as asked.
bool isNoChange(const Error& error) {
    // The codes count only within the login-item domain; the same numbers from another domain are
    // real failures.
    return error.domain() == loginItemErrorDomain && (error.code() == 1 || error.code() == 3);
}

std::string localizedDescription(const std::exception_ptr& error) {
    return userDescription(error, "неизвестная ошибка");
}

} // namespace

// A null service is replaced by the inert one, so the other methods can dereference service_
// without a check. Members are initialised in declaration order, so service_ must stay declared
// before status_, which is read from it.
LaunchAtLogin::LaunchAtLogin(std::shared_ptr<LoginItemService> service)
    : service_(service ? std::move(service) : std::make_shared<InertLoginItemService>())
    , status_(service_->status()) {}

LaunchAtLogin& LaunchAtLogin::shared() {
    return SharedInstance<LaunchAtLogin>::get();
}

bool LaunchAtLogin::isOn() const {
    // An item awaiting approval counts as on; needsApproval() tells the two states apart.
    const Status status = status_.get();
    return status == Status::enabled || status == Status::requiresApproval;
}

void LaunchAtLogin::applyDefaultIfNeeded(SettingsManager& settings, bool allowed) {
    // When not allowed, the applied flag stays unset, so a later launch that is allowed can still
    // apply the default.
    if (settings.launchAtLoginDefaultApplied() || !allowed) {
        refresh();
        return;
    }
    // Tried at most once per user, whatever comes of it.
    settings.setLaunchAtLoginDefaultApplied(true);
    // Asks the service rather than status_, which holds only the answer of the last refresh.
    const Status current = service_->status();
    if (current == Status::enabled || current == Status::requiresApproval) {
        logger_.info("login item: already %{public}s — default not needed", std::string(toString(current)));
        refresh();
        return;
    }
    try {
        service_->registerItem();
        logger_.log("login item: registered by default");
        VelLog::info(VelLog::Category::system, "loginItemDefault",
                     {{"status", std::string(toString(service_->status()))}});
    } catch (...) {
        const auto error = std::current_exception();
        logger_.error("login item: default registration failed: %{public}s", localizedDescription(error));
        VelLog::warn(VelLog::Category::system, "loginItemDefaultFailed",
                     {{"error", VelLog::describe(error)}});
    }
    refresh();
}

void LaunchAtLogin::setEnabled(bool on) {
    // Cleared before the attempt, so a success or a no-change answer leaves no earlier failure
    // showing.
    errorText_.set(std::nullopt);
    try {
        if (on)
            service_->registerItem();
        else
            service_->unregisterItem();
    } catch (...) {
        const auto error = std::current_exception();
        bool noChange = false;
        try {
            // An exception_ptr cannot be inspected directly, so it is rethrown to reach the domain
            // and code. Anything that is not an Error leaves noChange false and is reported.
            std::rethrow_exception(error);
        } catch (const Error& e) {
            noChange = isNoChange(e);
        } catch (...) {
        }
        if (!noChange) {
            const std::string description = localizedDescription(error);
            logger_.error("login item: %{public}s failed: %{public}s", on ? "register" : "unregister",
                          description);
            VelLog::warn(VelLog::Category::system, "loginItemFailed",
                         {{"enable", on ? "true" : "false"}, {"error", VelLog::describe(error)}});
            errorText_.set(
                std::string(on ? "Не удалось включить автозапуск: " : "Не удалось выключить автозапуск: ") +
                description);
        }
    }
    refresh();
}

void LaunchAtLogin::refresh() {
    status_.set(service_->status());
}

void LaunchAtLogin::openSystemSettings() {
    service_->openSystemSettings();
}

} // namespace velnor
