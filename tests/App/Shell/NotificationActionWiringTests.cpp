/*
 * Answers notification banners as a user would and checks what the app does in return, such as
 * starting or refusing a recording, skipping a call, requeuing a failed one or opening the wizard.
 * A test posts a banner through the manager, which hands it to the simulated centre; the answer
 * comes back on the centre's thread, and the wiring carries it over to the main queue. That queue
 * is mock time, so its work waits until the test drives it with settle() or pass(). Checks placed
 * between answer() and settle() therefore prove that nothing ran early on the centre's thread.
 */
#include "App/Shell/NotificationActionWiring.hpp"
#include "App/Shell/ShellServicesFixture.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Notifications/RealNotificationCenter.hpp"
#include "Platform/Sim/SimulatedNotificationCenter.hpp"
#include "Services/Storage/RecordingIdentity.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Origin = CallSessionPolicy::RecordingOrigin;
using ClickResult = sim::SimulatedNotificationCenter::ClickResult;

const std::string clickAction(NotificationResponse::defaultActionIdentifier);

// The real manager over the simulated desktop notification centre, whose thread answers the banners, wired to
// the shell's services; the main queue is mock time on the test's thread.
class NotificationActions : public ShellServices {
protected:
    // Set-up itself asks for the authorization status, and settling here puts that behind every
    // test. This is why permissionRereads already stands at 1 when a test body begins.
    NotificationActions() {
        wiring->configureNotifications();
        settle();
    }
    // The centre's thread may still be running an answer that reaches into the members, so wait
    // for it here, before any of them is destroyed.
    ~NotificationActions() override { EXPECT_TRUE(centre.waitUntilIdle()); }

    // Lets the centre finish what it was handed, then the main queue.
    void settle() {
        // The centre goes first because its thread is what feeds the main queue; draining the
        // queue first would miss the work an answer is about to put there.
        ASSERT_TRUE(centre.waitUntilIdle());
        rig.scheduler.runUntilIdle();
    }
    // The user answers a shown banner; the centre's thread runs the answer and its completion.
    void answer(const std::string& identifier, const std::string& action = clickAction) {
        // A banner just posted may still be on its way, and a click on one not yet shown would not
        // complete. The effects on the main queue are still pending when this returns.
        ASSERT_TRUE(centre.waitUntilIdle());
        EXPECT_EQ(centre.click(identifier, action).get(), ClickResult::completed);
    }
    // Returns the requests in the order they were handed over, so back() is the latest. Posting
    // the same identifier again adds an entry instead of replacing the earlier one.
    std::vector<NotificationRequest> requests(std::string_view identifier) const {
        std::vector<NotificationRequest> found;
        for (auto& request : centre.addLog())
            if (request.identifier == identifier)
                found.push_back(request);
        return found;
    }
    // Insists on the idle state so that the next case of a table starts from the same point as the
    // first.
    void stopRecording() {
        run(coordinator->stopRecording("manual"));
        ASSERT_EQ(state(), State::idle());
    }

    // The members from here down refer to the ones above them, so their order matters: the wiring
    // is destroyed first and the simulated centre last.
    sim::SimulatedNotificationCenter centre{rig.scheduler,
                                            {.initialStatus = AuthorizationStatus::authorized}};
    RealNotificationCenter center{centre};
    // The throttle record lives in a fresh in-memory store, so no banner is held back because of
    // what another test posted.
    std::shared_ptr<NotificationManager> manager = NotificationManager::create(
        {center, UserDefaults("velnor-tests-notif-throttle", std::make_shared<InMemoryDefaultsStore>()),
         rig.scheduler, rig.scheduler, [] { return TimeZone::utc(); }});
    int wizardOpenings = 0;
    int permissionRereads = 0;
    // Held by pointer so that a test can destroy the wiring while the manager and the centre live
    // on. The coordinator is passed as a function and looked up when needed.
    std::unique_ptr<NotificationActionWiring> wiring =
        std::make_unique<NotificationActionWiring>(NotificationActionWiring::Dependencies{
            .mainQueue = rig.scheduler,
            .clock = rig.scheduler,
            .notifications = *manager,
            .commands = commands,
            .callSession = callSession,
            .detector = detector,
            .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
            .reopenOnboarding = [this] { ++wizardOpenings; },
            .refreshPermissions = [this] { ++permissionRereads; },
            .logger = SystemLog("com.velnor.app", "AppDelegate", &systemLog)});
};

