/*
 * Runs a DictationRecorder over scripted audio and mock time to pin when its engine graph is kept,
 * released, rebuilt or dropped. The tests arm the recorder, press and release with start and stop,
 * inject input changes, wakes and file faults, and then advance or drain the scheduler before they
 * check the outcome. Results come from state shared through the rig: the number of engines made,
 * the event records, the log and the callback lists. Rounds that need a recorder with no past, or
 * one built over changed input, call make first.
 */
#include "Dictation/Fixtures/RecorderRig.hpp"

#include <deque>

namespace velnor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using DictationRecorderGraphTest = RecorderRig;

TEST_F(DictationRecorderGraphTest, KeepAliveWindowsFollowTheInputAndTheSeries) {
    struct Case {
        bool bluetooth;
        bool inSeries;
        double seconds;
    };
    for (const Case c : {Case{false, false, 1.0}, {false, true, 1.0}, {true, false, 1.5}, {true, true, 8.0}})
        EXPECT_EQ(DictationRecorder::keepAlive(c.bluetooth, c.inSeries), c.seconds);

    struct Scenario {
        DictationInputKind kind;
        double first;
        double second;
    };
    // An input of unknown kind gets the Bluetooth windows, 1.5 s alone and 8 s in a series, while
    // the built-in one stays at 1 s in both cases.
    for (const Scenario s : {Scenario{DictationInputKind::builtIn, 1.0, 1.0},
                             {DictationInputKind::bluetooth, 1.5, 8.0},
                             {DictationInputKind::unknown, 1.5, 8.0}}) {
        audio.input.snapshot.kind = s.kind;
        make();
        recorder->arm();
        recorder->start(false);
        recorder->stop();
        // Both sides of the limit are checked: for Bluetooth the engine still runs 1499 ms after
        // the stop and is off at 1500 ms.
        scheduler.advance(seconds(s.first) - 1ms);
        EXPECT_TRUE(engine().running) << toString(s.kind);
        scheduler.advance(1ms);
        EXPECT_FALSE(engine().running) << toString(s.kind);
        EXPECT_TRUE(log.contains("dictation engine idle-stopped (mic released)"));

        // A second clip that starts within 30 s of the first: a series.
        scheduler.advance(20s);
        recorder->start(false);
        EXPECT_TRUE(recorder->lastClipWasCold()) << "the idle stop closed the microphone";
        recorder->stop();
        // The two clips began 21 s apart (21.5 s for Bluetooth), inside the 30 s that make a
        // series, so a Bluetooth engine now waits 8 s.
        scheduler.advance(seconds(s.second) - 1ms);
        EXPECT_TRUE(engine().running) << toString(s.kind);
        scheduler.advance(1ms);
        EXPECT_FALSE(engine().running) << toString(s.kind);
        recorder->disarm();
    }
}

TEST_F(DictationRecorderGraphTest, AFailedStartWithoutAGraphWaitsTheLongWindowAndThenFindsNothingToStop) {
    std::vector<std::pair<bool, bool>> asked;
    // Records what the recorder asks and forwards to the real rule, so the windows themselves do
    // not change.
    make({.keepAliveWindow = [&](bool bluetooth, bool inSeries) {
        asked.emplace_back(bluetooth, inSeries);
        return DictationRecorder::keepAlive(bluetooth, inSeries);
    }});
    recorder->arm();
    using Call = sim::FaultInjectingExtAudioFileService::Call;
    faults.failNext(Call::create, {AudioStatus::permissionDenied});
    EXPECT_THROW(recorder->start(false), Error);
    // The graph goes while the file is being made, and the file fails too.
    hooked.beforeCreate = [&] { recorder->disarm(); };
    faults.failNext(Call::create, {AudioStatus::permissionDenied});
    recorder->arm();
    EXPECT_THROW(recorder->start(false), Error);
    // At the first failure the graph was there to say that the input is not Bluetooth. At the
    // second it was gone, so the recorder assumes Bluetooth and waits 1.5 s instead of 1 s.
    // Neither counts as a series.
    EXPECT_EQ(asked, (std::vector<std::pair<bool, bool>>{{false, false}, {true, false}}));
    log.clear();
    // Ten seconds outlast both windows, so an idle stop that still found an engine to close would
    // have been logged by now.
    scheduler.advance(10s);
    EXPECT_FALSE(log.contains("idle-stopped"));
}

// Idle-stop work that has already begun cannot be cancelled: these timers run whenever the test says.
class LateTimers final : public Executor {
public:
    explicit LateTimers(Clock& clock)
        : clock_(clock) {}
    // Posted and delayed work share one queue in order of arrival, and nothing runs until
    // runOldest.
    bool post(Work work) override {
        pending.push_back(std::move(work));
        return true;
    }
    // The delay is ignored, and the returned handle has no tie to the queued work, so cancelling
    // it cannot take that work out of pending.
    TimerHandle postAfter(Duration, Work work) override {
        pending.push_back(std::move(work));
        return TimerHandle::make();
    }
    Clock& clock() override { return clock_; }
    const char* label() const override { return "late"; }
    // The entry leaves the queue before it runs, so the work may schedule more. Needs a pending
    // entry, because front on an empty deque is undefined.
    void runOldest() {
        Work work = std::move(pending.front());
        pending.pop_front();
        work();
    }
    std::deque<Work> pending;

private:
    Clock& clock_;
};

