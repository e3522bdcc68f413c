/*
 * Fixes the order and the moment in which Published and NotificationCenter call their observers.
 * The callbacks append strings to a vector, so one comparison checks who was called, with what
 * value and in what order. An observer stays registered while its Subscription lives, so each one
 * is held in a variable and ended with reset(). The notification test adds a ManualScheduler, on
 * which delivery waits until the test runs it.
 */
#include "Support/ManualScheduler.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/Published.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace velnor;

TEST(Published, NotifiesEveryAssignmentInSubscriptionOrderUntilTheSubscriptionDies) {
    Published<int> value(1);
    std::vector<std::string> calls;
    // sink calls back at once with the current value, which gives "first 1"; observe waits for the
    // next assignment.
    auto first = value.sink([&](int v) { calls.push_back("first " + std::to_string(v)); });
    std::optional<Subscription> second = value.observe([&](int v) {
        // Reading value inside the callback shows that the new value is stored before the
        // observers are told.
        calls.push_back("second " + std::to_string(v) + " reads " + std::to_string(value.get()));
    });
    value.set(2);
    value.set(2); // same value: still an assignment
    second.reset();
    value.set(3);
    first.reset();
    value.set(4);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "first 2", "second 2 reads 2", "first 2",
                                               "second 2 reads 2", "first 3"}));
}

TEST(Published, AnObserverMayUnsubscribeItselfWhileBeingNotified) {
    Published<std::string> value;
    int calls = 0;
    // Declared ahead of the callback, which captures it by reference in order to end its own
    // subscription.
    Subscription subscription;
    subscription = value.observe([&](const std::string&) {
        ++calls;
        subscription.reset();
    });
    value.set("a");
    value.set("b");
    EXPECT_EQ(calls, 1);
}

TEST(Published, ObserversChangedDuringANotificationCountFromTheNextOne) {
    Published<int> value(0);
    std::vector<std::string> calls;
    std::optional<Subscription> second;
    std::optional<Subscription> added;
    auto first = value.observe([&](int v) {
        calls.push_back("first " + std::to_string(v));
        if (v == 1) {
            second.reset(); // not called for this value any more
            // An observer added in the middle of a notification misses the value 1 and starts with
            // 2.
            added = value.observe([&](int w) { calls.push_back("added " + std::to_string(w)); });
        }
    });
    second = value.observe([&](int v) { calls.push_back("second " + std::to_string(v)); });
    value.set(1);
    value.set(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "first 2", "added 2"}));
}

TEST(Published, ObserveChangesSkipsEqualValues) {
    Published<int> value(0);
    std::vector<int> seen;
    auto subscription = value.observeChanges([&](int v) { seen.push_back(v); });
    // The leading 0 equals the initial value and is skipped. Comparison is with the previous value
    // alone, so the last 1 is reported again after 2.
    for (int v : {0, 1, 1, 2, 2, 1})
        value.set(v);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 1}));
}

TEST(NotificationCenter, DeliversByNameSynchronouslyOrOnTheChosenExecutor) {
    NotificationCenter center;
    ManualScheduler scheduler;
    std::vector<std::string> seen;
    // With a null executor the handler runs inside post().
    auto direct = center.addObserver("com.velnor.app.deviceRevoked", nullptr,
                                     [&](const Notification& n) { seen.push_back("direct " + n.name); });
    auto queued = center.addObserver("com.velnor.app.deviceRevoked", &scheduler, [&](const Notification& n) {
        seen.push_back("queued " + std::any_cast<std::string>(n.userInfo.at("reason")));
    });
    auto other = center.addObserver("com.velnor.app.needsReauthorization", nullptr,
                                    [&](const Notification&) { seen.push_back("other"); });
    // The reason is stored as a std::string because any_cast in the handler needs exactly that
    // type; a bare literal would be held as a const char*.
    center.post(Notification{"com.velnor.app.deviceRevoked", {{"reason", std::string("revoked")}}});
    EXPECT_EQ(seen, (std::vector<std::string>{"direct com.velnor.app.deviceRevoked"}));
    scheduler.runUntilIdle();
    EXPECT_EQ(seen.back(), "queued revoked");

    // An observer removed after posting but before delivery is not called.
    center.post("com.velnor.app.deviceRevoked");
    queued.reset();
    scheduler.runUntilIdle();
    // The three are the first direct and queued deliveries and the direct one of the second post.
    EXPECT_EQ(seen.size(), 3u);
}