TEST_F(NotificationActions, RecordOnThePromptStartsARecordingFromThePromptAndWithdrawsIt) {
    // The prompt's own call, else the call the detector sees, else none. The offer to record again
    // after sleep is answered as a prompt without a call.
    struct Case {
        const char* name;
        std::function<void()> post;
        std::string banner;
        bool zoomCallActive;
        std::optional<std::string> origin;
    };
    // The returned closure keeps its own copy of the identity. A failed ASSERT inside it leaves
    // the closure, not the test.
    const auto prompt = [this](std::optional<std::string> identity) {
        return [this, identity] { ASSERT_TRUE(manager->notifySpontaneousCall("Zoom", identity)); };
    };
    // In the first row both sources are present and the prompt's "meet-42" wins over the active
    // Zoom call; in the second the prompt has none, so the detector's "us.zoom.xos" is used.
    const Case cases[] = {
        {"prompt with its call", prompt("meet-42"), "prompt", true, "meet-42"},
        {"prompt without a call, one active", prompt(std::nullopt), "prompt", true, "us.zoom.xos"},
        {"prompt without a call, none active", prompt(std::nullopt), "prompt", false, std::nullopt},
        {"offer after sleep", [this] { manager->notifyRecordingStoppedForSleep(true); },
         "recording-stopped-sleep", true, "us.zoom.xos"},
    };
    detector.setWatched(CallService::zoom, true);
    detector.start();
    const auto zoom = desktop.launch("us.zoom.xos");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "Zoom Meeting" title is what makes the detector see a call; the "Zoom Workplace"
        // window alone does not count as one.
        desktop.showTitles(zoom, c.zoomCallActive ? std::vector<std::string>{"Zoom Workplace", "Zoom Meeting"}
                                                  : std::vector<std::string>{"Zoom Workplace"});
        pass(40s); // past the detector's grace period
        // The expected origins depend on this, so a case stops here if the detector disagrees with
        // the table.
        ASSERT_EQ(detector.activeCall().has_value(), c.zoomCallActive);

        c.post();
        answer(c.banner);
        pass(3s);
        ASSERT_TRUE(state().isRecording());
        EXPECT_EQ(callSession.origin(), Origin::prompted(c.origin));
        EXPECT_FALSE(manager->isLive(c.banner));
        EXPECT_EQ(manager->currentPromptKey(), std::nullopt);
        stopRecording();
    }
    // One line for each of the four cases: the offer after sleep is logged under the same kind as
    // a real prompt.
    EXPECT_EQ(systemLines("notification RECORD — kind=spontaneousCall"), 4u);
}

