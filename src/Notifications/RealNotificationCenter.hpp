#pragma once

#include "Platform/NotificationCentering.hpp"

namespace velnor {

// The application's notification centre: forwards every operation to the desktop's centre (the
// platform's, or its simulation), whose threads run the completions. Removing with an empty list
// reaches nobody.
class RealNotificationCenter final : public NotificationCentering {
public:
    // `system` must outlive this object.
    explicit RealNotificationCenter(NotificationCentering& system)
        : system_(system) {}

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
    NotificationCentering& system_;
};

} // namespace velnor
