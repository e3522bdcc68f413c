/*
 * Drives the tap rebuild controller on a hand-advanced clock, so debounce, retry and burst delays
 * are checked without real waiting. The fixture supplies the current route through one callback
 * and records rebuild attempts in another; a test changes the route or the failing flag, signals,
 * and then advances the clock. The silence policy needs no clock: each call brings the run length
 * as a number, and state is kept between calls, so the order of observations matters.
 */
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Capture/RebuildQueue.hpp"
#include "Capture/TapRebuildController.hpp"
#include "Support/Error.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Action = SilenceAfterSoundPolicy::Action;
using Kind = Action::Kind;

class TapRebuildControllerTest : public ::testing::Test {
protected:
    TapRebuildControllerTest() {
        // Built in the body, once the other members exist, because both callbacks reach them
        // through this. queue gets its executor from scheduler, so scheduler has to stay declared
        // before it.
        controller = std::make_shared<TapRebuildController>(
            queue, TapRebuildController::Timing{}, [this] { return route; },
            [this](const std::optional<OutputRoute>& to) {
                // Recorded before the possible throw, so attempts and rebuiltFor include failed
                // rebuilds too.
                attempts.push_back(toSeconds(scheduler.monotonicNow().time_since_epoch()));
                rebuiltFor.push_back(to);
                if (failing)
                    throw Error("сбой", VelnorErrorCode(1));
            });
        controller->start(route);
    }
    double now() const { return toSeconds(scheduler.monotonicNow().time_since_epoch()); }

    CaptureLogs logs;
    ManualScheduler scheduler;
    ExecutorRebuildQueue queue{scheduler.makeExecutor("com.velnor.app.systemaudio.rebuild")};
    std::optional<OutputRoute> route = OutputRoute{"Speakers", 48000};
    bool failing = false;
    std::vector<double> attempts;
    std::vector<std::optional<OutputRoute>> rebuiltFor;
    std::shared_ptr<TapRebuildController> controller;
};

TEST_F(TapRebuildControllerTest, SignalsWithinTheDebounceGiveOneEvaluation) {
    route = OutputRoute{"Headset", 44100};
    controller->signal(false);
    scheduler.advance(100ms);
    controller->signal(false);
    controller->signal(false);
    // The signals at 0 and 100 ms all fall within the 250 ms debounce; the extra second shows that
    // no second evaluation follows.
    scheduler.advance(1s);
    EXPECT_EQ(rebuiltFor, (std::vector<std::optional<OutputRoute>>{route}));
    const auto changed = logs.named("systemTapRouteChanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].context,
              (VelLog::Context{
                  {"uidChanged", "true"}, {"rateFrom", "48000"}, {"rateTo", "44100"}, {"forced", "false"}}));
    EXPECT_EQ(logs.count("systemTapRebuilt"), 1u);
}

TEST_F(TapRebuildControllerTest, AnUnchangedRouteRebuildsOnlyWhenForced) {
    controller->signal(false);
    scheduler.advance(1s);
    EXPECT_TRUE(rebuiltFor.empty());
    EXPECT_EQ(logs.count("systemTapRouteChanged"), 0u);
    controller->signal(true);
    scheduler.advance(1s);
    EXPECT_EQ(rebuiltFor.size(), 1u);
    EXPECT_EQ(logs.named("systemTapRouteChanged").at(0).context->at("forced"), "true");
}

TEST_F(TapRebuildControllerTest, AForcedSignalDuringARebuildLeadsToASecondRebuild) {
    failing = true;
    route = OutputRoute{"Headset", 48000};
    controller->signal(false);
    scheduler.advance(300ms); // first attempt failed; waiting 0.3 s for the second
    ASSERT_EQ(attempts.size(), 1u);
    // At 0.3 s the controller is between the attempt at 0.25 s and the retry at 0.55 s. The retry
    // succeeds but answers the earlier signal, so the forced one is still owed its own rebuild.
    controller->signal(true);
    failing = false;
    scheduler.advance(300ms);
    EXPECT_EQ(attempts.size(), 2u);
    scheduler.advance(1s);
    EXPECT_EQ(attempts.size(), 3u) << "the remembered forced signal rebuilt once more";
    scheduler.advance(10s);
    EXPECT_EQ(attempts.size(), 3u);
}

