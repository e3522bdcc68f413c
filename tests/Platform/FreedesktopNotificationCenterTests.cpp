/*
 * Runs the desktop notification centre against a fake notification service on a private bus, so
 * that each test can compare what the service received with what the centre reported back.
 * Requests go out through the centre, and clicks and closes are played on the fake service and
 * return to a recording delegate on another thread. Results therefore arrive asynchronously: the
 * fixture's helpers turn completions into blocking calls, and the tests poll for effects that have
 * no completion. The last test puts the notification manager on top and follows a call prompt from
 * its posting to the record and skip handlers.
 */
#include "Notifications/NotificationManager.hpp"
#include "Notifications/RealNotificationCenter.hpp"
#include "Platform/Fixtures/FakeNotificationServer.hpp"
#include "Platform/Fixtures/PrivateBus.hpp"
#include "Platform/Host/FreedesktopNotificationCenter.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Server = FakeNotificationServer;

// Records the answers the centre hands on, and the thread they came on.
class RecordingDelegate final : public NotificationCenterDelegate {
public:
    void willPresent(const DeliveredNotification&,
                     std::function<void(PresentationOptions)> completion) override {
        completion({});
    }
    void didReceive(const NotificationResponse& response, std::function<void()> completion) override {
        // Answers come in on another thread while the test polls responses(), so both vectors
        // change under one lock and stay the same length.
        std::lock_guard lock(mutex_);
        responses_.push_back(response);
        threads_.push_back(std::this_thread::get_id());
        // Called with the lock still held, so a completion that ran responses() or threads() on
        // this thread would lock a non-recursive mutex twice.
        completion();
    }
    // Returns a copy, so a caller can index it without the lock. Two calls are two snapshots and
    // may differ in size.
    std::vector<NotificationResponse> responses() {
        std::lock_guard lock(mutex_);
        return responses_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<NotificationResponse> responses_;
    std::vector<std::thread::id> threads_;
};

// Each test gets its own home, log sink, clock and bus. The helpers bridge the centre's callbacks
// to the test thread with a promise and a future.
class FreedesktopNotificationsTest : public ::testing::Test {
protected:
    // What an add completed with: "shown", the error's domain, or "no answer" when the completion did
    // not come within the deadline (the service is another process).
    std::string post(FreedesktopNotificationCenter& centre, NotificationRequest request) {
        // Shared with the completion because post() gives up after 10 s. An answer that comes
        // after that still finds a living promise.
        auto done = std::make_shared<std::promise<std::optional<Error>>>();
        auto answer = done->get_future();
        // A promise takes one value, so a second completion for the same request would throw here
        // instead of passing unnoticed.
        centre.add(std::move(request), [done](const std::optional<Error>& error) { done->set_value(error); });
        if (answer.wait_for(10s) != std::future_status::ready)
            return "no answer";
        auto error = answer.get();
        return error ? error->domain() : "shown";
    }
    static NotificationRequest request(std::string identifier, std::string category = "",
                                       std::optional<InterruptionLevel> level = std::nullopt) {
        NotificationContent content{.title = "Velnor — " + identifier, .body = "Текст " + identifier};
        content.categoryIdentifier = std::move(category);
        content.interruptionLevel = level;
        // The identifier is moved only now, after the title and body were built from it: "prompt"
        // gives "Velnor — prompt" and "Текст prompt".
        return NotificationRequest{std::move(identifier), std::move(content), std::nullopt};
    }
    // Asks for the identifiers the centre still lists as on screen, and blocks for the answer.
    std::vector<std::string> delivered(FreedesktopNotificationCenter& centre) {
        std::promise<std::vector<std::string>> done;
        auto answer = done.get_future();
        centre.getDeliveredIdentifiers([&](std::vector<std::string> ids) { done.set_value(std::move(ids)); });
        // EXPECT records a missed deadline but does not leave the function. get() then goes on
        // waiting, so the promise captured by reference is not destroyed before its callback has
        // run.
        EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
        return answer.get();
    }
    // Waits in the same way as delivered(). The granted flag and the error are returned together
    // so that a test can check that a refusal also carries an error.
    std::pair<bool, std::optional<Error>> authorize(FreedesktopNotificationCenter& centre) {
        std::promise<std::pair<bool, std::optional<Error>>> done;
        auto answer = done.get_future();
        centre.requestAuthorization({}, [&](bool granted, const std::optional<Error>& error) {
            done.set_value({granted, error});
        });
        EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
        return answer.get();
    }
    AuthorizationStatus status(FreedesktopNotificationCenter& centre) {
        std::promise<AuthorizationStatus> done;
        auto answer = done.get_future();
        centre.getAuthorizationStatus([&](AuthorizationStatus value) { done.set_value(value); });
        EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
        return answer.get();
    }

