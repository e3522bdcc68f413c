/*
 * Runs the call detector tick by tick against a simulated desktop, a fake tab source and two
 * hand-driven schedulers. On a 5 s tick the detector chooses on the main scheduler what to read,
 * reads window titles in the background, and decides back on main whether a call started, goes on,
 * is missing or has ended. Tests change the evidence between ticks and watch callbacks, counters
 * and log. A missing call ends after 5 ticks, or 7 for a tab call; an unreadable one is first held
 * for maxBlindTicks. The last test uses a real queue.
 */
#include "Detection/CallDetector.hpp"
#include "Platform/Sim/SimulatedWorkspace.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// Hands the detector whatever a test puts in open and counts the reads, so a test can also prove
// that tabs were not looked at. The priority sets are kept in order, the latest at the back.
class FakeTabProvider final : public BrowserTabProviding {
public:
    void prioritize(const std::set<std::string>& ids) override { prioritized.push_back(ids); }
    std::vector<BrowserTab> tabs(const std::vector<RunningAppLike>&) override {
        ++tabReads;
        return open;
    }
    bool automationDenied() const override { return denied; }
    std::vector<BrowserRef> automationConsentNeeded() const override { return {}; }

    std::vector<BrowserTab> open;
    bool denied = false;
    int tabReads = 0;
    std::vector<std::set<std::string>> prioritized;
};

BrowserTab chromeTab(std::string url, std::string title = "Meet") {
    return BrowserTab{"com.google.Chrome", "Google Chrome", std::move(url), std::move(title)};
}

class CallDetectorTest : public ::testing::Test {
protected:
    CallDetectorTest()
        : CallDetectorTest(CallDetector::Timing{}) {}
    // Takes the timing so that a derived fixture can change it; TEST_F itself needs the default
    // constructor above. The callbacks are set in the body, before start, when the members they
    // write to exist although they are declared after detector_.
    explicit CallDetectorTest(CallDetector::Timing timing)
        : detector_({scheduler_, background_, scheduler_, desktop_, desktop_, tabs_, &log_}, timing) {
        detector_.onCallStarted = [this](const DetectedCall& call) { started_.push_back(call); };
        detector_.onCallEnded = [this] { ++ended_; };
        detector_.onDetectionHealthChanged = [this](const DetectionHealth& h) { health_.push_back(h); };
        detector_.start();
    }

    // One timer period: the tick, its background read and the decision step.
    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            // The order follows the work: the timer posts a read to background_, which posts its
            // result back to scheduler_. Without the last call the assertions would run before the
            // decision.
            scheduler_.advance(5s);
            background_.runUntilIdle();
            scheduler_.runUntilIdle();
        }
    }
    // Ticks until the call ends; the number of ticks it took, or -1 after `limit` ticks.
    int ticksUntilEnd(int limit) {
        const int before = ended_;
        for (int i = 1; i <= limit; ++i) {
            tick();
            if (ended_ > before) {
                return i;
            }
        }
        return -1;
    }

    ManualScheduler scheduler_;
    ManualScheduler background_;
    sim::SimulatedWorkspace desktop_{[](Duration) {}};
    FakeTabProvider tabs_;
    CaptureLogSink log_;
    CallDetector detector_;
    std::vector<DetectedCall> started_;
    int ended_ = 0;
    std::vector<DetectionHealth> health_;
};

TEST_F(CallDetectorTest, MeetingWindowStartsTheCallOnceAndEndsAfterGrace) {
    const auto zoom = desktop_.launch("us.zoom.xos");
    desktop_.showTitles(zoom, {"Zoom Workplace"});
    tick(2);
    EXPECT_TRUE(started_.empty());

    desktop_.showTitles(zoom, {"Zoom Workplace", "Zoom Meeting"});
    tick();
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0], (DetectedCall{"Zoom", "us.zoom.xos", std::nullopt, CallSource::window}));
    tick(3);
    EXPECT_EQ(started_.size(), 1u);

    desktop_.showTitles(zoom, {"Zoom Workplace"}); // readable, no meeting: evidence it is gone
    // Five ticks of 5 s make 25 s of grace; the first tick without the meeting window already
    // counts as one.
    EXPECT_EQ(ticksUntilEnd(10), 5);
    EXPECT_EQ(detector_.activeCall(), std::nullopt);
    EXPECT_EQ(detector_.lastEndedCall()->identity(), "us.zoom.xos");
    EXPECT_EQ(std::ranges::count(log_.texts(), "call disappeared — grace period started"), 1);
}