TEST_F(TapRebuildControllerTest, StopVoidsScheduledWork) {
    route = OutputRoute{"Headset", 48000};
    controller->signal(false);
    scheduler.advance(100ms);
    controller->stop();
    scheduler.advance(1s);
    EXPECT_TRUE(attempts.empty());

    // route is still the headset, so the speakers as baseline make the unforced signal below count
    // as a change.
    controller->start(OutputRoute{"Speakers", 48000});
    failing = true;
    controller->signal(false);
    scheduler.advance(260ms);
    ASSERT_EQ(attempts.size(), 1u);
    controller->stop();
    controller->signal(false); // ignored while stopped
    // Covers both the retry due 0.3 s after the failure and a burst 5 s later, had stop left
    // either scheduled.
    scheduler.advance(20s);
    EXPECT_EQ(attempts.size(), 1u);
}

TEST_F(TapRebuildControllerTest, FailingRebuildsAreRetriedInBurstsForever) {
    failing = true;
    route = OutputRoute{"Headset", 48000};
    const double start = now();
    controller->signal(false);
    // Ends just before the ninth attempt, due at 12.05 s, so the third burst is still open and
    // failedBurstCount covers only the two finished ones.
    scheduler.advance(12s);
    // Attempts 0.25 s after the signal, then 0.3 s apart; the next burst 5 s after the last failure.
    const std::vector<double> expected{0.25, 0.55, 0.85, 5.85, 6.15, 6.45, 11.45, 11.75};
    ASSERT_EQ(attempts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(attempts[i] - start, expected[i], 1e-6) << i;
    EXPECT_EQ(controller->failedBurstCount(), 2);
    const auto failures = logs.named("systemTapRebuildFailed");
    ASSERT_EQ(failures.size(), expected.size());
    // The error text is compared with itself, so the key must be present but its wording is free.
    EXPECT_EQ(
        failures[0].context,
        (VelLog::Context{{"attempt", "1"}, {"burst", "1"}, {"error", failures[0].context->at("error")}}));
    EXPECT_EQ(failures[3].context->at("burst"), "2");
    EXPECT_EQ(failures[6].context->at("burst"), "3");
    EXPECT_EQ(failures[6].context->at("attempt"), "1");

    failing = false;
    scheduler.advance(1s);
    EXPECT_EQ(controller->failedBurstCount(), 0);
    EXPECT_EQ(logs.named("systemTapRebuilt").back().context,
              (VelLog::Context{{"attempt", "3"}, {"rate", "48000"}}));
}

TEST(SilenceAfterSoundPolicyTest, AsksForRebuildsEveryMinuteOfOneSilentRun) {
    SilenceAfterSoundPolicy policy;
    // Each pair is a silent run in seconds and the expected answer. 61 passes the first minute and
    // 121 the second, while 90 lies between and asks for nothing; the drop to 0 reports the
    // length, 121, and the 2 rebuilds.
    const std::vector<std::pair<double, Action>> steps{
        {0, Action{}},
        {59, Action{}},
        {61, Action{Kind::rebuildNow, 1, 61, 0}},
        {90, Action{}},
        {121, Action{Kind::rebuildNow, 2, 121, 0}},
        {0, Action{Kind::silenceEnded, 0, 121, 2}},
        {30, Action{}},
        {0, Action{}}, // a run without rebuilds ends quietly
    };
    for (const auto& [run, action] : steps)
        EXPECT_EQ(policy.observe(true, run), action) << run;
}

TEST(SilenceAfterSoundPolicyTest, StopsAfterTenRebuildsAndNeverActsWithoutSound) {
    SilenceAfterSoundPolicy never;
    for (double run : {0.0, 60.0, 600.0, 0.0})
        EXPECT_EQ(never.observe(false, run), Action{});

    SilenceAfterSoundPolicy policy;
    int rebuilds = 0;
    // The comparison adds 1 for each rebuild request. The count stops at 10 while the run itself
    // grows on to 720 s.
    for (int minute = 1; minute <= 12; ++minute)
        rebuilds += policy.observe(true, minute * 60.0).kind == Kind::rebuildNow;
    EXPECT_EQ(rebuilds, 10);
    EXPECT_EQ(policy.observe(true, 0), (Action{Kind::silenceEnded, 0, 720, 10}));
    EXPECT_EQ(policy.observe(true, 60).kind, Kind::noAction);
}

} // namespace
} // namespace velnor