    // Order matters from here on: the sink must exist before it is installed as the default, and
    // the bus is built from the home's path. Destruction runs in reverse, so the bus ends before
    // its folder goes.
    TempHome home;
    CaptureLogSink systemLog;
    ScopedDefaultLogSink installedLog{systemLog};
    ManualScheduler clock;
    PrivateBus bus{home.path()};
};

TEST_F(FreedesktopNotificationsTest, BannersAreShownReplacedAndClosed) {
    // The service has to be on the bus before the centre is built, since serverAtLaunch() is empty
    // for a centre that starts without one.
    Server server(bus);
    FreedesktopNotificationCenter centre(clock, bus.address());
    ASSERT_TRUE(centre.isConnected());
    EXPECT_EQ(centre.serverAtLaunch(), "test-notifications 1.0");
    // The category supplies the buttons: its two actions appear below as the RECORD and SKIP pairs
    // of the sent banner.
    centre.setNotificationCategories(
        {{"MEETING_PROMPT", {{"RECORD", "Записать", 0}, {"SKIP", "Пропустить", 0}}, {}, 0}});

    ASSERT_EQ(post(centre, request("prompt", "MEETING_PROMPT", InterruptionLevel::active)), "shown");
    auto first = server.notifications().at(0);
    EXPECT_EQ(first.appName, "Velnor");
    EXPECT_EQ(first.summary, "Velnor — prompt");
    EXPECT_EQ(first.body, "Текст prompt");
    // In the notification protocol, 0 asks for a new banner rather than the replacement of an
    // existing one.
    EXPECT_EQ(first.replacesId, 0u);
    // -1 leaves the time on screen to the service.
    EXPECT_EQ(first.expireTimeout, -1);
    // The protocol sends actions as one flat list of key and label in turn, so six strings are
    // three actions. The "default" key stands for a click on the banner itself and has an empty
    // label here.
    EXPECT_EQ(first.actions,
              (std::vector<std::string>{"default", "", "RECORD", "Записать", "SKIP", "Пропустить"}));

    // The same identifier again replaces the banner on screen.
    ASSERT_EQ(post(centre, request("prompt", "MEETING_PROMPT")), "shown");
    EXPECT_EQ(server.notifications().at(1).replacesId, first.id);
    // The service has received two calls by now but shows one banner, because the second call
    // carried the first one's id.
    EXPECT_EQ(server.shown().size(), 1u);
    EXPECT_EQ(delivered(centre), std::vector<std::string>{"prompt"});

    ASSERT_EQ(post(centre, request("low-disk")), "shown");
    // Without a category only the click on the banner remains, so the list is a single pair.
    EXPECT_EQ(server.notifications().at(2).actions, (std::vector<std::string>{"default", ""}));
    // "never-shown" has no banner, so it must be passed over: closeCalls() below holds just the id
    // of "prompt".
    centre.removeDeliveredNotifications({"prompt", "never-shown"});
    EXPECT_EQ(delivered(centre), std::vector<std::string>{"low-disk"});
    EXPECT_EQ(server.closeCalls(), std::vector<std::uint32_t>{first.id});

    // A banner that expires on the service's side is no longer listed.
    server.close(server.notifications().at(2).id, 1);
    // Reason 1 means expired. The service's signal has to cross the bus first, so the list is
    // polled rather than read once.
    EXPECT_TRUE(PrivateBus::waitUntil([&] { return delivered(centre).empty(); }));
}

TEST_F(FreedesktopNotificationsTest, UrgencySoundAndMarkupFollowTheContentAndTheService) {
    // One row holds the content, whether the service supports markup in bodies, and what must then
    // be sent.
    struct Case {
        std::optional<InterruptionLevel> level;
        NotificationSound sound;
        bool markup;
        std::string urgency, soundHint, soundValue, body;
    };
    // A missing level and timeSensitive both give urgency 1, passive gives 0 and critical 2. A
    // silent banner sends suppress-sound, one with the standard sound names it. The body is
    // escaped only for a service that reads markup, where a bare "<" would begin a tag; elsewhere
    // the user would see "&lt;" literally.
    const std::vector<Case> cases{
        {std::nullopt, NotificationSound::none, false, "1", "suppress-sound", "1", "a < b & c"},
        {InterruptionLevel::passive, NotificationSound::standard, false, "0", "sound-name",
         "message-new-instant", "a < b & c"},
        {InterruptionLevel::timeSensitive, NotificationSound::none, true, "1", "suppress-sound", "1",
         "a &lt; b &amp; c"},
        {InterruptionLevel::critical, NotificationSound::standard, true, "2", "sound-name",
         "message-new-instant", "a &lt; b &amp; c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urgency + c.soundHint + (c.markup ? " markup" : ""));
        // Markup support is fixed when the fake service is built, so each row starts its own
        // service and then a new centre. Both end with the iteration.
        Server server(bus, {.bodyMarkup = c.markup});
        FreedesktopNotificationCenter centre(clock, bus.address());
        auto banner = request("banner", "", c.level);
        banner.content.sound = c.sound;
        banner.content.body = "a < b & c";
        ASSERT_EQ(post(centre, banner), "shown");
        auto sent = server.notifications().at(0);
        EXPECT_EQ(sent.hints["urgency"], c.urgency);
        EXPECT_EQ(sent.hints[c.soundHint], c.soundValue);
        EXPECT_EQ(sent.body, c.body);
    }
}

TEST_F(FreedesktopNotificationsTest, TheUsersAnswersReachTheDelegateOnTheCentresThread) {
    // `user` plays the user's part on the service with the banner's id; `answers` lists the action
    // identifiers the delegate must then get, none for a banner that merely expired.
    struct Case {
        std::string name;
        std::function<void(Server&, std::uint32_t)> user;
        std::vector<std::string> answers;
    };
    // Close reason 2 is a dismissal by the user and counts as an answer, while reason 1 is expiry
    // and does not. The last row leaves the banner on screen after its action, yet the centre must
    // still drop it from its list.
    const std::vector<Case> cases{
        {"action", [](Server& s, std::uint32_t id) { s.invoke(id, "RECORD"); }, {"RECORD"}},
        {"click",
         [](Server& s, std::uint32_t id) { s.invoke(id, "default"); },
         {std::string(NotificationResponse::defaultActionIdentifier)}},
        {"dismissed",
         [](Server& s, std::uint32_t id) { s.close(id, 2); },
         {std::string(NotificationResponse::dismissActionIdentifier)}},
        {"expired", [](Server& s, std::uint32_t id) { s.close(id, 1); }, {}},
        {"action kept on screen", [](Server& s, std::uint32_t id) { s.invoke(id, "SKIP", false); }, {"SKIP"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(bus);
        FreedesktopNotificationCenter centre(clock, bus.address());
        auto delegate = std::make_shared<RecordingDelegate>();
        centre.setDelegate(delegate);
        auto prompt = request("prompt", "MEETING_PROMPT");
        // Extra data goes in so that the comparison of whole requests below also proves that it
        // comes back with the answer.
        prompt.content.userInfo["callIdentity"] = std::string("42");
        ASSERT_EQ(post(centre, prompt), "shown");
        c.user(server, server.notifications().at(0).id);
        // The delivered list empties once the answer (or the close) was handled.
        ASSERT_TRUE(PrivateBus::waitUntil([&] { return delivered(centre).empty(); }));
        // A later banner's answer proves that nothing more is on its way for the first.
        ASSERT_EQ(post(centre, request("later")), "shown");
        server.invoke(server.notifications().at(1).id, "default");
        // The extra one is the answer to "later": the "expired" row waits for 0 + 1 = 1 response,
        // the "action" row for 1 + 1 = 2.
        ASSERT_TRUE(
            PrivateBus::waitUntil([&] { return delegate->responses().size() == c.answers.size() + 1; }));
        auto responses = delegate->responses();
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_EQ(responses[i].actionIdentifier, c.answers[i]);
            EXPECT_EQ(responses[i].notification.request, prompt);
        }
        // The count alone could be met by a stray answer to the first banner, so the last response
        // must belong to "later".
        EXPECT_EQ(responses.back().notification.request.identifier, "later");
        for (auto thread : delegate->threads())
            EXPECT_NE(thread, std::this_thread::get_id());
    }
}

TEST_F(FreedesktopNotificationsTest, WithoutAServiceRequestsFailAndAServiceThatComesLaterIsUsed) {
    FreedesktopNotificationCenter centre(clock, bus.address());
    // Connected refers to the bus, which is up; no notification service is on it yet.
    EXPECT_TRUE(centre.isConnected());
    EXPECT_EQ(centre.serverAtLaunch(), std::nullopt);
    EXPECT_EQ(post(centre, request("prompt")), "org.freedesktop.DBus.Error.ServiceUnknown");
    auto [granted, error] = authorize(centre);
    EXPECT_FALSE(granted);
    EXPECT_TRUE(error.has_value());
    EXPECT_EQ(status(centre), AuthorizationStatus::denied);
    EXPECT_TRUE(delivered(centre).empty());

    Server server(bus);
    // The same centre is asked again, so the earlier denial must not have been remembered.
    EXPECT_EQ(status(centre), AuthorizationStatus::authorized);
    EXPECT_EQ(authorize(centre).first, true);
    EXPECT_EQ(post(centre, request("prompt")), "shown");
    // One notification, not two: the request that failed earlier is not sent again when a service
    // appears.
    EXPECT_EQ(server.notifications().size(), 1u);
}

TEST_F(FreedesktopNotificationsTest,
       AServiceThatRefusesOrNeverAnswersFailsTheRequestWithoutHoldingTheCaller) {
    {
        // The inner scope takes this service off the bus before the silent one starts.
        Server refusing(bus, {.notifyError = "org.freedesktop.DBus.Error.Failed"});
        FreedesktopNotificationCenter centre(clock, bus.address());
        EXPECT_EQ(post(centre, request("prompt")), "org.freedesktop.DBus.Error.Failed");
        EXPECT_TRUE(delivered(centre).empty());
    }
    Server silent(bus, {.silent = true});
    FreedesktopNotificationCenter centre(clock, bus.address());
    // post() would block until the answer, and this test has to look at the state between the call
    // and its failure.
    auto done = std::make_shared<std::promise<std::optional<Error>>>();
    auto answer = done->get_future();
    centre.add(request("prompt"), [done](const std::optional<Error>& error) { done->set_value(error); });
    // add returned while the service still holds the call.
    ASSERT_TRUE(silent.waitForNotification(1).has_value());
    EXPECT_NE(answer.wait_for(0s), std::future_status::ready);
    // The service never replies and the test does not advance the manual clock, so the failure has
    // to arrive by itself in real time.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto error = answer.get();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(delivered(centre).empty());
}

TEST_F(FreedesktopNotificationsTest, AServiceThatRestartsIsFoundAgainAndItsOldBannersAreGone) {
    FreedesktopNotificationCenter centre(clock, bus.address());
    auto delegate = std::make_shared<RecordingDelegate>();
    centre.setDelegate(delegate);
    std::uint32_t oldId = 0;
    {
        Server first(bus);
        ASSERT_EQ(post(centre, request("prompt")), "shown");
        oldId = first.notifications().at(0).id;
        EXPECT_EQ(delivered(centre), std::vector<std::string>{"prompt"});
    }
    // No close signal was played for the banner; the service leaving the bus must be enough to
    // empty the list.
    ASSERT_TRUE(PrivateBus::waitUntil([&] { return delivered(centre).empty(); }));
    EXPECT_EQ(post(centre, request("prompt")), "org.freedesktop.DBus.Error.ServiceUnknown");

    Server second(bus);
    ASSERT_EQ(post(centre, request("prompt")), "shown");
    auto sent = second.notifications().at(0);
    // The old service's id means nothing to the new one.
    EXPECT_EQ(sent.replacesId, 0u);
    // Both services number their banners alike, so the new id equals the old one. An id kept from
    // the old service could therefore be mistaken for the new banner, which makes the checks
    // around this line meaningful.
    EXPECT_EQ(sent.id, oldId);
    second.invoke(sent.id, "default");
    ASSERT_TRUE(PrivateBus::waitUntil([&] { return delegate->responses().size() == 1; }));
    EXPECT_EQ(delegate->responses()[0].notification.request.identifier, "prompt");
}

TEST_F(FreedesktopNotificationsTest, TheCallPromptOfTheManagerIsAnsweredThroughTheService) {
    Server server(bus);
    FreedesktopNotificationCenter desktop(clock, bus.address());
    RealNotificationCenter centre(desktop);
    ManualScheduler main;
    // Kept in memory, so nothing stored by an earlier run can influence whether a prompt is shown.
    UserDefaults defaults{"velnor-tests-notif-throttle", std::make_shared<InMemoryDefaultsStore>()};
    auto manager = NotificationManager::create({centre, defaults, main, main});
    // Guards both vectors, which the handlers fill while the test thread polls their sizes.
    std::mutex mutex;
    std::vector<NotificationManager::Context> records, skips;
    manager->onRecord.set([&](const NotificationManager::Context& context) {
        std::lock_guard lock(mutex);
        records.push_back(context);
    });
    manager->onSkip.set([&](const NotificationManager::Context& context) {
        std::lock_guard lock(mutex);
        skips.push_back(context);
    });

    ASSERT_TRUE(manager->notifySpontaneousCall("Zoom", "42"));
    auto prompt = server.waitForNotification(1);
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(prompt->actions,
              (std::vector<std::string>{"default", "", "RECORD", "Записать", "SKIP", "Пропустить"}));
    // The service can have the call before the manager has learned that the banner is shown, so
    // the click waits until the prompt counts as live.
    ASSERT_TRUE(PrivateBus::waitUntil([&] { return manager->isLive("prompt"); }));
    server.invoke(prompt->id, "RECORD");
    ASSERT_TRUE(PrivateBus::waitUntil([&] {
        std::lock_guard lock(mutex);
        return records.size() == 1;
    }));
    EXPECT_EQ(records[0].title, "Zoom");
    EXPECT_EQ(records[0].callIdentity, "42");

    // A later prompt, sent away by the user, is a skip.
    main.advance(1h);
    // An hour has passed on the manager's scheduler and the call identity is a new one, so this
    // prompt is expected to be shown as well.
    ASSERT_TRUE(manager->notifySpontaneousCall("Zoom", "43"));
    auto second = server.waitForNotification(2);
    ASSERT_TRUE(second.has_value());
    // Reason 2 is a dismissal. No SKIP button is pressed, yet onSkip must run with the second
    // call's identity.
    server.close(second->id, 2);
    ASSERT_TRUE(PrivateBus::waitUntil([&] {
        std::lock_guard lock(mutex);
        return skips.size() == 1;
    }));
    EXPECT_EQ(skips[0].callIdentity, "43");
}

} // namespace
} // namespace velnor