TEST_F(CallDetectorTest, CallSeenAgainDuringGraceCarriesOn) {
    const auto teams = desktop_.launch("com.microsoft.teams2");
    desktop_.showTitles(teams, {"Sync | Microsoft Teams Meeting"});
    tick();
    desktop_.showTitles(teams, {});
    // Uses up two of the five grace ticks. If the meeting's return did not reset the count, the
    // second loss would end the call after three ticks instead of five.
    tick(2);
    EXPECT_EQ(detector_.emptyTicks(), 2);
    desktop_.showTitles(teams, {"Sync | Microsoft Teams Meeting"});
    tick();
    EXPECT_EQ(detector_.emptyTicks(), 0);
    desktop_.showTitles(teams, {});
    EXPECT_EQ(ticksUntilEnd(10), 5); // a fresh countdown
    EXPECT_EQ(started_.size(), 1u);
}

TEST_F(CallDetectorTest, MeetingKeyChangeIsANewStartWithoutAnEnd) {
    tabs_.open = {chromeTab("https://meet.google.com/abc-defg-hij")};
    tick();
    // Same browser, other meeting key. The identity joins bundle identifier and key with #, so
    // this is a different call, and it replaces the first without an end callback.
    tabs_.open = {chromeTab("https://meet.google.com/xyz-wxyz-xyz")};
    tick();
    ASSERT_EQ(started_.size(), 2u);
    EXPECT_EQ(started_[1].identity(), "com.google.Chrome#xyz-wxyz-xyz");
    EXPECT_EQ(ended_, 0);

    tabs_.open.clear();
    EXPECT_EQ(ticksUntilEnd(10), 7); // tab calls get the longer grace
}

TEST_F(CallDetectorTest, ActiveCallIsKeptAmongSeveralCandidatesAndItsBrowserPrioritised) {
    tabs_.open = {chromeTab("https://telemost.yandex.ru/j/555")};
    tick();
    const auto zoom = desktop_.launch("us.zoom.xos");
    desktop_.showTitles(zoom, {"Zoom Meeting"}); // window candidates come first, but the active call wins
    // Puts Safari on the microphone; Chrome joins the priority set below because it holds the
    // active call.
    detector_.setBrowserMicBundleIDs({"com.apple.Safari"});
    tick(3);
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(detector_.activeCall()->identity(), "com.google.Chrome#555");
    EXPECT_EQ(tabs_.prioritized.back(), (std::set<std::string>{"com.apple.Safari", "com.google.Chrome"}));
}

TEST_F(CallDetectorTest, UnreadableWindowHoldsTheCallThenCountsAsMissing) {
    const auto zoom = desktop_.launch("us.zoom.xos");
    desktop_.showTitles(zoom, {"Zoom Meeting"});
    tick();
    desktop_.hang(zoom, 3s); // beyond the read time-out
    // An unreadable window proves nothing, so the call is held for maxBlindTicks ticks before the
    // usual five of grace begin.
    EXPECT_EQ(ticksUntilEnd(30), CallDetector::maxBlindTicks + 5);
    EXPECT_EQ(std::ranges::count(log_.texts(), "call disappeared — grace period started"), 1);
}

TEST_F(CallDetectorTest, WithdrawnAccessibilityIsReportedAndTheMicrophoneKeepsTheCall) {
    const auto zoom = desktop_.launch("us.zoom.xos");
    desktop_.showTitles(zoom, {"Zoom Meeting"});
    tick();
    desktop_.setTrusted(false);
    // The name differs from the window's Zoom, but without a meeting key the identity is the
    // bundle identifier alone, so the call merely changes its source.
    detector_.setMicCandidate(DetectedCall{"zoom.us", "us.zoom.xos", std::nullopt, CallSource::microphone});
    // Goes well past the third tick, on which a microphone-only candidate without windows is
    // otherwise dropped; that rule does not act while windows cannot be read.
    tick(30);
    ASSERT_EQ(health_.size(), 1u);
    EXPECT_TRUE(health_[0].accessibilityMissing);
    EXPECT_EQ(started_.size(), 1u); // same identity: the same call, now on microphone evidence
    EXPECT_EQ(detector_.activeCall()->source, CallSource::microphone);
    EXPECT_EQ(ended_, 0);
    EXPECT_EQ(desktop_.reads().size(), 1u); // no window is read without the permission

    desktop_.setTrusted(true);
    tick();
    EXPECT_EQ(health_.size(), 2u);
}

TEST_F(CallDetectorTest, WithdrawnAccessibilityWithoutMicrophoneEndsAfterTheHold) {
    const auto zoom = desktop_.launch("us.zoom.xos");
    desktop_.showTitles(zoom, {"Zoom Meeting"});
    tick();
    desktop_.setTrusted(false);
    // Losing the permission ends a call on the same schedule as a hanging window: first the hold,
    // then the grace.
    EXPECT_EQ(ticksUntilEnd(30), CallDetector::maxBlindTicks + 5);
}