TEST_F(DictationRecorderGraphTest, AnIdleStopOvertakenByANewPressNeverClosesTheMicrophone) {
    LateTimers late(scheduler);
    // Replaces the rig's recorder with one whose third executor is late. The idle stops land
    // there, one for each stop.
    recorder = DictationRecorder::create(audio, hooked, folder, {rebuild, callbacks, late}, {});
    recorder->arm();
    recorder->start(false);
    recorder->stop();
    recorder->start(false); // warm: the first idle stop is already on its way
    late.runOldest();
    EXPECT_TRUE(engine().running) << "a clip records";
    recorder->stop();
    // The first stop's work has run and left the queue, so this entry belongs to the stop just
    // made.
    ASSERT_EQ(late.pending.size(), 1u);
    recorder->start(false);
    recorder->stop();
    ASSERT_EQ(late.pending.size(), 2u);
    // No clip records now, so a running clip cannot hold this idle stop back; its outdated epoch
    // has to.
    late.runOldest();
    EXPECT_TRUE(engine().running) << "scheduled before the last press: its epoch is old";
    late.runOldest();
    EXPECT_FALSE(engine().running);
}

TEST_F(DictationRecorderGraphTest, ConfigurationChangeStormsAreDampedAndAFreshPressLiftsThePause) {
    recorder->arm();
    auto change = [&] {
        audio.input.snapshot.targetDevice += 1; // never an echo
        engine().configurationChanged();
        scheduler.runUntilIdle();
    };
    // The changes fall at 0, 1, 2 and 3 s. Three of them rebuild and the fourth is refused, which
    // gives four engines with the one from arming, and a final false in reArmed.
    for (int i = 0; i < 4; ++i) {
        change();
        scheduler.advance(1s);
    }
    EXPECT_EQ(audio.made, 1 + 3);
    EXPECT_EQ(reArmed, (std::vector<bool>{true, true, true, false}));
    const auto guard = events.contexts("dictationRebuildLoopGuard");
    ASSERT_EQ(guard.size(), 1u);
    EXPECT_EQ(guard[0], (VelLog::Context{{"rebuilds", "3"}, {"windowSec", "10"}, {"pauseSec", "30"}}));
    EXPECT_EQ(events.count("dictationConfigChange"), 4u) << "refused changes are still logged";

    // The clock stood at 4 s, so this change comes at 24 s, 21 s into the 30 s pause.
    scheduler.advance(20s);
    change();
    EXPECT_EQ(audio.made, 4);
    EXPECT_EQ(events.count("dictationRebuildLoopGuard"), 1u) << "no new record during the pause";
    scheduler.advance(10s); // 31 s after the refusal
    change();
    EXPECT_EQ(audio.made, 5);
    EXPECT_EQ(reArmed.back(), true);

    // Another storm, then a press that resets the guard.
    for (int i = 0; i < 3; ++i)
        change();
    // The rebuild at 34 s already counts in the 10 s window, so two of these three changes pass,
    // taking the count from 5 to 7, and the third is refused.
    EXPECT_EQ(audio.made, 7);
    EXPECT_EQ(reArmed.back(), false);
    // Without this press the change 1 s later would still fall inside the new pause and be
    // refused.
    recorder->start(true);
    recorder->stop();
    scheduler.advance(1s); // idle-stopped
    change();
    EXPECT_EQ(reArmed.back(), true);
}

TEST_F(DictationRecorderGraphTest, TheEchoOfBuildingIsIgnoredButTheSameChangeAfterTheEngineRanRebuilds) {
    recorder->arm();
    // The input is still the one the graph was built for and the engine has not run yet, so the
    // notification is dropped without a rebuild, a callback or an event.
    engine().configurationChanged();
    scheduler.runUntilIdle();
    EXPECT_EQ(audio.made, 1);
    EXPECT_TRUE(reArmed.empty());
    EXPECT_EQ(events.count("dictationConfigChange"), 0u);

    recorder->start(false);
    recorder->stop();
    scheduler.advance(1s);
    // The input is the same as before. What differs is that the engine has run since it was built,
    // so the notification no longer passes for an echo.
    engine().configurationChanged();
    scheduler.runUntilIdle();
    EXPECT_EQ(audio.made, 2);
    EXPECT_EQ(events.contexts("dictationRearm").back().at("reason"), "configChange");
}

