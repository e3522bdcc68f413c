#pragma once

#include "Platform/NotificationCentering.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace velnor {

class Clock;
class SystemBusLoop;

// The desktop's notification centre on Linux: the freedesktop notification service
// (org.freedesktop.Notifications) on the session bus.
//   - add sends Notify: the title as summary, the body (escaped where the service reads markup), the
//     category's actions as keys and labels after the "default" action (a click on the banner), the
//     urgency from the interruption level (critical is 2), and the service's id of a banner with the
//     same identifier as replaces_id. A request with a trigger waits on this centre until it is due.
//   - removeDeliveredNotifications sends CloseNotification for the banners still shown.
//   - ActionInvoked and a NotificationClosed the user caused reach the delegate as its answers (the
//     action's key, the default action, dismissal); every closed banner leaves the delivered list.
//   - Authorization is granted exactly while the service answers GetServerInformation.
// Calls go to the service's name, so a service that starts later (or restarts) serves the next call;
// the banners of a service that went away are no longer listed. Bus calls run on the connection's own
// thread with a bounded wait, never on the caller's; completions and delegate calls run on this
// centre's queue. A call the service refuses, answers late or never answers completes with an error.
class FreedesktopNotificationCenter final : public NotificationCentering {
public:
    // How this centre names itself to the service.
    static constexpr const char* appName = "Velnor";

    // `clock` outlives the object. `busAddress`: none for the session bus, otherwise a D-Bus address
    // (tests). Connects at once; a missing bus leaves every call failing.
    explicit FreedesktopNotificationCenter(Clock& clock,
                                           std::optional<std::string> busAddress = std::nullopt);
    ~FreedesktopNotificationCenter() override;
    FreedesktopNotificationCenter(const FreedesktopNotificationCenter&) = delete;
    FreedesktopNotificationCenter& operator=(const FreedesktopNotificationCenter&) = delete;

    // Whether the session bus answered when the centre was built, and the service's name and version
    // when it answered then (a service may still come later).
    bool isConnected() const { return connected_; }
    const std::optional<std::string>& serverAtLaunch() const { return serverAtLaunch_; }

    void add(NotificationRequest request, AddCompletion completion) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void removePendingNotificationRequests(const std::vector<std::string>& identifiers) override;
    void getDeliveredIdentifiers(IdentifiersCompletion completion) override;
    void getPendingIdentifiers(IdentifiersCompletion completion) override;
    void setNotificationCategories(std::vector<NotificationCategory> categories) override;
    void setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) override;
    void requestAuthorization(AuthorizationOptions options, AuthorizationCompletion completion) override;
    void getAuthorizationStatus(StatusCompletion completion) override;

private:
    struct Callbacks;
    friend struct Callbacks;

    struct Shown {
        std::uint32_t id = 0;
        std::string owner; // the service's unique name on the bus
        DeliveredNotification notification;
    };
    struct Pending {
        std::uint64_t ticket = 0;
        NotificationRequest request;
    };

    // On the bus thread from here on.
    std::optional<Error> notify(const NotificationRequest& request);
    std::optional<std::string> serverInformation(std::optional<Error>* failure);
    bool serviceReadsMarkup();
    // The user answered the banner `id` of the service `sender`.
    void answer(const std::string& sender, std::uint32_t id, std::string actionIdentifier);

    // Hands work to the bus thread.
    void post(std::function<void()> work);
    void schedule(const Pending& pending);
    void deliver(std::function<void()> work);
    std::shared_ptr<NotificationCenterDelegate> currentDelegate() const;

    Clock& clock_;
    SystemLog log_{"com.velnor.app", "Notifications"};
    bool connected_ = false;
    std::optional<std::string> serverAtLaunch_;

    mutable std::mutex mutex_; // the categories, the delegate, the pending requests
    std::vector<NotificationCategory> categories_;
    std::weak_ptr<NotificationCenterDelegate> delegate_;
    std::vector<Pending> pending_;
    std::uint64_t nextTicket_ = 1;

    // The bus thread's own.
    std::vector<Shown> shown_;
    std::optional<bool> markupFor_; // whether the current service reads markup, once asked

    std::mutex loopMutex_; // held while work reaches the loop, and while the loop goes
    // Completions, delegate calls and due requests; declared before the loop, whose last work posts
    // here.
    SerialQueue callbacks_{"com.velnor.usernotifications.freedesktop"};
    std::unique_ptr<SystemBusLoop> loop_;
    sd_bus* bus_ = nullptr; // the loop's, null without a session bus
};

} // namespace velnor
