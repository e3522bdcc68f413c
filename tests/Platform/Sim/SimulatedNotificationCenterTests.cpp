/*
 * Exercises the simulated notification center through the life of a request: adding, replacing,
 * removing, clicking, refusal and the authorization question. Completions run on a thread other
 * than the test's, so the callbacks write into locals captured by reference and the test reads
 * those only after waitUntilIdle, or after the future of a click, has returned. The center takes
 * its time from a ManualScheduler that no test here advances, so a request with a delay stays
 * pending while one without is delivered.
 */
#include "Platform/Sim/SimulatedNotificationCenter.hpp"
#include "Support/ManualScheduler.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velnor::sim {
namespace {

using namespace std::chrono_literals;

// Without a trigger the request is delivered as soon as the center works through it; with one it
// waits among the pending requests.
NotificationRequest request(std::string id, std::string body,
                            std::optional<NotificationTrigger> trigger = {}) {
    return {std::move(id), NotificationContent{.body = std::move(body)}, trigger};
}

// Keeps the center's order, oldest delivery first, so a test can compare order and content in one
// expectation.
std::vector<std::string> identifiers(const std::vector<DeliveredNotification>& notifications) {
    std::vector<std::string> ids;
    for (const auto& notification : notifications)
        ids.push_back(notification.request.identifier);
    return ids;
}

// The clock is declared before the center because the center is constructed with it; members are
// destroyed in reverse, so the clock also outlives the center. Authorization is granted from the
// start, so an add is refused only where a test arranges it.
struct SimulatedCenterTest : ::testing::Test {
    ManualScheduler clock;
    SimulatedNotificationCenter center{clock, {.initialStatus = AuthorizationStatus::authorized}};
};

TEST_F(SimulatedCenterTest, WorksInCallOrderOnItsOwnThread) {
    // No lock guards these vectors: the callbacks fill them on the center's thread, and this
    // thread first reads them after waitUntilIdle.
    std::vector<std::thread::id> threads;
    std::vector<std::optional<Error>> errors;
    auto remember = [&](const std::optional<Error>& error) {
        threads.push_back(std::this_thread::get_id());
        errors.push_back(error);
    };
    center.add(request("a", "1"), remember);
    center.add(request("b", "2"), remember);
    // Reuses the identifier of the first request. The delivered list goes a, then a b, then b a,
    // and the surviving "a" carries body "3".
    center.add(request("a", "3"), remember);
    center.add(request("later", "4", NotificationTrigger{30s}), remember);
    std::vector<std::string> delivered, pending;
    center.getDeliveredIdentifiers([&](std::vector<std::string> ids) { delivered = std::move(ids); });
    center.getPendingIdentifiers([&](std::vector<std::string> ids) { pending = std::move(ids); });
    ASSERT_TRUE(center.waitUntilIdle());

    // Every add is answered once: the replaced request and the one still pending get their
    // completion too.
    ASSERT_EQ(threads.size(), 4u);
    for (const auto& thread : threads)
        EXPECT_NE(thread, std::this_thread::get_id());
    for (const auto& error : errors)
        EXPECT_FALSE(error);
    EXPECT_EQ(delivered, (std::vector<std::string>{"b", "a"})) << "a replacement is the newest";
    EXPECT_EQ(center.delivered().back().request.content.body, "3");
    EXPECT_EQ(pending, std::vector<std::string>{"later"});

    // An identifier that matches nothing is skipped and does not stop the others in the list from
    // being removed.
    center.removeDeliveredNotifications({"a", "unknown"});
    center.removePendingNotificationRequests({"later"});
    ASSERT_TRUE(center.waitUntilIdle());
    EXPECT_EQ(identifiers(center.delivered()), std::vector<std::string>{"b"});
    EXPECT_TRUE(center.pending().empty());
}

TEST_F(SimulatedCenterTest, RefusesWithTheInjectedErrorAndWhileDenied) {
    std::vector<std::optional<Error>> errors;
    auto remember = [&](const std::optional<Error>& error) { errors.push_back(error); };
    // Nothing waits between the setters and the adds, so each add has to be judged by the settings
    // in force at its call: first the injected error, then the denial, then neither.
    center.setAddError(Error("Внутренняя ошибка центра", "UNErrorDomain", 1401));
    center.add(request("a", "1"), remember);
    center.setAddError(std::nullopt);
    center.setAuthorizationStatus(AuthorizationStatus::denied);
    center.add(request("b", "2"), remember);
    center.setAuthorizationStatus(AuthorizationStatus::authorized);
    center.add(request("c", "3"), remember);
    ASSERT_TRUE(center.waitUntilIdle());

    ASSERT_EQ(errors.size(), 3u);
    // Stops the test here if either error is absent, since the lines below dereference both.
    ASSERT_TRUE(errors[0] && errors[1]);
    EXPECT_EQ(errors[0]->code(), 1401);
    EXPECT_EQ(errors[1]->domain(), "UNErrorDomain");
    EXPECT_EQ(errors[1]->code(), NotificationErrorCode::notificationsNotAllowed);
    EXPECT_FALSE(errors[2]);
    EXPECT_EQ(identifiers(center.delivered()), std::vector<std::string>{"c"});
    // The log records refused requests as well, so it holds three entries although only "c" was
    // delivered.
    EXPECT_EQ(center.addLog().size(), 3u);
}

TEST(SimulatedNotificationCenter, AsksTheUserOnceAsScripted) {
    ManualScheduler clock;
    // Each answer needs a fresh center, because the status no longer is notDetermined once the
    // user has answered.
    for (bool grant : {true, false}) {
        SimulatedNotificationCenter center(clock);
        center.scriptAuthorizationAnswer(grant);
        std::vector<bool> answers;
        std::vector<AuthorizationStatus> statuses;
        center.getAuthorizationStatus([&](AuthorizationStatus status) { statuses.push_back(status); });
        // The answer is scripted once but requested twice; the second request has to repeat the
        // first one's outcome.
        for (int i = 0; i < 2; ++i)
            center.requestAuthorization(
                {.sound = true, .alert = true},
                [&](bool granted, const std::optional<Error>&) { answers.push_back(granted); });
        center.getAuthorizationStatus([&](AuthorizationStatus status) { statuses.push_back(status); });
        ASSERT_TRUE(center.waitUntilIdle());
        EXPECT_EQ(answers, std::vector<bool>(2, grant));
        EXPECT_EQ(statuses, (std::vector<AuthorizationStatus>{AuthorizationStatus::notDetermined,
                                                              grant ? AuthorizationStatus::authorized
                                                                    : AuthorizationStatus::denied}));
    }
}

// Answers as told and notes on which thread.
class TestDelegate final : public NotificationCenterDelegate {
public:
    // When false, didReceive returns without calling its completion, which lets a test play an app
    // that forgets to answer.
    bool callCompletion = true;
    std::vector<std::string> answers;
    // Written by didReceive without a lock; read it only after the click's future has delivered
    // its result.
    std::thread::id thread;