TEST_F(CallDetectorTest, MicrophoneOnlyCandidateWithoutWindowsIsDroppedOnTheThirdTick) {
    desktop_.launch("us.zoom.xos"); // no titled window
    detector_.setMicCandidate(DetectedCall{"zoom.us", "us.zoom.xos", std::nullopt, CallSource::microphone});
    tick();
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].source, CallSource::microphone);
    tick(2);
    EXPECT_TRUE(log_.contains("mic-only candidate dropped"));
    // Dropped from the third tick on, so the call runs out its grace from there.
    EXPECT_EQ(ticksUntilEnd(10), 4);
}

// A browser as microphone candidate starts no call, and the open Teams tab is not enough evidence
// either. Once the browser is named in setBrowserMicBundleIDs the same tab counts, with abc from
// its address as the key.
TEST_F(CallDetectorTest, BrowserOnTheMicrophoneIsNeverAMicrophoneCallButLetsTeamsTabsCount) {
    desktop_.launch("com.google.Chrome");
    detector_.setMicCandidate(
        DetectedCall{"Google Chrome", "com.google.Chrome", std::nullopt, CallSource::microphone});
    tabs_.open = {chromeTab("https://teams.microsoft.com/l/meetup-join/abc/0", "Microsoft Teams")};
    tick(2);
    EXPECT_TRUE(started_.empty());

    detector_.setBrowserMicBundleIDs({"com.google.Chrome"});
    tick();
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].identity(), "com.google.Chrome#abc");
    EXPECT_EQ(started_[0].source, CallSource::tab);
}

TEST_F(CallDetectorTest, StartTwiceIsOneTimerAndStopDiscardsAReadInFlight) {
    detector_.start();
    const auto zoom = desktop_.launch("us.zoom.xos");
    desktop_.showTitles(zoom, {"Zoom Meeting"});
    // A tick while the previous read still runs is skipped, not queued.
    scheduler_.advance(5s);
    // background_ has not run since the first tick, so that read is still pending. A second timer
    // or a queued read would make the count below larger than 1.
    scheduler_.advance(5s);
    EXPECT_EQ(background_.runUntilIdle(), 1u);

    detector_.stop();
    scheduler_.runUntilIdle();
    EXPECT_TRUE(started_.empty()); // the late result was dropped

    detector_.start();
    tick();
    ASSERT_EQ(started_.size(), 1u);
    detector_.stop();
    desktop_.showTitles(zoom, {});
    // Ten ticks are twice the grace, so ended_ staying at 0 shows that the countdown stands still
    // while the detector is stopped.
    tick(10);
    EXPECT_EQ(ended_, 0);
    detector_.start();
    tick(5);
    EXPECT_EQ(ended_, 1); // the kept call ends once ticking resumes
}

TEST_F(CallDetectorTest, ApplicationLaunchedDuringTheReadIsNotYetEvidence) {
    const auto zoom = desktop_.launch("us.zoom.xos");
    desktop_.showTitles(zoom, {"Zoom Meeting"});
    tick();
    // From here the test takes tick() apart to fit a launch between choosing and deciding. At
    // decision time the application runs again but was not among those read, so the absence of a
    // meeting window is not established.
    desktop_.quit(zoom);
    scheduler_.advance(5s); // the tick has chosen what to read: nothing
    desktop_.showTitles(desktop_.launch("us.zoom.xos"), {});
    background_.runUntilIdle();
    scheduler_.runUntilIdle();
    EXPECT_EQ(detector_.emptyTicks(), 0); // unread, so the call is blind rather than missing
    tick();
    EXPECT_EQ(detector_.emptyTicks(), 1); // read now: no meeting window
}

class ShortCapDetectorTest : public CallDetectorTest {
protected:
    // Static because it supplies an argument to the base constructor, before the object's own
    // members exist.
    static CallDetector::Timing shortCap() {
        CallDetector::Timing timing;
        timing.micOnlyMaxDuration = 10min;
        return timing;
    }
    ShortCapDetectorTest()
        : CallDetectorTest(shortCap()) {}
};

TEST_F(ShortCapDetectorTest, MicrophoneOnlyCallIsDroppedAtTheCapUntilItsIdentityChanges) {
    const auto zoom = desktop_.launch("us.zoom.xos");
    // The window matters: with none, the candidate would be dropped on the third tick and not
    // reach the cap.
    desktop_.showTitles(zoom, {"Zoom Workplace"}); // a window, but no meeting title
    detector_.setMicCandidate(DetectedCall{"zoom.us", "us.zoom.xos", std::nullopt, CallSource::microphone});
    tick();
    ASSERT_EQ(started_.size(), 1u);
    // Dividing the durations gives a plain number, 120 ticks to the cap; the ten extra leave room
    // for the five ticks of grace.
    tick(static_cast<int>(10min / 5s) + 10);
    EXPECT_TRUE(log_.contains("force-dropped"));
    EXPECT_EQ(ended_, 1);
    tick(20);
    EXPECT_EQ(started_.size(), 1u); // still the capped identity

    detector_.setMicCandidate(
        DetectedCall{"Teams", "com.microsoft.teams2", std::nullopt, CallSource::microphone});
    desktop_.showTitles(desktop_.launch("com.microsoft.teams2"), {"Chat"});
    tick();
    EXPECT_EQ(started_.size(), 2u);
}

