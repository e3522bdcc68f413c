#pragma once

#include "Platform/NotificationCentering.hpp"
#include "Support/Clock.hpp"
#include "Support/SerialQueue.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor::sim {

// The desktop's notification centre as the application sees it on this platform. Every operation runs
// in call order on the centre's own thread, and completions and delegate calls arrive there, never on
// the caller's thread. Requests without a trigger are delivered, the others stay pending; a request
// replaces the one with its identifier. Authorization answers as scripted (granted unless told
// otherwise); while it is denied every request is refused, as the platform does. A test (or the demo)
// can refuse requests with an error of its choice and answer a delivered banner as the user would.
class SimulatedNotificationCenter final : public NotificationCentering {
public:
    struct Options {
        AuthorizationStatus initialStatus = AuthorizationStatus::notDetermined;
        // The user's answer to the first authorization request.
        bool grantsAuthorization = true;
    };

    enum class ClickResult {
        noSuchNotification, // nothing delivered under that identifier
        noDelegate,         // nobody to tell; the banner is gone all the same
        completed,          // the delegate ran and called its completion
        completionDropped,  // the delegate let go of its completion without calling it
    };

    explicit SimulatedNotificationCenter(Clock& clock);
    SimulatedNotificationCenter(Clock& clock, Options options);
    ~SimulatedNotificationCenter() override;

    void add(NotificationRequest request, AddCompletion completion) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void removePendingNotificationRequests(const std::vector<std::string>& identifiers) override;
    void getDeliveredIdentifiers(IdentifiersCompletion completion) override;
    void getPendingIdentifiers(IdentifiersCompletion completion) override;
    void setNotificationCategories(std::vector<NotificationCategory> categories) override;
    void setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) override;
    void requestAuthorization(AuthorizationOptions options, AuthorizationCompletion completion) override;
    void getAuthorizationStatus(StatusCompletion completion) override;

    // The scripting below takes effect in call order with the operations above.

    // While set, every request is refused with this error.
    void setAddError(std::optional<Error> error);
    // The user's answer to the next authorization request that asks them (status not determined).
    void scriptAuthorizationAnswer(bool grant, std::optional<Error> error = std::nullopt);
    // The user changed the setting in the system's settings.
    void setAuthorizationStatus(AuthorizationStatus status);

    // The user answers the delivered banner with `actionIdentifier`: the banner leaves the centre and
    // the delegate's didReceive runs on the centre's thread. The future tells whether the delegate
    // called its completion.
    std::future<ClickResult>
    click(std::string identifier,
          std::string actionIdentifier = std::string(NotificationResponse::defaultActionIdentifier));

    // Waits until the work handed to the centre before the call has run (completions included).
    bool waitUntilIdle(Duration timeout = std::chrono::seconds(10));

    // What the centre holds now, oldest first.
    std::vector<DeliveredNotification> delivered() const;
    std::vector<NotificationRequest> pending() const;
    std::vector<NotificationCategory> categories() const;
    AuthorizationStatus authorizationStatus() const;
    // Every request handed to add, refused ones included, in call order.
    std::vector<NotificationRequest> addLog() const;

private:
    // Moves `work` onto the centre's thread.
    void run(Work work);
    std::shared_ptr<NotificationCenterDelegate> currentDelegate() const;

    Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<DeliveredNotification> delivered_;
    std::vector<NotificationRequest> pending_;
    std::vector<NotificationCategory> categories_;
    std::vector<NotificationRequest> addLog_;
    std::weak_ptr<NotificationCenterDelegate> delegate_;
    AuthorizationStatus status_;
    bool grants_;
    std::optional<Error> authorizationError_;
    std::optional<Error> addError_;
    // Last: its remaining work still reads the fields above while it shuts down.
    SerialQueue queue_{"com.velnor.sim.usernotifications"};
};

} // namespace velnor::sim