TEST_F(DictationRecorderGraphTest, AChangeDuringAClipTellsTheOwnerFirstAndRebuildsOnlyWhenTheClipEnded) {
    recorder->arm();
    std::vector<std::string> order;
    recorder->onDeviceChange = [&] {
        // Each entry carries the number of engines made so far: deviceChange:1 shows that the
        // owner was told before the rebuild, and reArmed:1:2 that it succeeded with a second
        // engine.
        order.push_back("deviceChange:" + std::to_string(audio.made));
        recorder->stop();
    };
    recorder->onReArmed = [&](bool ok) {
        order.push_back("reArmed:" + std::to_string(ok) + ":" + std::to_string(audio.made));
    };
    recorder->start(false);
    engine().configurationChanged();
    scheduler.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"deviceChange:1", "reArmed:1:2"}));
    EXPECT_EQ(events.contexts("dictationConfigChange").back(),
              (VelLog::Context{{"recording", "1"}, {"forced", "0"}}));
    scheduler.advance(10s);
    EXPECT_FALSE(log.contains("idle-stopped")) << "the stop's idle stop found a new epoch";

    // A clip the owner keeps open: nothing is rebuilt.
    order.clear();
    recorder->onDeviceChange = [&] { order.push_back("deviceChange"); };
    recorder->start(false);
    engine().configurationChanged();
    scheduler.runUntilIdle();
    // The owner still hears a successful re-arm, but the count stays at 2: the graph under the
    // open clip was kept.
    EXPECT_EQ(order, (std::vector<std::string>{"deviceChange", "reArmed:1:2"}));
    EXPECT_TRUE(recorder->isRecording());

    // Without a device-change handler the owner hears an auto-stop.
    recorder->stop();
    recorder->onDeviceChange = nullptr;
    recorder->start(false);
    engine().configurationChanged();
    scheduler.runUntilIdle();
    EXPECT_EQ(autoStops, 1);
}

TEST_F(DictationRecorderGraphTest, DefaultInputChangesAreReconciledOnceAfterHalfASecond) {
    recorder->arm();
    audio.input.snapshot.targetDevice = 8;
    audio.changeDefaultInput();
    // Each notification gets its own check half a second later, here at 500 and 700 ms. The second
    // one does not postpone the first, which 200 + 299 + 1 ms reaches exactly.
    scheduler.advance(200ms);
    audio.changeDefaultInput();
    scheduler.advance(299ms);
    EXPECT_EQ(audio.made, 1) << "not before half a second";
    scheduler.advance(1ms);
    EXPECT_EQ(audio.made, 2);
    scheduler.advance(1s);
    EXPECT_EQ(audio.made, 2) << "the second check found the generation changed";
    EXPECT_EQ(events.contexts("dictationRearm").back().at("reason"), "defaultInputChanged");

    // Away and back within the delay: the graph still fits.
    audio.input.snapshot.targetDevice = 9;
    audio.changeDefaultInput();
    audio.input.snapshot.targetDevice = 8;
    scheduler.advance(1s);
    EXPECT_EQ(audio.made, 2);

    // Gone while idle: torn down, and the next press finds nothing.
    audio.input.snapshot.targetDevice = kAudioObjectUnknown;
    audio.changeDefaultInput();
    scheduler.advance(1s);
    EXPECT_EQ(audio.liveEngines(), 0);
    EXPECT_EQ(events.contexts("dictationDefaultInputChanged"),
              (std::vector<VelLog::Context>{{{"noInput", "1"}}}));
    try {
        recorder->start(false);
        ADD_FAILURE() << "started";
    } catch (const DictationError& e) {
        EXPECT_EQ(e.errorDescription(), "Микрофон не найден");
    }
    // The press tried to build a graph again, and the record shows that it ended without one.
    EXPECT_EQ(events.contexts("dictationRearm").back().at("afterType"), "none");

    // The policy changing is handled the same way.
    audio.input.snapshot.targetDevice = 8;
    // The device came back without a notification, so the policy change alone causes the rebuild.
    recorder->inputPolicyChanged();
    scheduler.advance(1s);
    EXPECT_EQ(audio.liveEngines(), 1);
}

TEST_F(DictationRecorderGraphTest, WakeDropsAnIdleGraphButNeverOneUnderAClip) {
    recorder->arm();
    audio.wake();
    scheduler.runUntilIdle();
    EXPECT_EQ(audio.liveEngines(), 0);
    EXPECT_EQ(events.contexts("dictationWake"), (std::vector<VelLog::Context>{{{"graphDropped", "1"}}}));
    recorder->start(false);
    EXPECT_TRUE(recorder->lastClipWasCold());
    // The press itself rebuilt the dropped graph, which is why the clip is cold and the reason is
    // notBuilt.
    EXPECT_EQ(events.contexts("dictationRearm").back().at("reason"), "notBuilt");
    // A wake under a clip writes no event, so the count stays at 1, and the 512 frames delivered
    // afterwards still reach the same clip.
    audio.wake();
    scheduler.runUntilIdle();
    EXPECT_TRUE(engine().running);
    EXPECT_EQ(events.count("dictationWake"), 1u);
    deliver(0.5f);
    recorder->stop();
    EXPECT_EQ(samples(hooked.created.back()).size(), 512u);
}

} // namespace
} // namespace velnor::testing