TEST_F(CallDetectorTest, StructuredLogTellsTheCountdownWithoutTheMeetingKey) {
    TempHome home;
    VelLogWriter::Options options;
    options.file = home.path() / "velnor.log";
    options.systemLogSink = &log_;
    VelLogWriter writer(std::move(options), SystemClock::instance(), "com.velnor.tests.detection.vellog");
    std::optional<VelLog::ScopedWriter> installed(std::in_place, writer);

    tabs_.open = {chromeTab("https://meet.google.com/abc-defg-hij")};
    tick();
    tabs_.open.clear();
    // Two missed ticks, a return, then seven more: the log has to show emptyTicks 2 at the return
    // and 7 at the end, the full grace of a tab call.
    tick(2);
    tabs_.open = {chromeTab("https://meet.google.com/abc-defg-hij")};
    tick();
    tabs_.open.clear();
    tick(7);
    desktop_.showTitles(desktop_.launch("us.zoom.xos"), {"Zoom Meeting"});
    tick();
    desktop_.setTrusted(false);
    // Two blind ticks, yet callDetectorHold is expected once: the hold is not logged again on each
    // tick.
    tick(2);

    ASSERT_TRUE(writer.flush(30s));
    installed.reset();
    std::vector<std::pair<std::string, VelLog::Context>> events;
    for (const auto& event : readLogEvents(*writer.file())) {
        if (event.event != "callDetectorSummary") {
            events.emplace_back(event.event, event.context.value_or(VelLog::Context{}));
        }
    }
    using C = VelLog::Context;
    const std::vector<std::pair<std::string, VelLog::Context>> expected{
        {"callDetected", C{{"app", "Meet"}, {"source", "tab"}, {"id", "com.google.Chrome hasKey=1"}}},
        {"callMissing", C{{"app", "Meet"}, {"source", "tab"}}},
        {"callReappeared", C{{"app", "Meet"}, {"emptyTicks", "2"}}},
        {"callMissing", C{{"app", "Meet"}, {"source", "tab"}}},
        {"callEnded", C{{"app", "Meet"}, {"emptyTicks", "7"}}},
        {"callDetected", C{{"app", "Zoom"}, {"source", "window"}, {"id", "us.zoom.xos hasKey=0"}}},
        {"callDetectorHold", C{{"app", "Zoom"}, {"why", "noAccessibility"}}},
    };
    EXPECT_EQ(events, expected);
}

TEST_F(CallDetectorTest, UnwatchedBrowserServicesExamineNoTabs) {
    // These are the services a tab could count for here; with all four unwatched the provider is
    // not even asked.
    for (auto service : {CallService::zoom, CallService::telemost, CallService::meet, CallService::teams}) {
        detector_.setWatched(service, false);
    }
    tabs_.open = {chromeTab("https://meet.google.com/abc-defg-hij")};
    tick(3);
    EXPECT_EQ(tabs_.tabReads, 0);
    EXPECT_TRUE(started_.empty());
}

TEST(CallDetectorThreadTest, WindowsAreReadOnTheirOwnQueueAndDecidedOnMain) {
    ManualScheduler main;
    // A real queue, so the read leaves the test's thread; the callback checks that the decision
    // still arrives on main.
    SerialQueue reads("com.velnor.app.tests.windowreads", Priority::utility);
    sim::SimulatedWorkspace desktop([](Duration) {});
    FakeTabProvider tabs;
    CallDetector detector({main, reads, main, desktop, desktop, tabs});
    std::vector<DetectedCall> started;
    detector.onCallStarted = [&](const DetectedCall& call) {
        EXPECT_TRUE(main.isCurrent());
        started.push_back(call);
    };
    desktop.showTitles(desktop.launch("us.zoom.xos"), {"Zoom Meeting"});
    detector.start();
    main.advance(5s);
    // advance fires the timer but does not wait for the other thread. Its result arrives at an
    // unknown moment, so main is run until the call shows up, for at most 10 s.
    EXPECT_TRUE(main.runUntil([&] { return !started.empty(); }, 10s));
    detector.stop();
}

} // namespace
} // namespace velnor
