/*
 * Checks how browser tabs are gathered by scripts without making the reader wait. A call to tabs()
 * answers from a cache and schedules a pass; the pass checks permission, runs the listing script
 * through the runner and refills the cache for later calls. Most tests drive this on a manual
 * clock with simulated browsers, either through tabs() or by running a pass directly with
 * refreshNow(). A second fixture puts the call detector on top, and the last two tests use a real
 * queue to block a script halfway.
 */
#include "Detection/CallDetector.hpp"
#include "Detection/DefaultBrowserTabProvider.hpp"
#include "Detection/NSAppleScriptBrowserRunner.hpp"
#include "Platform/Sim/SimulatedBrowsers.hpp"
#include "Platform/Sim/SimulatedWorkspace.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"

#include <future>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

constexpr const char* chrome = "com.google.Chrome";
constexpr const char* safari = "com.apple.Safari";
constexpr const char* edge = "com.microsoft.edgemac";
constexpr const char* firefox = "org.mozilla.firefox";

class BrowserTabProviderTest : public ::testing::Test {
protected:
    // Safari names the title property of a tab differently from the other browsers, so each
    // simulated browser is installed with the word its own script dialect uses.
    BrowserTabProviderTest() {
        for (const auto& browser : BrowserCatalog::all())
            browsers_.install(browser.bundleID,
                              browser.scriptKind == BrowserCatalog::ScriptKind::safari ? "name" : "title");
    }

    void run(std::initializer_list<const char*> ids) {
        for (const auto* id : ids)
            browsers_.setRunning(id, true);
    }
    // The list begins with an application that has no bundle id, so every test using it also
    // checks that such an entry is tolerated.
    static std::vector<RunningAppLike> apps(std::initializer_list<const char*> ids) {
        std::vector<RunningAppLike> result{{std::nullopt, 1}};
        for (const auto* id : ids)
            result.push_back({id, 2});
        return result;
    }
    static BrowserTab tab(const char* id, std::string url, std::string title) {
        for (const auto& b : BrowserCatalog::all())
            if (b.bundleID == id)
                return {id, b.appName, std::move(url), std::move(title)};
        return {};
    }

    // The order of these members matters: the runner is built on the browsers and the provider on
    // the runner and scheduler, and destruction in reverse takes the provider away first.
    ManualScheduler scheduler_;
    sim::SimulatedBrowsers browsers_{[](Duration) {}};
    NSAppleScriptBrowserRunner runner_{browsers_};
    DefaultBrowserTabProvider provider_{runner_, scheduler_,
                                        scheduler_.makeExecutor("velnor.detection.browsertabs")};
};

TEST_F(BrowserTabProviderTest, ServesTabsOneCallLaterInCatalogueOrder) {
    run({chrome, safari, firefox});
    browsers_.setWindows(safari, {{{"https://telemost.yandex.ru/j/1", "Телемост"}}});
    // Two windows with one tab each, the second without a title. The tab is still expected in the
    // result, with an empty string as its title.
    browsers_.setWindows(chrome, {{{"https://a", "A"}}, {{"https://meet.google.com/x", std::nullopt}}});
    const auto running = apps({firefox, safari, chrome});

    // The first call finds an empty cache and merely schedules the pass, which runs in
    // runUntilIdle(). The second call then sees its result, with Chrome before Safari although the
    // running list names them the other way round.
    EXPECT_TRUE(provider_.tabs(running).empty());
    scheduler_.runUntilIdle();
    EXPECT_EQ(
        provider_.tabs(running),
        (std::vector<BrowserTab>{tab(chrome, "https://a", "A"), tab(chrome, "https://meet.google.com/x", ""),
                                 tab(safari, "https://telemost.yandex.ru/j/1", "Телемост")}));
    // Firefox is running but has no script dialect, so it must be neither scripted nor asked for
    // permission.
    EXPECT_EQ(browsers_.scriptsRun(firefox) + browsers_.permissionChecks(firefox), 0);
    EXPECT_TRUE(browsers_.refusedScripts().empty());
}

