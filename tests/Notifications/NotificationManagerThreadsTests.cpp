/*
 * Runs the manager over the real centre adapter and a simulated desktop, so that adds and clicks
 * complete on another thread than the one that posts. The tests act, wait on
 * desktop.waitUntilIdle() or a future, and then read the delivered set, the live set and their
 * counters; read sooner, these could miss completions still under way. Callbacks may run off the
 * test's thread, so their counters are atomic.
 */
#include "Notifications/NotificationManager.hpp"
#include "Notifications/RealNotificationCenter.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Platform/Sim/SimulatedNotificationCenter.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Support/Dates.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// The manager over the simulated desktop centre: completions and answers arrive on the centre's thread
// while banners are posted from several others.
struct ManagerThreadsTest : ::testing::Test {
    // Members are built top to bottom, and each layer needs the ones above: desktop the scheduler,
    // adapter the desktop, manager nearly everything. The manager therefore comes last and is
    // released first.
    ManualScheduler scheduler;
    sim::SimulatedNotificationCenter desktop{scheduler, {.initialStatus = AuthorizationStatus::authorized}};
    RealNotificationCenter center{desktop};
    UserDefaults defaults{"velnor-tests-notif-throttle", std::make_shared<InMemoryDefaultsStore>()};
    std::atomic<bool> busy{false};
    sim::RecordingWorkspace workspace;
    std::shared_ptr<NotificationManager> manager = NotificationManager::create(
        {center, defaults, scheduler, scheduler, [] { return TimeZone::utc(); }, {}, &workspace});

    std::set<std::string> delivered() {
        std::set<std::string> ids;
        for (const auto& notification : desktop.delivered())
            ids.insert(notification.request.identifier);
        return ids;
    }
};

// Four threads with 25 jobs each give 100 distinct failure banners. Each is shown or held back
// depending on the busy flag at that instant, and one thread's flush may post what another
// deferred. The prompt is not checked at the end, because its fate depends on how the threads
// interleave.
TEST_F(ManagerThreadsTest, BannersFromSeveralThreadsAreShownOrHeldAndNoneIsLost) {
    manager->isQuietPeriod.set([this] { return busy.load(); });
    std::atomic<int> failures{0};
    manager->onFailureRecorded.set([&](const std::string&) { ++failures; });

    constexpr int threads = 4;
    constexpr int perThread = 25;
    std::vector<std::thread> posters;
    std::set<std::string> expected;
    std::vector<std::vector<Uuid>> jobs(threads);
    // Filled before the threads start, so they only read jobs and need no lock.
    for (auto& list : jobs)
        for (int i = 0; i < perThread; ++i) {
            list.push_back(Uuid::random());
            expected.insert("transcription-failed-" + list.back().toString());
        }
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                manager->notifyTranscriptionFailed(scheduler.now(), "сбой", jobs[t][i], "/r/mic.caf",
                                                   std::nullopt, 1);
                manager->notifyCaptureStopped("поток " + std::to_string(t));
                manager->notifySpontaneousCall("Zoom", std::to_string(t));
                // Takes effect only while this thread's prompt is the current one; another thread
                // may have replaced it, and then the key no longer matches.
                manager->withdrawPrompt("callEnded", "call:" + std::to_string(t));
                manager->flushDeferred(scheduler.now());
            }
        });
    // Meanwhile the shell turns busy and back, and installs its callbacks anew.
    for (int i = 0; i < 200; ++i) {
        busy = i % 2 == 0;
        manager->onRecord.set([](const NotificationManager::Context&) {});
        manager->isRecordingActive.set([] { return false; });
    }
    for (auto& poster : posters)
        poster.join();
    busy = false;
    // Banners deferred after their thread's last flush are still held. With the posters joined no
    // new ones can come, so this call empties the store.
    manager->flushDeferred(scheduler.now());
    ASSERT_TRUE(desktop.waitUntilIdle());

    EXPECT_EQ(failures.load(), threads * perThread);
    auto shown = delivered();
    for (const auto& id : expected)
        EXPECT_TRUE(shown.contains(id) && manager->isLive(id)) << id;
    EXPECT_TRUE(shown.contains("capture-stopped"));
    EXPECT_TRUE(manager->deferredIdentifiers().empty());
}

// The callback counts only when title and identity both survived the trip through the banner.
// get() waits until the answer is completed, after which the counter can be read.
TEST_F(ManagerThreadsTest, AClickOnThePromptReachesTheShellAndCompletes) {
    std::atomic<int> records{0};
    manager->onRecord.set([&](const NotificationManager::Context& context) {
        if (context.title == "Zoom" && context.callIdentity == "7")
            ++records;
    });
    ASSERT_TRUE(manager->notifySpontaneousCall("Zoom", "7"));
    ASSERT_TRUE(desktop.waitUntilIdle());
    EXPECT_TRUE(manager->isLive("prompt"));
    EXPECT_EQ(desktop.click("prompt", "RECORD").get(),
              sim::SimulatedNotificationCenter::ClickResult::completed);
    EXPECT_EQ(records.load(), 1);
    EXPECT_EQ(desktop.categories().size(), 7u);
}