    void willPresent(const DeliveredNotification&,
                     std::function<void(PresentationOptions)> completion) override {
        completion({});
    }
    void didReceive(const NotificationResponse& response, std::function<void()> completion) override {
        thread = std::this_thread::get_id();
        answers.push_back(response.notification.request.identifier + " " + response.actionIdentifier);
        if (callCompletion)
            completion();
    }
};

TEST_F(SimulatedCenterTest, AClickReachesTheDelegateOffTheCallersThread) {
    using Result = SimulatedNotificationCenter::ClickResult;
    center.add(request("a", "1"), nullptr);
    center.add(request("b", "2"), nullptr);
    center.add(request("c", "3"), nullptr);
    // Even with no delegate to tell, the click takes "a" out of the center; the empty list at the
    // end of the test depends on it.
    EXPECT_EQ(center.click("a").get(), Result::noDelegate);

    auto delegate = std::make_shared<TestDelegate>();
    center.setDelegate(delegate);
    EXPECT_EQ(center.click("b", "RECORD").get(), Result::completed);
    EXPECT_EQ(center.click("b").get(), Result::noSuchNotification) << "a clicked banner leaves the centre";
    EXPECT_EQ(delegate->answers, std::vector<std::string>{"b RECORD"});
    EXPECT_NE(delegate->thread, std::this_thread::get_id());

    delegate->callCompletion = false;
    // The delegate lets the completion go uncalled, and the future still resolves, with a result
    // of its own, instead of blocking get() for good.
    EXPECT_EQ(center.click("c").get(), Result::completionDropped);
    EXPECT_TRUE(center.delivered().empty());
}

TEST_F(SimulatedCenterTest, RequestsFromSeveralThreadsAllArrive) {
    constexpr int threads = 4;
    constexpr int perThread = 50;
    std::atomic<int> completions{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Ten identifiers per thread, each added five times; the thread number in front
                // keeps the threads from replacing one another's notifications.
                auto id = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
                center.add(request(id, std::to_string(i)),
                           [&](const std::optional<Error>&) { ++completions; });
                // Removes after i = 0, 7, 14 and so on up to 49. The removal after i = 35 takes
                // "5" away, but i = 45 adds it again; only "2" and "9" stay gone.
                if (i % 7 == 0)
                    center.removeDeliveredNotifications({id});
                center.getDeliveredIdentifiers([](std::vector<std::string>) {});
            }
        });
    // All posters must be done before the wait below, or the center could be idle for a moment
    // with more requests still to come.
    for (auto& poster : posters)
        poster.join();
    ASSERT_TRUE(center.waitUntilIdle());
    EXPECT_EQ(completions.load(), threads * perThread);
    EXPECT_EQ(center.addLog().size(), static_cast<std::size_t>(threads * perThread));
    // Each identifier's last add is i = 40..49; those of i = 42 and 49 were removed right after.
    EXPECT_EQ(center.delivered().size(), static_cast<std::size_t>(threads * 8));
}

} // namespace
} // namespace velnor::sim