TEST_F(BrowserTabProviderTest, CallsWhileAPassIsInFlightScheduleNothing) {
    run({chrome});
    provider_.tabs(apps({chrome}));
    // This call comes before the scheduler has run the first pass. A second pass must not be
    // queued behind it, which the script count of 1 confirms.
    provider_.tabs(apps({chrome}));
    scheduler_.runUntilIdle();
    EXPECT_EQ(browsers_.scriptsRun(chrome), 1);
    // Once the pass has finished, the next call schedules another (due only after the interval).
    scheduler_.advance(20s);
    provider_.tabs(apps({chrome}));
    scheduler_.runUntilIdle();
    EXPECT_EQ(browsers_.scriptsRun(chrome), 2);
}

TEST_F(BrowserTabProviderTest, ABrowserIsFetchedAgainOnlyAfterItsInterval) {
    run({chrome, edge});
    // A prioritised browser is due again after 4 seconds, the others after 20. Edge is left out to
    // show both intervals side by side.
    provider_.prioritize({chrome});
    const std::set<std::string> running{chrome, edge};
    provider_.refreshNow(running);
    struct Step {
        Duration after; // since the first pass
        int chromeScripts;
        int edgeScripts;
    };
    // Each interval runs from that browser's own last fetch. Chrome is fetched at 0, 4, 19.9 and
    // 23.9 seconds: at 20 seconds only 0.1 has passed since its last fetch, so its count stays at
    // 3. Edge misses at 19.9 and is fetched at 20.
    const std::vector<Step> steps{{3900ms, 1, 1}, {4s, 2, 1}, {19900ms, 3, 1}, {20s, 3, 2}, {23900ms, 4, 2}};
    Duration elapsed{};
    for (const auto& step : steps) {
        // The steps give times since the first pass, so the clock moves by the difference from the
        // previous step.
        scheduler_.advance(step.after - elapsed);
        elapsed = step.after;
        provider_.refreshNow(running);
        EXPECT_EQ(browsers_.scriptsRun(chrome), step.chromeScripts) << toSeconds(step.after);
        EXPECT_EQ(browsers_.scriptsRun(edge), step.edgeScripts) << toSeconds(step.after);
    }
}

TEST_F(BrowserTabProviderTest, AFailedListingKeepsTheLastTabsForSixtySeconds) {
    run({chrome});
    browsers_.setWindows(chrome, {{{"https://meet.google.com/x", "Meet"}}});
    const std::set<std::string> running{chrome};
    provider_.refreshNow(running);
    // An answer this slow counts as a failed listing. Had it succeeded, the tabs would have been
    // renewed at 20 seconds and would outlive the checks below.
    browsers_.setScriptBehaviour(chrome, sim::SimulatedBrowsers::ScriptBehaviour::answers(10s));
    scheduler_.advance(20s);
    provider_.refreshNow(running);
    const auto entry = provider_.entry(chrome);
    ASSERT_TRUE(entry);
    // A failed listing says nothing about permission, so the earlier grant has to survive it.
    EXPECT_EQ(entry->permission, BrowserAutomationState::granted);

    // The sixty seconds run from the last good listing at 0, not from the failure at 20: 20 + 39 =
    // 59 still serves the tab, and one more second drops it. No pass runs in between, so the age
    // is checked on reading.
    scheduler_.advance(39s);
    EXPECT_EQ(provider_.cachedTabs(running).size(), 1u);
    scheduler_.advance(1s);
    EXPECT_TRUE(provider_.cachedTabs(running).empty());
}

