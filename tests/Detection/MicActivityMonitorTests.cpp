/*
 * Drives the microphone monitor with a simulated process list and checks which applications it
 * reports, in what order and on which executor. The fixture tests use a manual scheduler as main
 * executor and clock at once, so a test changes the process list, advances time by whole poll
 * intervals and compares the recorded callbacks. The two thread tests use real queues and the
 * system clock, with futures and queue flushes in place of mock time. With the default timing a
 * candidate needs 6 s of capture, and one whose process disappears is dropped 6 s after it was
 * last seen capturing.
 */
#include "Detection/MicActivityMonitor.hpp"
#include "Platform/Sim/SimulatedAudioProcessList.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Object = sim::SimulatedAudioProcessList::Object;
using Candidate = MicActivityMonitor::MicCandidate;

// The pid the monitor is told is its own. Other simulated processes start at 501 or 600, so they
// cannot meet the own-pid rule by accident.
constexpr std::int32_t ownPID = 100;

TEST(MicActivityMonitorCatalog, FoldsHelperProcessesToTheirApplication) {
    using Entry = MicActivityMonitor::AppEntry;
    struct Case {
        const char* process;
        std::optional<Entry> expected;
    };
    // Cutting a suffix is not enough to find the application: WebKit.GPU belongs to Safari and
    // plugincontainer to Firefox, whose identifiers differ from the helper's. A plain prefix match
    // would also go wrong, since "com.microsoft.teams" is a prefix of
    // "com.microsoft.teams2.helper", which must fold to teams2. The flag is true for browsers.
    const std::vector<Case> cases{
        {"us.zoom.CptHost", Entry{"Zoom", false, "us.zoom.xos"}},
        {"com.microsoft.teams2.helper", Entry{"Teams", false, "com.microsoft.teams2"}},
        {"com.microsoft.teams", Entry{"Teams", false, "com.microsoft.teams"}},
        {"ru.yandex.desktop.telemost.helper", Entry{"Телемост", false, "ru.yandex.desktop.telemost"}},
        {"com.hnc.Discord.helper", Entry{"Discord", false, "com.hnc.Discord"}},
        {"com.google.Chrome.helper.Renderer", Entry{"Chrome", true, "com.google.Chrome"}},
        {"com.apple.WebKit.GPU", Entry{"Safari", true, "com.apple.Safari"}},
        {"org.mozilla.plugincontainer", Entry{"Firefox", true, "org.mozilla.firefox"}},
        {"com.apple.Music", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MicActivityMonitor::appCatalog(c.process), c.expected) << c.process;
}

// Writes both callbacks into one list, so their order shows; both must run on `main`.
void recordEvents(MicActivityMonitor& monitor, Executor& main, std::vector<std::string>& events,
                  std::vector<std::optional<Candidate>>* candidates = nullptr) {
    // The callbacks keep references to `main` and `events`, so both must outlive the last report.
    // The set iterates in sorted order, which makes the text independent of the order of the
    // processes.
    monitor.setOnBrowserMicChanged([&main, &events](const std::set<std::string>& browsers) {
        EXPECT_EQ(Executor::current(), &main);
        std::string text = "browsers:";
        for (const auto& id : browsers)
            text += " " + id;
        events.push_back(text);
    });
    monitor.setOnCandidateChanged([&main, &events, candidates](const std::optional<Candidate>& candidate) {
        EXPECT_EQ(Executor::current(), &main);
        if (candidates)
            candidates->push_back(candidate);
        events.push_back("candidate: " + (candidate ? candidate->bundleID : std::string("none")));
    });
}

class MicActivityMonitorTest : public ::testing::Test {
protected:
    // Runs after every member is built, so the callbacks may refer to `events_` and `candidates_`
    // although these are declared after the monitor.
    MicActivityMonitorTest() { recordEvents(monitor_, scheduler_, events_, &candidates_); }

    void capture(std::int32_t pid, const char* bundleID, bool running = true) {
        processes_.set({pid, bundleID, running});
    }
    // `polls` more polls, one poll interval apart.
    void poll(int polls = 1) {
        for (int i = 0; i < polls; ++i)
            scheduler_.advance(1500ms);
    }
    std::vector<std::string> takeEvents() { return std::exchange(events_, {}); }

    ManualScheduler scheduler_;
    sim::SimulatedAudioProcessList processes_;
    CaptureLogSink log_;
    // The scheduler is passed twice, as the main executor and as the clock; polls go to its
    // separate "mic" executor. It must be declared before the monitor, whose initializer already
    // uses it.
    MicActivityMonitor monitor_{{processes_, scheduler_.makeExecutor("mic"), scheduler_, scheduler_, &log_},
                                ownPID};
    std::vector<std::optional<Candidate>> candidates_;
    std::vector<std::string> events_;
};

TEST_F(MicActivityMonitorTest, NativeApplicationCountsAfterTheHysteresisAndStopsWithItsCapture) {
    capture(501, "us.zoom.xos");
    monitor_.start();
    scheduler_.runUntilIdle(); // t = 0
    poll(3);                   // 1.5, 3, 4.5 s
    EXPECT_TRUE(candidates_.empty());
    poll(); // 6 s
    EXPECT_EQ(candidates_, (std::vector<std::optional<Candidate>>{Candidate{"Zoom", "us.zoom.xos", false}}));
    poll(2);
    EXPECT_EQ(candidates_.size(), 1u);

    // Still listed but no longer capturing: gone at once, and the hysteresis starts over.
    processes_.setRunningInput(501, false);
    // This poll is at 10.5 s. Capture is next seen at 12 s, so after four polls, at 16.5 s, the
    // new streak is just 4.5 s old; the fifth, at 18 s, completes the 6 s.
    poll();
    EXPECT_EQ(candidates_.back(), std::nullopt);
    processes_.setRunningInput(501, true);
    poll(4);
    EXPECT_EQ(candidates_.back(), std::nullopt);
    poll();
    EXPECT_EQ(candidates_.back(), (Candidate{"Zoom", "us.zoom.xos", false}));
    EXPECT_TRUE(log_.contains("candidate changed → "));
}

TEST_F(MicActivityMonitorTest, VanishedApplicationCountsUntilTheGraceRunsOut) {
    capture(501, "us.zoom.xos");
    monitor_.start();
    scheduler_.runUntilIdle();
    poll(4);
    ASSERT_EQ(candidates_.size(), 1u);
    processes_.remove(501); // quits while capturing; last seen capturing at 6 s
    poll(3);                // 7.5, 9, 10.5 s
    EXPECT_EQ(candidates_.size(), 1u);
    // At 10.5 s the process has been missing for 4.5 s and still counts. At 12 s it is exactly 6
    // s, so reaching the grace already ends it.
    poll(); // 12 s
    EXPECT_EQ(candidates_.back(), std::nullopt);

    // Forgotten: coming back is a new streak.
    capture(502, "us.zoom.xos");
    poll(3);
    EXPECT_EQ(candidates_.back(), std::nullopt);
}

TEST_F(MicActivityMonitorTest, UnreadableListOnlyTheGraceKeepsApplications) {
    capture(501, "com.hnc.Discord");
    monitor_.start();
    scheduler_.runUntilIdle();
    poll(4);
    processes_.failList(true);
    poll(3);
    EXPECT_EQ(candidates_.size(), 1u);
    poll();
    EXPECT_EQ(candidates_.back(), std::nullopt);
}

TEST_F(MicActivityMonitorTest, OwnProcessUnknownAndUnreadableProcessesNeverCount) {
    processes_.set({ownPID, "us.zoom.xos", true}); // never happens, but our pid is never someone else
    processes_.set({501, std::nullopt, true});
    processes_.set({502, "com.apple.Music", true});
    // Processes 503 to 505 belong to cataloged applications and are marked as running, so nothing
    // but their extra flags keeps them out. Ten polls cover 15 s, well beyond the hysteresis.
    processes_.set({503, "com.hnc.Discord", true, true});
    processes_.set({504, "com.microsoft.teams2", true, false, true});
    processes_.set({505, "com.google.Chrome", true, false, false, true});
    processes_.set({506, "", true});
    monitor_.start();
    scheduler_.runUntilIdle();
    poll(10);
    EXPECT_TRUE(events_.empty());
}

TEST_F(MicActivityMonitorTest, NativeIsPreferredBrowsersReportedFirstAndNeverFiltered) {
    struct Case {
        const char* name;
        std::vector<const char*> capturing;
        std::set<CallService> enabled;
        std::vector<std::string> expected;
    };
    const std::set<CallService> all{allCallServices.begin(), allCallServices.end()};
    // In "two browsers" and "two natives" the candidate is the one whose identifier sorts first,
    // not the one listed first: Discord wins over Zoom although Zoom has the lower pid. In "teams
    // disabled" just Zoom is enabled, which removes Teams but leaves Chrome, as the service filter
    // does not apply to browsers. The last case expects no browser event, so a silent Chrome
    // causes no report of an empty set.
    const std::vector<Case> cases{
        {"teams over chrome",
         {"com.google.Chrome.helper", "com.microsoft.teams"},
         all,
         {"browsers: com.google.Chrome", "candidate: com.microsoft.teams"}},
        {"two browsers",
         {"com.google.Chrome", "com.apple.WebKit.GPU"},
         all,
         {"browsers: com.apple.Safari com.google.Chrome", "candidate: com.apple.Safari"}},
        {"teams disabled",
         {"com.microsoft.teams", "com.google.Chrome"},
         {CallService::zoom},
         {"browsers: com.google.Chrome", "candidate: com.google.Chrome"}},
        {"two natives", {"us.zoom.xos", "com.hnc.Discord"}, all, {"candidate: com.hnc.Discord"}},
    };
    for (const auto& c : cases) {
        ManualScheduler scheduler;
        sim::SimulatedAudioProcessList processes;
        MicActivityMonitor monitor({processes, scheduler.makeExecutor("mic"), scheduler, scheduler, &log_},
                                   ownPID);
        std::vector<std::string> events;
        recordEvents(monitor, scheduler, events);
        monitor.setEnabledServices(c.enabled);
        std::int32_t pid = 600;
        // The main Chrome process listed but silent must not hide its capturing helper.
        processes.set({pid++, "com.google.Chrome", false});
        for (const auto* id : c.capturing)
            processes.set({pid++, id, true});
        monitor.start();
        scheduler.runUntilIdle();
        scheduler.advance(6s);
        EXPECT_EQ(events, c.expected) << c.name;
    }
}

TEST_F(MicActivityMonitorTest, RestartingReportsOnlyChanges) {
    capture(501, "com.google.Chrome");
    monitor_.start();
    monitor_.start();
    scheduler_.runUntilIdle();
    poll(4);
    EXPECT_EQ(takeEvents(),
              (std::vector<std::string>{"browsers: com.google.Chrome", "candidate: com.google.Chrome"}));
    monitor_.stop();
    poll(4);
    monitor_.start();
    scheduler_.runUntilIdle();
    poll(4);
    // Covers the stop, the pause and the restart together. Stopping sends no "candidate: none",
    // and passing the hysteresis again with the same application is not a change. The second of
    // the three starts found the monitor running and logged nothing.
    EXPECT_TRUE(takeEvents().empty());
    const auto texts = log_.texts("MicActivityMonitor");
    EXPECT_EQ(std::ranges::count_if(texts, [](const std::string& t) { return t.starts_with("starting — "); }),
              2);
    EXPECT_EQ(std::ranges::count(texts, std::string("stopped")), 1);
    EXPECT_NE(std::ranges::find(
                  texts, std::string("starting — interval=1.500000s hysteresis=6.000000s grace=6.000000s")),
              texts.end());
}

TEST(MicActivityMonitorThreads, PollsOnItsQueueAndCallsBackOnMain) {
    sim::SimulatedAudioProcessList processes;
    processes.set({501, "us.zoom.xos", true});
    SerialQueue main("com.velnor.tests.main");
    SerialQueue queue("com.velnor.tests.mic");
    CaptureLogSink log;
    std::promise<std::optional<Candidate>> reported;
    {
        MicActivityMonitor monitor({processes, queue, main, SystemClock::instance(), &log}, ownPID,
                                   {1ms, 0s, 6s});
        monitor.setOnCandidateChanged([&](const std::optional<Candidate>& candidate) {
            EXPECT_TRUE(main.isCurrent());
            // A promise accepts one value and throws on a second, so this relies on the unchanged
            // candidate not being reported again by later polls.
            reported.set_value(candidate);
        });
        monitor.start();
        auto answer = reported.get_future();
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(answer.get(), (Candidate{"Zoom", "us.zoom.xos", false}));
        monitor.stop();
        // The stop, then the cancelled poll task's unwinding, both run on the queue.
        ASSERT_TRUE(queue.syncWait(30s));
        ASSERT_TRUE(queue.syncWait(30s));
    }
}

// The delegate lets the monitor go on the main thread while a poll may be running on the monitor's
// queue: that poll finishes without reporting, and no other poll follows.
TEST(MicActivityMonitorThreads, GoingWhileAPollRunsEndsThePollingOnItsQueue) {
    // The first poll's process list is held until the monitor has gone.
    struct HeldList final : AudioProcessListProviding {
        std::promise<void> entered;
        std::shared_future<void> released;
        std::atomic<int> reads{0};
        std::vector<AudioProcessInfo> processes() override {
            // Just the first read signals and blocks. Later reads must pass freely, since setting
            // the promise again would throw; they are counted so that an extra poll shows up.
            if (reads++ == 0) {
                entered.set_value();
                released.wait();
            }
            // A native application and a browser are both capturing, and the hysteresis is zero,
            // so a poll that did report would reach the counters.
            return {{501, "us.zoom.xos", true}, {502, "com.google.Chrome", true}};
        }
    };
    CaptureLogSink log;
    HeldList list;
    std::promise<void> release;
    list.released = release.get_future().share();
    auto entered = list.entered.get_future();
    SerialQueue main("com.velnor.tests.main");
    SerialQueue queue("com.velnor.tests.mic");
    std::atomic<int> reports{0};

    auto monitor = std::make_unique<MicActivityMonitor>(
        MicActivityMonitor::Dependencies{list, queue, main, SystemClock::instance(), &log}, ownPID,
        MicActivityMonitor::Timing{1ms, 0s, 6s});
    monitor->setOnCandidateChanged([&](const std::optional<Candidate>&) { ++reports; });
    monitor->setOnBrowserMicChanged([&](const std::set<std::string>&) { ++reports; });
    monitor->start();
    ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);
    // The poll is certainly inside processes() here, as `entered` was awaited. Destruction must
    // not wait for that poll, because it is released only on the next line; waiting would
    // deadlock.
    monitor.reset();
    release.set_value();

    // The rest of the poll, the monitor's end and the cancelled task's unwinding run on the queue.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue.syncWait(30s));
    // Flushes the main queue as well, so that a callback already posted there would be counted
    // before the check.
    ASSERT_TRUE(main.syncWait(30s));
    EXPECT_EQ(list.reads, 1);
    EXPECT_EQ(reports, 0);
}

} // namespace
} // namespace velnor
