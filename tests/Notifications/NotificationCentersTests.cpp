/*
 * Checks the in-memory notification centre on its own, then uses it as the system side behind the
 * real centre to see what gets forwarded. Callbacks write into local variables that are checked
 * straight after the call, so the tests rely on the fake answering before the call returns.
 */
#include "Notifications/FakeNotificationCenter.hpp"
#include "Notifications/RealNotificationCenter.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// Only the body is filled in, which is enough to tell two requests with the same identifier apart.
// Leaving out the trigger makes the request one for immediate delivery.
NotificationRequest request(std::string id, std::string body,
                            std::optional<NotificationTrigger> trigger = {}) {
    return {std::move(id), NotificationContent{.body = std::move(body)}, trigger};
}

TEST(FakeNotificationCenter, KeepsDeliveredAndPendingApartAndReplacesByIdentifier) {
    FakeNotificationCenter center;
    std::vector<std::optional<Error>> answers;
    auto remember = [&](const std::optional<Error>& error) { answers.push_back(error); };
    center.add(request("a", "1"), remember);
    center.add(request("a", "2"), remember);
    center.add(request("later", "3", NotificationTrigger{60s}), remember);
    // A null completion must be accepted. It is why four adds leave three answers below.
    center.add(request("quiet", "4"), nullptr);
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_EQ(center.delivered.size(), 2u);
    // The second "a" replaced the first, so "a" and "quiet" are the two delivered entries, while
    // "later" waits on its trigger.
    EXPECT_EQ(center.delivered.at("a").content.body, "2");
    std::vector<std::string> delivered, pending;
    center.getDeliveredIdentifiers([&](std::vector<std::string> ids) { delivered = std::move(ids); });
    center.getPendingIdentifiers([&](std::vector<std::string> ids) { pending = std::move(ids); });
    EXPECT_EQ(delivered, (std::vector<std::string>{"a", "quiet"}));
    EXPECT_EQ(pending, std::vector<std::string>{"later"});

    // From here an add reports this error and delivers nothing, yet the request is still logged,
    // which brings `addLog` to five.
    center.addError = Error("отказ", "UNErrorDomain", 1);
    center.add(request("b", "5"), remember);
    EXPECT_EQ(answers.back()->description(), "отказ");
    EXPECT_FALSE(center.delivered.contains("b"));
    EXPECT_EQ(center.addLog.size(), 5u);

    center.removeDeliveredNotifications({"nothing", "a"});
    center.removePendingNotificationRequests({"later"});
    // The log keeps the identifiers as asked for, including "nothing", which was never delivered.
    // Both kinds of removal share it, in call order.
    EXPECT_EQ(center.removeLog, (std::vector<std::string>{"nothing", "a", "later"}));
    EXPECT_EQ(center.delivered.size(), 1u);
    EXPECT_TRUE(center.pending.empty());
}

TEST(FakeNotificationCenter, GrantsOnlyWhenAuthorized) {
    FakeNotificationCenter center;
    for (auto [status, granted] : {std::pair{AuthorizationStatus::authorized, true},
                                   {AuthorizationStatus::denied, false},
                                   {AuthorizationStatus::notDetermined, false}}) {
        center.authorizationStatus = status;
        // Starts empty, and `hadError` starts true, so a callback that never runs fails the checks
        // instead of passing by default.
        std::optional<bool> answer;
        bool hadError = true;
        center.requestAuthorization({.alert = true}, [&](bool value, const std::optional<Error>& error) {
            answer = value;
            hadError = error.has_value();
        });
        EXPECT_EQ(answer, granted) << toString(status);
        EXPECT_FALSE(hadError);
        // Asking must not change the status: an undecided one is answered with false and stays
        // undecided.
        EXPECT_EQ(center.authorizationStatus, status);
    }
}

TEST(RealNotificationCenter, ForwardsEverythingButEmptyRemovals) {
    FakeNotificationCenter system;
    RealNotificationCenter center(system);
    center.add(request("a", "1"), nullptr);
    center.removeDeliveredNotifications({});
    center.removePendingNotificationRequests({});
    // Checked before the non-empty removals, though the log alone shows identifiers and not calls,
    // so an empty list would leave no entry in it.
    EXPECT_TRUE(system.removeLog.empty());
    center.removeDeliveredNotifications({"a"});
    center.removePendingNotificationRequests({"b"});
    // A delivered and a pending removal each reach the system centre, even though "b" was never
    // added.
    EXPECT_EQ(system.removeLog, (std::vector<std::string>{"a", "b"}));
    center.setNotificationCategories({{"C", {}, {}, 0}});
    EXPECT_EQ(system.categories.size(), 1u);
    system.authorizationStatus = AuthorizationStatus::denied;
    std::optional<AuthorizationStatus> status;
    center.getAuthorizationStatus([&](AuthorizationStatus value) { status = value; });
    EXPECT_EQ(status, AuthorizationStatus::denied);
}

} // namespace
} // namespace velnor
