/*
 * Drives one NotificationManager against a fake centre and checks which banners are posted, held
 * back, refused or withdrawn, and what gets logged. A post passes a gate that weighs its topic
 * against quiet time, an active recording, the launch budget and the throttle; some kinds are
 * instead stored while busy and posted later by flushDeferred. Confirmed posts change what later
 * ones meet, namely the budget, the live set and the throttle dates in the defaults, so the order
 * of calls inside a test matters. The later tests cover withdrawal, clean-up at launch, permission
 * answers and the callbacks behind a click.
 */
#include "Notifications/Fixtures/NotificationManagerFixture.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor::notiftest {
namespace {

using namespace std::chrono_literals;
using Outcome = NotificationPosting::RecordingSendOutcome;

const Uuid jobA = *Uuid::parse("0A1B2C3D-0000-4000-8000-000000000001");
const Uuid jobB = *Uuid::parse("0A1B2C3D-0000-4000-8000-000000000002");

void failTranscription(NotificationManager& manager, const Uuid& job, const std::string& reason) {
    manager.notifyTranscriptionFailed(referenceDate(), reason, job, "/r/mic.caf",
                                      std::filesystem::path("/r/sys.caf"), 12.5);
}

// Each row is one post against a new manager. A null refusal means exactly one request must reach
// the centre; otherwise none may, and one new log event of that name must carry the topic. The
// rows rank the rules: capture-stopped passes while busy, recording and out of budget, whereas
// pairing is stopped by quiet time, budget, throttle and snooze in turn.
TEST_F(NotificationManagerTest, TheGateDecidesByTopicBusynessLaunchBudgetAndThrottle) {
    enum class Setup { none, launchBudgetUsed, throttled, snoozed };
    struct Case {
        const char* name;
        std::function<void(NotificationManager&)> post;
        std::string topic;
        bool busy;
        bool recording;
        Setup setup;
        const char* refusal; // structured-log event, or null when the banner is posted
        // With Setup::throttled: the cause of the banner shown 10 s before.
        std::optional<std::string> shownCause = std::nullopt;
    };
    auto captureStopped = [](NotificationManager& m) { m.notifyCaptureStopped("A"); };
    auto prompt = [](NotificationManager& m) { m.notifySpontaneousCall("Zoom", std::nullopt); };
    auto pairing = [](NotificationManager& m) { m.notifyRequiresPairing(); };
    // Reaches the throttle with the cause "pendingRetry". Recorded 10 s earlier, that cause makes
    // this post a repeat and it is refused; the sent outcome below has another cause and passes
    // although the topic was used just as recently.
    auto queued = [](NotificationManager& m) {
        m.notifyRecordingResult(jobA, Date{}, Outcome::queuedForRetry());
    };
    auto sent = [](NotificationManager& m) { m.notifyRecordingResult(jobA, Date{}, Outcome::sent()); };
    const Case cases[] = {
        {"critical while recording, budget used", captureStopped, "capture-stopped", true, true,
         Setup::launchBudgetUsed, nullptr},
        {"critical right after the same cause", captureStopped, "capture-stopped", false, false,
         Setup::throttled, nullptr, "A"},
        {"stop failure while recording, budget used",
         [](NotificationManager& m) { m.notifyRecordingStopFailed("сбой"); }, "recording-stop-failed", true,
         true, Setup::launchBudgetUsed, nullptr},
        {"prompt during a call", prompt, "prompt", true, false, Setup::none, nullptr},
        {"prompt while recording", prompt, "prompt", true, true, Setup::none, "notifySuppressedQuiet"},
        {"pause reminder while recording", [](NotificationManager& m) { m.notifyRecordingStillPaused(); },
         "pause-reminder", true, true, Setup::none, nullptr},
        {"call ended, recording continues, while busy",
         [](NotificationManager& m) { m.notifyCallEndedRecordingContinues(); },
         "call-ended-recording-continues", true, true, Setup::none, nullptr},
        {"pairing while busy", pairing, "pairing", true, false, Setup::none, "notifySuppressedQuiet"},
        {"pairing after the launch banner", pairing, "pairing", false, false, Setup::launchBudgetUsed,
         "notifySuppressedLaunchBudget"},
        {"pairing inside its topic window", pairing, "pairing", false, false, Setup::throttled,
         "notifySuppressedThrottle"},
        {"pairing snoozed", pairing, "pairing", false, false, Setup::snoozed, "notifySuppressedThrottle"},
        {"result with the cause just shown", queued, "recording-" + jobA.toString(), false, false,
         Setup::throttled, "notifySuppressedThrottle", "pendingRetry"},
        {"result with a new cause inside the topic window", sent, "recording-" + jobA.toString(), false,
         false, Setup::throttled, nullptr, "pendingRetry"},
        {"stopped after the call, free", [](NotificationManager& m) { m.notifyRecordingStoppedAfterCall(); },
         "recording-stopped-call-ended", false, false, Setup::none, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Throttle dates live in the defaults and outlast the manager: a pairing date seeded by
        // one row would hold pairing back in a later one. The new manager also starts with no
        // launch window.
        defaults.removePersistentDomain();
        manager = makeManager();
        // Must come before the setup: the previous row may have left both flags true, and the
        // recovery banner that uses up the budget would then face the busy checks itself.
        busy = recording = false;
        switch (c.setup) {
        case Setup::none:
            break;
        case Setup::launchBudgetUsed:
            manager->noteLaunchStarted(now());
            manager->notifyOrphanRecordingsRecovered(1);
            break;
        case Setup::throttled:
            manager->throttle().record(c.topic, c.shownCause, now() - 10s);
            break;
        case Setup::snoozed:
            manager->throttle().snooze(c.topic, 1, now());
            break;
        }
        busy = c.busy;
        recording = c.recording;
        // Counted after the setup, because the budget setup has already added a banner of its own.
        auto before = center.addLog.size();
        auto refusalsBefore = c.refusal ? log.events(c.refusal).size() : 0;
        c.post(*manager);
        EXPECT_EQ(center.addLog.size() - before, c.refusal ? 0u : 1u);
        if (c.refusal) {
            auto refusals = log.events(c.refusal);
            // Fatal because back() on an empty list is undefined. A failure here leaves the whole
            // test, so the remaining rows do not run.
            ASSERT_EQ(refusals.size(), refusalsBefore + 1);
            EXPECT_EQ(refusals.back().context->at("topic"), c.topic);
        }
    }
}

// With the providers cleared, raising both flags must change nothing. The prompt shows it for
// recording: the table above has it refused while recording, and here it is posted.
TEST_F(NotificationManagerTest, ProvidersNotInstalledMeanNotBusy) {
    manager->isQuietPeriod.set(nullptr);
    manager->isRecordingActive.set(nullptr);
    busy = recording = true;
    manager->notifyRecordingStoppedAfterCall();
    EXPECT_TRUE(manager->notifySpontaneousCall("Zoom", std::nullopt));
    EXPECT_EQ(added(), (std::vector<std::string>{"recording-stopped-call-ended", "prompt"}));
}

// The window runs 25 s from noteLaunchStarted and its end is already free: at 24.9 s a second
// ordinary banner is refused, at 24.9 + 0.1 = 25 s it passes. No step repeats a topic that was
// already shown, so the throttle does not affect the counts.
TEST_F(NotificationManagerTest, TheLaunchBudgetIsOneConfirmedBannerIn25Seconds) {
    manager->notifyRequiresPairing();
    manager->notifyRecordingStoppedAfterCall();
    EXPECT_EQ(center.addLog.size(), 2u) << "no launch window was opened";

    manager->noteLaunchStarted(now());
    manager->notifyCaptureStopped("A");
    manager->notifyOrphanRecordingsRecovered(2);
    EXPECT_EQ(center.addLog.size(), 4u) << "a critical banner leaves the budget to the first other one";

    scheduler.advance(24'900ms);
    manager->notifyLowDiskSpace(1 << 30, false);
    EXPECT_EQ(center.addLog.size(), 4u);
    EXPECT_EQ(topicsOf("notifySuppressedLaunchBudget"), std::vector<std::string>{"disk-space-warning"});

    scheduler.advance(100ms);
    // Same topic as 100 ms before; it passes, so the refusal by the budget left nothing in the
    // throttle that holds it back.
    manager->notifyLowDiskSpace(1 << 30, false);
    EXPECT_EQ(center.addLog.size(), 5u) << "at 25 s the banner goes on to the throttle";
}

// A request the centre answers with an error must leave the manager's state as it was. Topic and
// identifier differ for this banner: logs and throttle use "pairing", the centre and the live set
// "requires-pairing".
TEST_F(NotificationManagerTest, ARefusedRequestLeavesBudgetLiveSetAndThrottleUntouched) {
    CaptureLogSink sink;
    ScopedDefaultLogSink installed(sink);
    manager->noteLaunchStarted(now());
    center.addError = Error("Уведомления запрещены", "UNErrorDomain", 1);
    manager->notifyRequiresPairing();
    EXPECT_EQ(center.addLog.size(), 1u);
    EXPECT_FALSE(manager->isLive("requires-pairing"));
    EXPECT_FALSE(defaults.object("notif.throttle.topic.pairing"));
    EXPECT_EQ(topicsOf("notifyFailed"), std::vector<std::string>{"pairing"});
    EXPECT_TRUE(sink.contains("notification error: <private>"));
    EXPECT_TRUE(log.events("notifyPosted").empty());

    center.addError.reset();
    // The launch window is still open, so this passes only because the failed pairing banner did
    // not count as the first. The next pairing post is then refused by the budget; the one pairing
    // entry in added() comes from the failed try.
    manager->notifyRecordingStoppedAfterCall();
    EXPECT_TRUE(manager->isLive("recording-stopped-call-ended"));
    EXPECT_TRUE(defaults.dateForKey("notif.throttle.topic.recording-stopped-call-ended"));
    manager->notifyRequiresPairing();
    EXPECT_EQ(added(), (std::vector<std::string>{"requires-pairing", "recording-stopped-call-ended"}))
        << "the first confirmed banner used the budget";
    EXPECT_EQ(debugLines, (std::vector<std::string>{"UN error: Уведомления запрещены",
                                                    "UN delivered: id=recording-stopped-call-ended"}));
}

// While busy, these kinds are stored by identifier and each deferral is logged, so four calls
// leave three entries. A flush does nothing while still busy; once free, it posts them in stored
// order without asking the budget or the throttle, then the list is empty.
TEST_F(NotificationManagerTest, HeldBackBannersWaitForTheFlushAndSkipTheGateThen) {
    int failureTexts = 0;
    manager->onFailureRecorded.set([&](const std::string&) { ++failureTexts; });
    busy = true;
    failTranscription(*manager, jobA, "первая");
    manager->notifyQueueUnwritable("диск полон");
    manager->notifyRecordingResult(jobB, now(), Outcome::notDelivered("отказ сервера"));
    failTranscription(*manager, jobA, "вторая");
    EXPECT_TRUE(center.addLog.empty());
    EXPECT_EQ(failureTexts, 2) << "the menu learns of failures at once";
    EXPECT_EQ(topicsOf("notifyDeferredQuiet").size(), 4u);
    // A newer deferral replaces the older one and takes its place at the end.
    const std::vector<std::string> order = {"queue-unwritable", "recording-" + jobB.toString(),
                                            "transcription-failed-" + jobA.toString()};
    EXPECT_EQ(manager->deferredIdentifiers(), order);

    manager->flushDeferred(now());
    EXPECT_TRUE(center.addLog.empty()) << "still busy";

    // Neither the launch budget nor the throttle can refuse them now.
    busy = false;
    manager->noteLaunchStarted(now());
    // Uses up the launch budget, and the record after it puts queue-unwritable inside its topic
    // window, so a fresh post of that banner would meet both obstacles.
    manager->notifyOrphanRecordingsRecovered(1);
    manager->throttle().record("queue-unwritable", std::nullopt, now());
    center.addLog.clear();
    manager->flushDeferred(now());
    EXPECT_EQ(added(), order);
    EXPECT_NE(last().body.find("Причина: вторая."), std::string::npos);
    EXPECT_TRUE(manager->deferredIdentifiers().empty());
    EXPECT_EQ(topicsOf("notifyDeferredPosted").size(), 3u);
}

// Whether to wait is decided first, and the gate asks the provider again later. If the gate then
// refused for quiet time, the banner would be lost for good, since it was not stored either.
TEST_F(NotificationManagerTest, ABannerThatMayWaitIsNotLostWhenTheUserTurnsBusyMeanwhile) {
    // Free when the banner decides whether to wait, busy by the time the gate looks.
    std::atomic<int> looks{0};
    manager->isQuietPeriod.set([&] { return looks++ > 0; });
    manager->notifyQueueUnwritable("диск полон");
    EXPECT_EQ(added(), std::vector<std::string>{"queue-unwritable"});
    EXPECT_TRUE(log.events("notifySuppressedQuiet").empty());
}

// A held-back banner counts as known to the manager, so an unforced withdrawal reaches the centre
// although nothing was delivered. It also leaves the deferred store; otherwise the flush would
// announce a failure whose retry was already requested.
TEST_F(NotificationManagerTest, AWithdrawnHeldBackBannerIsNeverPosted) {
    busy = true;
    failTranscription(*manager, jobA, "сбой");
    auto id = "transcription-failed-" + jobA.toString();
    manager->withdraw(id, id, "retryRequested", false);
    EXPECT_EQ(center.removeLog, (std::vector<std::string>{id, id}));
    busy = false;
    manager->flushDeferred(now());
    EXPECT_TRUE(center.addLog.empty());
}

// Without force, an identifier the manager does not know is ignored and not logged. With force the
// centre is asked anyway, for delivered and pending banners alike, hence two entries in removeLog.
TEST_F(NotificationManagerTest, WithdrawingReachesTheCentreOnlyForKnownBannersUnlessForced) {
    manager->withdraw("update", "update", "test", false);
    EXPECT_TRUE(center.removeLog.empty());
    EXPECT_TRUE(log.events("notifyWithdrawn").empty());

    // Placed in the centre directly, so the manager has no live entry for it and needs force to
    // remove it.
    center.delivered["update"] = {"update", {}, std::nullopt};
    center.pending["update"] = {"update", {}, NotificationTrigger{60s}};
    manager->withdraw("update", "update-available", "test", true);
    EXPECT_EQ(center.removeLog, (std::vector<std::string>{"update", "update"}));
    EXPECT_TRUE(center.delivered.empty());
    EXPECT_TRUE(center.pending.empty());
    auto withdrawn = log.only("notifyWithdrawn");
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(*withdrawn->context,
              (VelLog::Context{{"topic", "update-available"}, {"id", "update"}, {"reason", "test"}}));
}

// Identity 42 gives the key "call:42". Withdrawal without a key takes whatever prompt is up; with
// a key it takes just the matching one, so the end of call 43 leaves the prompt for 42. A started
// recording also removes the sleep banner, while an ended call leaves it.
TEST_F(NotificationManagerTest, WithdrawingThePrompt) {
    struct Case {
        const char* name;
        std::function<void(NotificationManager&)> withdraw;
        bool promptGone;
        bool sleepOfferGone;
    };
    const Case cases[] = {
        {"recording started", [](NotificationManager& m) { m.withdrawPrompt("recordingStarted"); }, true,
         true},
        {"call ended", [](NotificationManager& m) { m.withdrawPrompt("callEnded"); }, true, false},
        {"matching key", [](NotificationManager& m) { m.withdrawPrompt("callEnded", "call:42"); }, true,
         false},
        {"other key", [](NotificationManager& m) { m.withdrawPrompt("callEnded", "call:43"); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.removePersistentDomain();
        center.delivered.clear();
        manager = makeManager();
        manager->notifyRecordingStoppedForSleep(true);
        manager->notifySpontaneousCall("Zoom", "42");
        EXPECT_EQ(manager->currentPromptKey(), "call:42");
        c.withdraw(*manager);
        EXPECT_EQ(!center.delivered.contains("prompt"), c.promptGone);
        EXPECT_EQ(!center.delivered.contains("recording-stopped-sleep"), c.sleepOfferGone);
        EXPECT_EQ(!manager->currentPromptKey().has_value(), c.promptGone);
    }

    // A prompt without an identity has no key, so no call's end can withdraw it.
    manager->notifySpontaneousCall("Zoom", std::nullopt);
    EXPECT_FALSE(manager->currentPromptKey());
    // This is what a key built from an empty identity would look like, and it must not match a
    // prompt that has no key. The prompt checked here replaced the one for 42 that the last row
    // left standing.
    manager->withdrawPrompt("callEnded", "call:");
    EXPECT_TRUE(center.delivered.contains("prompt"));
}

// The banners are put straight into the centre, so the manager must find them by asking it. Three
// delivered ones and the pending update go, which makes four logged withdrawals; banners named
// after a job stay, as does the pending one with another identifier.
TEST_F(NotificationManagerTest, LaunchReconciliationRemovesTheBannersThatMustNotOutliveTheirRun) {
    for (std::string id :
         {"prompt", "requires-pairing", "dictation-unavailable", "transcription-failed-X", "recording-Y"})
        center.delivered[id] = {id, {}, std::nullopt};
    for (std::string id : {"update", "later-Z"})
        center.pending[id] = {id, {}, NotificationTrigger{60s}};
    manager->reconcileAtLaunch();
    std::vector<std::string> left;
    for (const auto& [id, request] : center.delivered)
        left.push_back(id);
    for (const auto& [id, request] : center.pending)
        left.push_back(id);
    EXPECT_EQ(left, (std::vector<std::string>{"recording-Y", "transcription-failed-X", "later-Z"}));
    auto withdrawn = log.events("notifyWithdrawn");
    ASSERT_EQ(withdrawn.size(), 4u);
    for (const auto& record : withdrawn)
        EXPECT_EQ(record.context->at("reason"), "launchReconcile");
}

// Status reports go through the main queue, so nothing is heard until the scheduler runs.
// requestAuthorization reports once, and so does setup or refreshAuthorizationStatus, which gives
// two values per round. The reported flag means denied, the opposite of the granted answer.
TEST_F(NotificationManagerTest, AuthorizationAnswersReachTheShellOnTheMainQueue) {
    std::vector<bool> denied;
    manager->onAuthorizationStatusChanged.set([&](bool value) { denied.push_back(value); });
    std::vector<bool> granted;

    center.authorizationStatus = AuthorizationStatus::denied;
    manager->requestAuthorization([&](bool value) { granted.push_back(value); });
    manager->setup();
    EXPECT_TRUE(denied.empty()) << "nothing before the main queue runs";
    scheduler.runUntilIdle();
    EXPECT_EQ(granted, std::vector<bool>{false});
    EXPECT_EQ(denied, (std::vector<bool>{true, true}));

    center.authorizationStatus = AuthorizationStatus::authorized;
    manager->requestAuthorization([&](bool value) { granted.push_back(value); });
    manager->refreshAuthorizationStatus();
    scheduler.runUntilIdle();
    EXPECT_EQ(granted, (std::vector<bool>{false, true}));
    EXPECT_EQ(denied, (std::vector<bool>{true, true, false, false}));

    std::optional<AuthorizationStatus> status;
    manager->authorizationStatus([&](AuthorizationStatus value) { status = value; });
    EXPECT_EQ(status, AuthorizationStatus::authorized) << "handed straight to the centre";
}

// The centre holds its delegate weakly, so it does not keep the manager alive. Each category
// becomes one line of text, which makes a changed order, title or foreground option visible in the
// comparison.
TEST_F(NotificationManagerTest, TheManagerIsTheCentresDelegateWithTheSevenCategories) {
    EXPECT_EQ(center.delegate.lock().get(), manager.get());
    std::vector<std::string> categories;
    for (const auto& category : center.categories) {
        std::string text = category.identifier + ":";
        for (const auto& action : category.actions)
            text += " " + action.identifier + "=" + action.title +
                    (action.options == NotificationAction::foreground ? "(foreground)" : "");
        categories.push_back(text);
    }
    EXPECT_EQ(categories, (std::vector<std::string>{
                              "MEETING_PROMPT: RECORD=Записать(foreground) SKIP=Пропустить",
                              "REQUIRES_PAIRING:",
                              "TRANSCRIPTION_FAILED: OPEN_FOLDER=Открыть папку RETRY=Повторить",
                              "DICTATION_FAILED: OPEN_CLIP=Открыть",
                              "UPDATE_AVAILABLE: UPDATE_NOW=Обновить UPDATE_LATER=Позже",
                              "VERSION_BLOCKED: ROLLBACK_NOW=Откатить ROLLBACK_KEEP=Оставить",
                              "MY_TRANSCRIPTS_READY: OPEN=Открыть",
                          }));
}

// Answers are routed by the category in the banner's content, and title and identity are read from
// there too, so a bare MEETING_PROMPT still records but with neither. A plain click counts as
// RECORD and a dismissal as SKIP; content with no category calls nothing.
TEST_F(NotificationManagerTest, AnswersToThePromptAndThePairingBanner) {
    std::vector<std::string> calls;
    manager->onRecord.set([&](const NotificationManager::Context& c) {
        calls.push_back("record " + c.title.value_or("-") + " " + c.callIdentity.value_or("-"));
    });
    manager->onSkip.set(
        [&](const NotificationManager::Context& c) { calls.push_back("skip " + c.title.value_or("-")); });
    manager->onRequiresPairingClicked.set([&] { calls.push_back("pairing"); });

    auto answer = [&](NotificationContent content, std::string action) {
        bool completed = false;
        // The completion must have run by the time didReceive returns, even for an answer that
        // triggers no callback, because the platform waits for it.
        manager->didReceive({{now(), {"x", std::move(content), std::nullopt}}, std::move(action)},
                            [&] { completed = true; });
        EXPECT_TRUE(completed);
    };
    manager->notifySpontaneousCall("Zoom", "42");
    auto prompt = last();
    answer(prompt, std::string(NotificationResponse::defaultActionIdentifier));
    answer(prompt, "RECORD");
    answer(prompt, "SKIP");
    answer(prompt, std::string(NotificationResponse::dismissActionIdentifier));
    NotificationContent bare;
    bare.categoryIdentifier = "MEETING_PROMPT";
    answer(bare, "RECORD");
    NotificationContent pairing;
    pairing.categoryIdentifier = "REQUIRES_PAIRING";
    answer(pairing, "anything");
    answer(NotificationContent{}, "RECORD");
    EXPECT_EQ(calls, (std::vector<std::string>{"record Zoom 42", "record Zoom 42", "skip Zoom", "skip Zoom",
                                               "record - -", "pairing"}));

    std::optional<PresentationOptions> shown;
    manager->willPresent({now(), {}}, [&](PresentationOptions options) { shown = options; });
    EXPECT_EQ(shown, (PresentationOptions{.banner = true, .sound = true}));
}

} // namespace
} // namespace velnor::notiftest
