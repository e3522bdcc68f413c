#pragma once

#include "Platform/NotificationCentering.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// The notification centre in memory, for tests: records what it was asked and answers every completion
// at once, on the caller's thread. Takes no lock; one thread at a time.
class FakeNotificationCenter final : public NotificationCentering {
public:
    void add(NotificationRequest request, AddCompletion completion) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void removePendingNotificationRequests(const std::vector<std::string>& identifiers) override;
    void getDeliveredIdentifiers(IdentifiersCompletion completion) override;
    void getPendingIdentifiers(IdentifiersCompletion completion) override;
    void setNotificationCategories(std::vector<NotificationCategory> categories) override;
    void setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) override;
    void requestAuthorization(AuthorizationOptions options, AuthorizationCompletion completion) override;
    void getAuthorizationStatus(StatusCompletion completion) override;

    std::map<std::string, NotificationRequest> delivered;
    std::map<std::string, NotificationRequest> pending;
    // Every request passed to add, in call order.
    std::vector<NotificationRequest> addLog;
    // Every identifier passed to either remove operation, in call order.
    std::vector<std::string> removeLog;
    AuthorizationStatus authorizationStatus = AuthorizationStatus::authorized;
    std::weak_ptr<NotificationCenterDelegate> delegate;
    std::vector<NotificationCategory> categories;
    // When set, every add fails with it.
    std::optional<Error> addError;
};

} // namespace velnor