TEST_F(NotificationActions, RecordWhileARecordingMayNotStartSaysWhyAndKeepsThePrompt) {
    settings->forgetDevice(); // pairing is required
    struct Case {
        std::string title;
        std::string body;
    };
    // An empty title would leave empty quotes in the message, so the second case expects the
    // general word «звонок» in its place.
    const Case cases[] = {
        {"Zoom", "Не удалось начать запись «Zoom»: устройство не привязано."},
        {"", "Не удалось начать запись «звонок»: устройство не привязано."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(manager->notifySpontaneousCall(c.title, "meet-42"));
        // Uses the button, where the previous test used a plain click; both ask for a recording.
        answer("prompt", "RECORD");
        pass(1s);
        settle();
        EXPECT_EQ(state(), State::idle());
        EXPECT_EQ(callSession.origin(), std::nullopt);
        EXPECT_TRUE(manager->isLive("prompt"));
        // The key is the identity with a prefix, "meet-42" becoming "call:meet-42". It must
        // survive the refusal so that the user can answer the same prompt again.
        EXPECT_EQ(manager->currentPromptKey(), "call:meet-42");
        // Must be an ASSERT: back() on an empty vector is undefined.
        ASSERT_FALSE(requests("recording-failed").empty());
        EXPECT_EQ(requests("recording-failed").back().content.body, c.body);
    }
    // The user asked: each attempt is told, none is held back by the window for automatic starts.
    EXPECT_EQ(requests("recording-failed").size(), 2u);
    EXPECT_EQ(systemLines("record from notification blocked: устройство не привязано"), 2u);
}

// A third outcome besides a recording and a failure. The user chose something else, so the prompt
// counts as answered and is withdrawn, but no failure is reported.
TEST_F(NotificationActions, ChoosingThePermissionsOverTheMicrophoneAloneStartsNothingYetAnswersThePrompt) {
    systemAudio.verdict = SystemAudioProbeResult::denied();
    alerts.answers = {0}; // open the permissions window
    ASSERT_TRUE(manager->notifySpontaneousCall("Zoom", "meet-42"));
    answer("prompt");
    pass(1s);
    EXPECT_EQ(state(), State::idle());
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Не будет записан звук собеседников");
    EXPECT_EQ(callSession.origin(), std::nullopt);
    EXPECT_FALSE(manager->isLive("prompt"));
    EXPECT_TRUE(requests("recording-failed").empty());
}

TEST_F(NotificationActions, AStartThatFailsIsToldWithItsErrorAndKeepsThePrompt) {
    // With no microphone the start is attempted and fails on the way, unlike the pairing case,
    // which is blocked beforehand.
    rig.hardware->unplug(rig.builtIn);
    ASSERT_TRUE(manager->notifySpontaneousCall("Zoom", "meet-42"));
    answer("prompt");
    pass(3s);
    settle();
    EXPECT_FALSE(state().isRecording());
    EXPECT_EQ(callSession.origin(), std::nullopt);
    EXPECT_TRUE(manager->isLive("prompt"));
    ASSERT_EQ(requests("recording-failed").size(), 1u);
    const std::string body = requests("recording-failed")[0].content.body;
    // rfind with position 0 can match only at the start, so this tests for a prefix and prints the
    // whole body on failure.
    EXPECT_EQ(body.rfind("Не удалось начать запись «Zoom»: Микрофон недоступен", 0), 0u) << body;
    EXPECT_EQ(systemLines("record from notification failed: Микрофон недоступен"), 1u);
    const auto failures = events("notificationRecordFailed");
    ASSERT_EQ(failures.size(), 1u);
    // The logged error has no full stop while the banner's sentence ends with one, so the stop is
    // added before comparing with the tail that starts at "Микрофон".
    EXPECT_EQ(failures[0].context->at("error") + ".", body.substr(body.find("Микрофон")));
}

TEST_F(NotificationActions, SkipSuppressesLaterPromptsOfThatCallOnly) {
    // A prompt without an identity names no call to suppress, so skipping it is logged but leaves
    // the policy's list empty.
    ASSERT_TRUE(manager->notifySpontaneousCall("Zoom", std::nullopt));
    answer("prompt", "SKIP");
    settle();
    EXPECT_TRUE(callSession.skipped().empty());

    ASSERT_TRUE(manager->notifySpontaneousCall("Zoom", "meet-42"));
    answer("prompt", "SKIP");
    EXPECT_FALSE(callSession.shouldSuppressPrompt("meet-42", rig.scheduler.now()))
        << "the policy changes on the main queue, not on the centre's thread";
    settle();
    EXPECT_TRUE(callSession.shouldSuppressPrompt("meet-42", rig.scheduler.now()));
    EXPECT_FALSE(callSession.shouldSuppressPrompt("meet-43", rig.scheduler.now()));
    EXPECT_EQ(systemLines("notification SKIP — kind=spontaneousCall"), 2u);
    EXPECT_EQ(state(), State::idle());
}

TEST_F(NotificationActions, ThePairingBannerOpensTheWizardOnTheMainQueueWhileTheShellLives) {
    manager->notifyRequiresPairing();
    answer("requires-pairing");
    EXPECT_EQ(wizardOpenings, 0) << "not on the centre's thread";
    settle();
    EXPECT_EQ(wizardOpenings, 1);

    // An answer the main queue reaches only after the shell is gone is dropped.
    rig.scheduler.advance(11min); // past the topic's window
    manager->notifyRequiresPairing();
    // The order is the point: the answer is already waiting in the main queue when the wiring
    // goes, and settle() then reaches it with no shell behind it. The count stays at 1.
    answer("requires-pairing");
    wiring.reset();
    settle();
    EXPECT_EQ(wizardOpenings, 1);
}

TEST_F(NotificationActions, RetryOnAFailedProcessingBannerQueuesTheRecordingOnce) {
    std::vector<ProcessingJob> listed; // each job once, as first listed
    // Watches from before the first press and compares by id alone, so a job is kept as it was
    // when first listed and later changes of stage do not overwrite it.
    Subscription watch = coordinator->processingQueue().jobs().observe([&](const auto& jobs) {
        for (const auto& job : jobs)
            if (std::ranges::none_of(listed, [&](const auto& seen) { return seen.id == job.id; }))
                listed.push_back(job);
    });
    const Uuid jobId = Uuid::random();
    const Date startedAt = rig.scheduler.now() - 1h;
    const auto post = [&] {
        manager->notifyTranscriptionFailed(startedAt, "сбой распознавания", jobId, recordings / "a-mic.caf",
                                           recordings / "a-system.caf", 61.5);
    };
    // Pressed twice before the main queue gets to either press: the queue keeps one.
    post();
    answer("transcription-failed-" + jobId.toString(), "RETRY");
    post();
    answer("transcription-failed-" + jobId.toString(), "RETRY");
    settle();
    ASSERT_EQ(listed.size(), 1u);
    const ProcessingJob& job = listed[0];
    EXPECT_EQ(job.id, jobId);
    EXPECT_EQ(job.micURL, recordings / "a-mic.caf");
    EXPECT_EQ(job.systemURL, recordings / "a-system.caf");
    EXPECT_EQ(job.duration, 61.5);
    EXPECT_LT(std::chrono::abs(job.createdAt - startedAt), 1ms) << "kept as seconds in the banner";
    EXPECT_EQ(job.stage, ProcessingJob::Stage::queued);
    // Two log lines against one listed job show that both presses were handled and that the second
    // was dropped as a duplicate.
    EXPECT_EQ(systemLines("retrying transcription for jobId=" + jobId.toString()), 2u);
}

TEST_F(NotificationActions, RetryOnAGivenUpBannerRemovesItSoASecondPressQueuesNothing) {
    std::vector<Uuid> listed;
    Subscription watch = coordinator->processingQueue().jobs().observe([&](const auto& jobs) {
        for (const auto& job : jobs)
            if (std::ranges::find(listed, job.id) == listed.end())
                listed.push_back(job.id);
    });
    const std::string baseName = "2023-11-15_01-13-20";
    const std::string bannerID = "transcription-failed-" + baseName;
    std::optional<bool> told;
    // This banner carries no job id; the retry derives one from the base name, which is why the
    // same function gives the expected value below.
    manager->notifyRecordingGaveUp({baseName, rig.scheduler.now(), recordings / "b-mic.caf",
                                    recordings / "b-system.caf", 5, "сбой", true},
                                   [&](bool shown) { told = shown; });
    settle();
    // Comparing the optional with true also fails when the callback was never called, as told
    // would still be empty.
    ASSERT_EQ(told, true);
    ASSERT_TRUE(manager->isLive(bannerID));

    answer(bannerID, "RETRY");
    settle();
    EXPECT_FALSE(manager->isLive(bannerID));
    EXPECT_EQ(listed, std::vector<Uuid>{RecordingIdentity::clientJobIDForBaseName(baseName)});
    // Lets the queued job run to its end and leave the queue before the second press.
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return jobs().empty(); }, serverCallBound));

    // Clicks the centre directly because answer() expects a completed click, and here the banner
    // must already be gone.
    EXPECT_EQ(centre.click(bannerID, "RETRY").get(), ClickResult::noSuchNotification);
    settle();
    EXPECT_EQ(listed.size(), 1u);
}

TEST_F(NotificationActions, AFailureTextFromAnyThreadReachesTheMenuThroughTheCoordinator) {
    // Joining first makes the next check exact: the call has returned, yet the text is not
    // published until the main queue runs.
    std::thread failing([&] { manager->notifyCaptureStopped("Устройство отключено"); });
    failing.join();
    EXPECT_EQ(coordinator->lastFailure().get(), std::nullopt);
    settle();
    EXPECT_EQ(coordinator->lastFailure().get(), "Запись остановлена: Устройство отключено");
}

TEST_F(NotificationActions, EveryAuthorizationAnswerRereadsThePermissionsOnce) {
    EXPECT_EQ(permissionRereads, 1) << "the status asked for at set-up";
    // Denied and authorized are both tried, since each answer must cause exactly one reread
    // whichever way it goes.
    centre.setAuthorizationStatus(AuthorizationStatus::denied);
    manager->refreshAuthorizationStatus();
    settle();
    EXPECT_EQ(permissionRereads, 2);
    centre.setAuthorizationStatus(AuthorizationStatus::authorized);
    manager->refreshAuthorizationStatus();
    settle();
    EXPECT_EQ(permissionRereads, 3);
}

} // namespace
} // namespace velnor
