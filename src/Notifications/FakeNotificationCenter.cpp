/*
 * Imitates the system's notification centre with plain maps and logs that a test can read and set.
 * A request goes through add into the pending or delivered map, the remove operations take it out,
 * and the queries report what is left. No method moves a request from pending to delivered, so a
 * test that needs this changes the maps itself.
 */
#include "Notifications/FakeNotificationCenter.hpp"

namespace velnor {

void FakeNotificationCenter::add(NotificationRequest request, AddCompletion completion) {
    // Logged as a copy before the error check, so a refused request still shows here while neither
    // map changes.
    addLog.push_back(request);
    if (addError) {
        if (completion)
            completion(addError);
        return;
    }
    // A request with a trigger waits in pending; one without counts as delivered at once. A
    // repeated identifier replaces the entry in that map only, so the same one can sit in both.
    auto& store = request.trigger ? pending : delivered;
    // Copied out because the request is moved into the map next and must keep its own identifier.
    auto identifier = request.identifier;
    store.insert_or_assign(std::move(identifier), std::move(request));
    if (completion)
        completion(std::nullopt);
}

void FakeNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    removeLog.insert(removeLog.end(), identifiers.begin(), identifiers.end());
    for (const auto& identifier : identifiers)
        delivered.erase(identifier);
}

void FakeNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
    removeLog.insert(removeLog.end(), identifiers.begin(), identifiers.end());
    for (const auto& identifier : identifiers)
        pending.erase(identifier);
}

namespace {
std::vector<std::string> keys(const std::map<std::string, NotificationRequest>& requests) {
    std::vector<std::string> result;
    // Identifiers come out in the map's sorted order, not in the order of adding.
    for (const auto& [identifier, request] : requests)
        result.push_back(identifier);
    return result;
}
} // namespace

void FakeNotificationCenter::getDeliveredIdentifiers(IdentifiersCompletion completion) {
    if (completion)
        completion(keys(delivered));
}

void FakeNotificationCenter::getPendingIdentifiers(IdentifiersCompletion completion) {
    if (completion)
        completion(keys(pending));
}

void FakeNotificationCenter::setNotificationCategories(std::vector<NotificationCategory> newCategories) {
    categories = std::move(newCategories);
}

void FakeNotificationCenter::setDelegate(std::weak_ptr<NotificationCenterDelegate> newDelegate) {
    delegate = std::move(newDelegate);
}

void FakeNotificationCenter::requestAuthorization(AuthorizationOptions, AuthorizationCompletion completion) {
    // Asking does not change the stored status: any status but authorized is reported as not
    // granted, without an error.
    if (completion)
        completion(authorizationStatus == AuthorizationStatus::authorized, std::nullopt);
}

void FakeNotificationCenter::getAuthorizationStatus(StatusCompletion completion) {
    if (completion)
        completion(authorizationStatus);
}

} // namespace velnor