// The manager is dropped while answers may still be under way. The callback passed to
// requestAuthorization must be answered all the same, whereas the shell's status callback must
// stay silent.
TEST_F(ManagerThreadsTest, CompletionsAfterTheManagerIsGoneDoNothingButTheCallerIsAnswered) {
    std::atomic<bool> changed{false};
    manager->onAuthorizationStatusChanged.set([&](bool) { changed = true; });
    std::optional<bool> granted;
    manager->notifyRequiresPairing();
    manager->reconcileAtLaunch();
    manager->requestAuthorization([&](bool value) { granted = value; });
    manager.reset();
    ASSERT_TRUE(desktop.waitUntilIdle());
    // Permission answers arrive through this queue; without running it, changed would stay false
    // merely because nothing had been delivered.
    scheduler.runUntilIdle();
    EXPECT_EQ(granted, true);
    EXPECT_FALSE(changed.load());
}

TEST_F(ManagerThreadsTest, ClicksOnEachBannerKindFromAnotherThreadReachTheirActions) {
    using Click = sim::SimulatedNotificationCenter::ClickResult;
    std::atomic<int> retries{0}, updates{0}, rollbacks{0}, pairings{0};
    // The retry callback runs off the test's thread and an optional is not atomic, so the write is
    // locked; the read comes after the join.
    std::mutex retriedMutex;
    std::optional<Uuid> retriedJob;
    manager->onRetryTranscription.set([&](const NotificationManager::FailedTranscriptionContext& context) {
        std::lock_guard lock(retriedMutex);
        retriedJob = context.jobId;
        ++retries;
    });
    manager->onUpdateNow.set([&] { ++updates; });
    manager->onRollbackNow.set([&] { ++rollbacks; });
    manager->onRequiresPairingClicked.set([&] { ++pairings; });

    const std::string baseName = "2026-12-17_07-00-00";
    // The banner is named after the recording's base name, while the retry callback receives a job
    // id derived from that name, which is compared further down.
    const std::string gaveUpID = "transcription-failed-" + baseName;
    std::promise<bool> told;
    manager->notifyRecordingGaveUp(
        {baseName, scheduler.now(), "/r/mic.caf", "/r/system.caf", 5, std::nullopt, true},
        [&](bool value) { told.set_value(value); });
    EXPECT_TRUE(told.get_future().get());
    manager->notifyRequiresPairing();
    manager->notifyDictationRecognitionFailed("/d/clip-1.caf");
    manager->notifyUpdateAvailable("2.4", "", false);
    ASSERT_TRUE(desktop.waitUntilIdle());

    // The user answers from elsewhere while the centre calls the manager on its own thread.
    std::vector<Click> results;
    std::thread user([&] {
        results.push_back(desktop.click("update").get());
        manager->notifyVersionBlocked("2.4", "2.3", false); // replaces the offer under "update"
        // The new banner reuses the identifier just clicked, so its delivery has to be awaited; an
        // early click could still land on the old offer.
        desktop.waitUntilIdle();
        results.push_back(desktop.click("update", "ROLLBACK_NOW").get());
        results.push_back(desktop.click("requires-pairing").get());
        results.push_back(desktop.click("dictation-failed-clip-1.caf", "OPEN_CLIP").get());
        results.push_back(desktop.click(gaveUpID, "RETRY").get());
    });
    user.join();
    ASSERT_TRUE(desktop.waitUntilIdle());

    EXPECT_EQ(results, std::vector<Click>(5, Click::completed));
    EXPECT_EQ(updates.load(), 1);
    EXPECT_EQ(rollbacks.load(), 1);
    EXPECT_EQ(pairings.load(), 1);
    EXPECT_EQ(workspace.revealedFiles(), std::vector<std::filesystem::path>{"/d/clip-1.caf"});
    EXPECT_EQ(retries.load(), 1);
    EXPECT_EQ(retriedJob, RecordingIdentity::clientJobIDForBaseName(baseName));
    EXPECT_FALSE(manager->isLive(gaveUpID)) << "retried: nothing left to press again";
    // The retry withdrew the banner, so a second press finds nothing and the count stays at 1.
    // Otherwise one recording could be retried twice.
    EXPECT_EQ(desktop.click(gaveUpID, "RETRY").get(), Click::noSuchNotification);
    EXPECT_EQ(retries.load(), 1);
}

// The caller hears the centre's verdict, not that a post was attempted. Waiting on the future also
// keeps the promise alive until the callback has used it.
TEST_F(ManagerThreadsTest, ARefusedGivenUpBannerIsNotCountedAsTold) {
    desktop.setAddError(Error("Уведомления запрещены", "UNErrorDomain", 1));
    std::promise<bool> told;
    manager->notifyRecordingGaveUp(
        {"2026-12-17_07-00-00", scheduler.now(), "/r/mic.caf", std::nullopt, 3, std::nullopt, false},
        [&](bool value) { told.set_value(value); });
    EXPECT_FALSE(told.get_future().get());
}

} // namespace
} // namespace velnor