TEST_F(BrowserTabProviderTest, RefusalsEmptyTheCacheAndReachTheStateReaders) {
    run({chrome, safari, edge, firefox});
    for (const auto* id : {chrome, safari, edge})
        browsers_.setWindows(id, {{{"https://a", "A"}}});
    const std::set<std::string> running{chrome, safari, edge, firefox};
    provider_.refreshNow(running);
    ASSERT_EQ(provider_.cachedTabs(running).size(), 3u);

    browsers_.setAutomationStatus(safari, AppleEvents::eventWouldRequireUserConsent);
    browsers_.setAutomationStatus(chrome, AppleEvents::eventWouldRequireUserConsent);
    // A permission check that knows nothing, then a listing refused for automation.
    browsers_.setAutomationStatus(edge, -1708);
    browsers_.setScriptBehaviour(edge, sim::SimulatedBrowsers::ScriptBehaviour::fails(-1743));
    // Taken before the second pass, so that an unchanged count proves the permission check came
    // first and kept the script from running.
    const int safariScripts = browsers_.scriptsRun(safari);
    scheduler_.advance(20s);
    provider_.refreshNow(running);

    EXPECT_TRUE(provider_.cachedTabs(running).empty());
    EXPECT_EQ(browsers_.scriptsRun(safari), safariScripts);
    // The denial comes from Edge: its permission check settled nothing, so the script was tried
    // and its refusal recorded. Edge is therefore missing from the list of browsers that still
    // need consent.
    EXPECT_TRUE(provider_.automationDenied());
    EXPECT_EQ(provider_.automationConsentNeeded(),
              (std::vector<BrowserRef>{{chrome, "Google Chrome"}, {safari, "Safari"}}));

    // Quitting browsers are forgotten at the next pass, refusals included.
    browsers_.setRunning(edge, false);
    // The clock has not moved since the last pass, so no browser is due for a fetch. Forgetting a
    // browser that left the running set does not wait for an interval.
    provider_.refreshNow({chrome, safari});
    EXPECT_FALSE(provider_.entry(edge));
    EXPECT_FALSE(provider_.automationDenied());
}

TEST_F(BrowserTabProviderTest, NotRunningAnswerKeepsWhatWasKnown) {
    run({chrome});
    browsers_.setWindows(chrome, {{{"https://a", "A"}}});
    provider_.refreshNow({chrome});
    // The provider is still told that Chrome runs while the browser itself says it does not. That
    // contradiction is treated as no news, so neither the tabs nor the permission are cleared.
    browsers_.setRunning(chrome, false); // the workspace still lists it
    scheduler_.advance(20s);
    provider_.refreshNow({chrome});
    EXPECT_EQ(provider_.cachedTabs({chrome}).size(), 1u);
    EXPECT_EQ(provider_.entry(chrome)->permission, BrowserAutomationState::granted);
}

// The detector on top of the real provider, runner and simulated browsers.
class BrowserTabDetectionTest : public BrowserTabProviderTest {
protected:
    // The base fixture is complete before the detector is built, so the provider can be handed
    // over here. One scheduler fills all three scheduling roles, which keeps timers and passes on
    // a single manual clock. The callbacks are set before start() so that no event is missed.
    BrowserTabDetectionTest()
        : detector_({scheduler_, scheduler_, scheduler_, desktop_, desktop_, provider_, &log_}) {
        detector_.onCallStarted = [this](const DetectedCall& call) { started_.push_back(call); };
        detector_.onCallEnded = [this] { ++ended_; };
        detector_.start();
    }
    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            scheduler_.advance(5s);
            scheduler_.runUntilIdle();
        }
    }

    sim::SimulatedWorkspace desktop_{[](Duration) {}};
    CaptureLogSink log_;
    CallDetector detector_;
    std::vector<DetectedCall> started_;
    int ended_ = 0;
};

TEST_F(BrowserTabDetectionTest, AMeetTabBecomesACallAndRefusalsReachTheHealth) {
    run({chrome, safari});
    desktop_.launch(chrome);
    const auto safariPid = desktop_.launch(safari);
    browsers_.setWindows(chrome, {{{"https://meet.google.com/abc-defg-hij", "Meet - abc-defg-hij"}}});
    browsers_.setAutomationStatus(safari, AppleEvents::eventWouldRequireUserConsent);

    // A single tick would not do: tabs fetched by a pass are handed out at a later call, so the
    // detector has to look again.
    tick(2);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].bundleID, chrome);
    EXPECT_EQ(started_[0].source, CallSource::tab);
    EXPECT_EQ(detector_.health().automationConsentNeeded, (std::vector<BrowserRef>{{safari, "Safari"}}));

    browsers_.setAutomationStatus(safari, AppleEvents::eventNotPermitted);
    // Five ticks are 25 seconds, enough to pass the 20 second interval after which Safari is asked
    // again and the changed answer is noticed.
    tick(5);
    EXPECT_TRUE(detector_.health().automationDenied);
    EXPECT_TRUE(detector_.health().automationConsentNeeded.empty());

    // The desktop and the browsers are separate simulations, so Safari has to leave both. Its
    // refusal then disappears from the health, while the call in Chrome must go on without an end.
    desktop_.quit(safariPid);
    browsers_.setRunning(safari, false);
    tick(2);
    EXPECT_FALSE(detector_.health().automationDenied);
    EXPECT_EQ(ended_, 0);
}

} // namespace
} // namespace velnor

