/*
 * Hands each call on to the wrapped centre, moving requests, categories and completions along, and
 * holds no state except the reference to that centre. Completions are passed on unwrapped, so
 * nothing here moves them to another queue. Only the two removals decide anything before
 * forwarding.
 */
#include "Notifications/RealNotificationCenter.hpp"

namespace velnor {

void RealNotificationCenter::add(NotificationRequest request, AddCompletion completion) {
    system_.add(std::move(request), std::move(completion));
}

// An empty list makes no call, so the result does not depend on how the wrapped centre treats one.
void RealNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    if (!identifiers.empty())
        system_.removeDeliveredNotifications(identifiers);
}

void RealNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
    if (!identifiers.empty())
        system_.removePendingNotificationRequests(identifiers);
}

void RealNotificationCenter::getDeliveredIdentifiers(IdentifiersCompletion completion) {
    system_.getDeliveredIdentifiers(std::move(completion));
}

void RealNotificationCenter::getPendingIdentifiers(IdentifiersCompletion completion) {
    system_.getPendingIdentifiers(std::move(completion));
}

void RealNotificationCenter::setNotificationCategories(std::vector<NotificationCategory> categories) {
    system_.setNotificationCategories(std::move(categories));
}

// Only a weak reference is passed, so the delegate's owner must keep it alive.
void RealNotificationCenter::setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) {
    system_.setDelegate(std::move(delegate));
}

void RealNotificationCenter::requestAuthorization(AuthorizationOptions options,
                                                  AuthorizationCompletion completion) {
    system_.requestAuthorization(options, std::move(completion));
}

void RealNotificationCenter::getAuthorizationStatus(StatusCompletion completion) {
    system_.getAuthorizationStatus(std::move(completion));
}

} // namespace velnor