namespace velnor {
namespace {

TEST(BrowserTabProviderThreads, ReadersNeverWaitForABrowserThatIsSlowToAnswer) {
    std::promise<void> scriptRunning;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Runs on the queue's thread in the middle of the script: it reports that the script has
    // begun, then holds it until the test lets go. set_value() throws when called twice, so one
    // script at most may block in this test.
    sim::SimulatedBrowsers browsers([&](Duration) {
        scriptRunning.set_value();
        released.wait();
    });
    browsers.install(chrome);
    browsers.setRunning(chrome, true);
    browsers.setWindows(chrome, {{{"https://meet.google.com/x", "Meet"}}});
    browsers.setScriptBehaviour(chrome, sim::SimulatedBrowsers::ScriptBehaviour::answers(1s));
    NSAppleScriptBrowserRunner runner(browsers);
    SerialQueue queue("velnor.detection.browsertabs", Priority::utility);
    DefaultBrowserTabProvider provider(runner, SystemClock::instance(), queue);
    const std::vector<RunningAppLike> running{{chrome, 2}};

    EXPECT_TRUE(provider.tabs(running).empty());
    // Without this wait the checks below could run before the script starts and would pass without
    // proving anything.
    scriptRunning.get_future().wait();
    // The script holds the queue; every reader still answers at once from the cache.
    EXPECT_TRUE(provider.tabs(running).empty());
    EXPECT_FALSE(provider.automationDenied());
    EXPECT_TRUE(provider.automationConsentNeeded().empty());
    // Setting priorities must not wait for the queue either. If any call up to here did, the test
    // would hang, because the script is released only on the next line.
    provider.prioritize({chrome});
    release.set_value();

    // Lets the pass finish, with a limit so that a stuck queue fails the test. Only then can the
    // tab be in the cache.
    ASSERT_TRUE(queue.syncWait(30s));
    EXPECT_EQ(provider.tabs(running).size(), 1u);
}

// The application's provider shares its runner with the passes. When the provider goes while a
// script runs on the queue, that pass still has its runner and asks no further browser.
TEST(BrowserTabProviderThreads, APassRunningWhenTheProviderGoesEndsWithItsRunner) {
    std::promise<void> scriptRunning;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    sim::SimulatedBrowsers browsers([&](Duration) {
        scriptRunning.set_value();
        released.wait();
    });
    for (const char* id : {chrome, edge}) {
        browsers.install(id);
        browsers.setRunning(id, true);
    }
    browsers.setScriptBehaviour(chrome, sim::SimulatedBrowsers::ScriptBehaviour::answers(1s));
    SerialQueue queue(DefaultBrowserTabProvider::queueLabel, Priority::utility);
    // The test keeps no pointer to the runner, so once the provider is gone the running pass has
    // to keep it alive by itself.
    auto provider = std::make_unique<DefaultBrowserTabProvider>(
        std::make_shared<NSAppleScriptBrowserRunner>(browsers), SystemClock::instance(), queue);

    EXPECT_TRUE(provider->tabs({{chrome, 2}, {edge, 3}}).empty());
    scriptRunning.get_future().wait();
    // Destroying the provider must not wait for the pass. The script is still held and is released
    // only afterwards, so waiting here would be a deadlock.
    provider.reset();
    release.set_value();

    ASSERT_TRUE(queue.syncWait(30s));
    // Chrome's script was already running and is allowed to end. Edge was next in the same pass,
    // and not even a permission check may reach it once the provider has gone.
    EXPECT_EQ(browsers.scriptsRun(chrome), 1);
    EXPECT_EQ(browsers.permissionChecks(edge), 0);
}

} // namespace
} // namespace velnor
