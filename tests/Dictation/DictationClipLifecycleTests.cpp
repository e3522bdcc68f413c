/*
 * Follows dictation clips from the key press to the queue, with a simulated keyboard in front of
 * the controller and a fake recorder behind it. Most tests run on mock time: a helper sends a key
 * or device event and then lets the scheduler work off what it caused. The cases cover clip length
 * and cues, failed starts, device changes in mid-hold, and closers that compete for one clip,
 * which is the one test with real threads. The later fixture builds on the first and covers the
 * key test and the pause while a new key is being recorded.
 */
#include "Dictation/DictationError.hpp"
#include "Dictation/DictationHotkeyMonitor.hpp"
#include "Dictation/Fixtures/DictationControllerRig.hpp"
#include "Dictation/Fixtures/FakeClipRecorder.hpp"
#include "Platform/Sim/SimulatedAccessibilityElements.hpp"
#include "Support/Async.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <latch>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Sound = DictationSound;
using Kind = DictationError::Kind;
// The flags sent while key 61 is down; its release sends 0.
constexpr std::uint64_t kRightOption = 0x80000 | 0x40;

// Key holds on the simulated keyboard reach the controller, whose clips go to the fake recorder; the
// control queue runs on the scheduler, so every step is on mock time.
class DictationClipLifecycleTest : public DictationControllerRig {
protected:
    // The recorder already exists here, since member initialisers run before the constructor's
    // body. Both settings have to be in place before arm makes the controller, and a test that
    // wants other values must change them before that call as well.
    DictationClipLifecycleTest() {
        controlOnScheduler = true;
        clipRecorder = fake;
    }

    // A failed ASSERT leaves only this helper and not the test that called it.
    void arm() {
        make(true);
        ASSERT_EQ(state(), State::idle);
    }
    // The right Option key goes down or up, and the control queue acts on it.
    void key(bool down) {
        keyboard.flagsChanged(61, down ? kRightOption : 0);
        scheduler.runUntilIdle();
    }
    // The length is exact, because key runs only work that is already due and the clock moves only
    // in between.
    void hold(Duration length) {
        key(true);
        scheduler.advance(length);
        key(false);
    }
    // The recorder's device-change report and its rebuild's outcome, on its rebuild queue.
    void deviceChanges() {
        controller->recorder().onDeviceChange();
        scheduler.runUntilIdle();
    }
    // The fake recorder rebuilds nothing by itself, so the test chooses the outcome, and may do
    // other things between the change and this report.
    void reArmed(bool ok) {
        controller->recorder().onReArmed(ok);
        scheduler.runUntilIdle();
    }
    std::size_t count(Sound sound) { return std::ranges::count(played(), sound); }
    // The banners' texts since the last look.
    std::vector<std::string> newBanners() {
        // Each call moves the mark to the end of the list. Tests therefore also call it just to
        // discard earlier banners before the step they want to judge.
        std::vector<std::string> texts;
        const auto calls = notifications.callsNamed("notifyDictationUnavailable");
        for (std::size_t i = bannersSeen; i < calls.size(); ++i)
            texts.push_back(calls[i].args.at(0));
        bannersSeen = calls.size();
        return texts;
    }
    std::size_t bannersSeen = 0;
    // Clips are numbered from 1 in the order they were started. A dropped clip uses up its number
    // too, so tests count starts and not kept files.
    std::filesystem::path clip(int n) {
        return home.path() / "fake-clips" / ("clip-" + std::to_string(n) + ".wav");
    }

    std::shared_ptr<FakeClipRecorder> fake =
        std::make_shared<FakeClipRecorder>(home.path() / "fake-clips", scheduler);
};

TEST_F(DictationClipLifecycleTest, APressBecomesAClipThatIsPoppedAndKeptByItsLength) {
    struct Case {
        Duration held;
        bool pops;
        bool kept;
    };
    // The cue comes about 150 ms after the press and the shortest kept length lies somewhere above
    // 300 ms. That makes three outcomes: 100 ms gives neither cue nor clip, 300 ms the cue alone,
    // and 2 s both.
    const Case cases[] = {
        {100ms, false, false}, // a tap: no cue, dropped
        {300ms, true, false},  // cued, still too short to keep
        {2s, true, true},
    };
    arm();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(toSeconds(c.held));
        soundsPlayed.clear();
        key(true);
        EXPECT_EQ(state(), State::recording);
        EXPECT_EQ(fake->guardResets().back(), true) << "a fresh press resets the rebuild loop guard";
        scheduler.advance(c.held);
        key(false);
        // Leaves time for a cue that the release should have called off: after the 100 ms tap, a
        // forgotten timer would sound within this second.
        scheduler.advance(1s);
        ++n;
        EXPECT_EQ(state(), State::idle);
        EXPECT_EQ(count(Sound::pop), c.pops ? 1u : 0u);
        EXPECT_EQ(std::filesystem::exists(clip(n)), c.kept);
        EXPECT_EQ(std::ranges::count(controller->queuedClips(), clip(n)), c.kept ? 1 : 0);
        // Back at zero for dropped clips too, so that nothing waits for a clip that will never
        // arrive.
        EXPECT_EQ(controller->clipsOnTheirWay().value(), 0);
    }
    EXPECT_EQ(newBanners().size(), 0u) << "short clips go without sound, banner or record";
    EXPECT_EQ(log.events("dictationStartFailed").size(), 0u);
}

TEST_F(DictationClipLifecycleTest, TheStartCueWaitsAFractionOfASecondAfterTheRecordingState) {
    arm();
    key(true);
    EXPECT_EQ(state(), State::recording);
    // The two steps enclose the cue: silent at 140 ms, sounded by 160 ms.
    scheduler.advance(140ms);
    EXPECT_TRUE(played().empty());
    scheduler.advance(20ms);
    EXPECT_EQ(played(), std::vector<Sound>{Sound::pop});
    key(false);
}

TEST_F(DictationClipLifecycleTest, AKeptClipCarriesTheFocusOfItsCloseAndItsColdMark) {
    // Any delay that the simulated elements ask for is spent on the scheduler's clock, so the
    // lookup of the focus stays on mock time.
    sim::SimulatedAccessibilityElements elements([this](Duration d) { scheduler.advance(d); }, scheduler);
    const auto notes = elements.addField(
        77, 1, {.text = "", .subrole = sim::SimulatedAccessibilityElements::Subrole::plain});
    const auto other = elements.addField(88, 1, {});
    // The press happens with the focus in process 88 and the release with it in 77, so the pid
    // checked below tells which moment was used.
    elements.focus(other);
    focusElements = &elements;
    fake->setCold(true);
    arm();
    key(true);
    scheduler.advance(1s);
    EXPECT_TRUE(controller->isColdClip(clip(1)));
    elements.focus(notes); // the focus at the release counts, not at the press
    key(false);
    ASSERT_EQ(controller->queuedClips(), std::vector{clip(1)});
    const auto target = controller->clipTarget(clip(1));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->pid, 77);
    EXPECT_FALSE(controller->isChainedClip(clip(1)));
    EXPECT_TRUE(controller->isColdClip(clip(1)));

    // A dropped clip loses its cold mark.
    hold(200ms);
    EXPECT_FALSE(controller->isColdClip(clip(2)));
    EXPECT_FALSE(std::filesystem::exists(clip(2)));
}

TEST_F(DictationClipLifecycleTest, AHoldCancelledByAShortcutThrowsItsClipAway) {
    arm();
    key(true);
    scheduler.advance(700ms);
    // Another key going down while Option is held turns the hold into a shortcut. The clip must
    // then be gone although the release follows in the normal way.
    keyboard.keyDown(8, kRightOption); // Option+C: the key was part of a shortcut
    keyboard.keyUp(8, kRightOption);
    key(false);
    scheduler.runUntilIdle();
    EXPECT_EQ(state(), State::idle);
    EXPECT_FALSE(std::filesystem::exists(clip(1)));
    EXPECT_TRUE(controller->queuedClips().empty());
    EXPECT_FALSE(fake->isRecording());
}

TEST_F(DictationClipLifecycleTest, StartFailuresFollowTheirTable) {
    struct Case {
        std::exception_ptr error;
        bool traced;   // logged, Basso and a banner
        bool reported; // and a client error report
        std::string banner;
    };
    auto of = [](Kind kind) { return std::make_exception_ptr(DictationError::of(kind)); };
    // There are three groups. Already recording and disarmed pass without a trace. A missing
    // microphone or permission is logged and shown with Basso, but not reported. A model that is
    // not ready, an engine that fails or a foreign error is reported as well. The banner is a
    // fixed opening followed by the error's own text, which for the engine includes its code.
    const Case cases[] = {
        {of(Kind::alreadyRecording), false, false, ""},
        {of(Kind::disarmed), false, false, ""},
        {of(Kind::noInputDevice), true, false, "Не удалось начать запись: Микрофон не найден"},
        {of(Kind::microphoneDenied), true, false, "Не удалось начать запись: Нет доступа к микрофону"},
        {of(Kind::accessibilityDenied), true, false,
         "Не удалось начать запись: Нет разрешения Универсального доступа"},
        {of(Kind::modelNotReady), true, true, "Не удалось начать запись: Модель распознавания не загружена"},
        {std::make_exception_ptr(DictationError::engineStartFailed("com.apple.coreaudio", -10)), true, true,
         "Не удалось начать запись: микрофон не запустился (код -10)"},
        {std::make_exception_ptr(Error("Диск переполнен", "NSCocoaErrorDomain", 640)), true, true,
         "Не удалось начать запись: Диск переполнен"},
    };
    arm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.banner);
        // The failure stays set for every later start until another one replaces it.
        fake->failStarts(c.error);
        soundsPlayed.clear();
        // Called only to discard the banner of the previous row. The log is not cleared, so its
        // records are counted as a difference from here.
        newBanners();
        errors->reports.clear();
        const auto logged = log.events("dictationStartFailed").size();
        hold(1s);
        EXPECT_EQ(count(Sound::basso), c.traced ? 1u : 0u);
        // The hold lasts well beyond the cue's delay, so a failed start must also call off the
        // pending cue.
        EXPECT_EQ(count(Sound::pop), 0u);
        EXPECT_EQ(newBanners(), c.traced ? std::vector{c.banner} : std::vector<std::string>{});
        EXPECT_EQ(log.events("dictationStartFailed").size() - logged, c.traced ? 1u : 0u);
        // Has to stop the test on a mismatch, since the lines below index into the list.
        ASSERT_EQ(errors->reports.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(errors->reports[0].code, ClientErrorCode::dictationStartFailed);
            EXPECT_EQ(errors->reports[0].context.at("continuation"), "0");
        }
        EXPECT_EQ(state(), State::idle);
    }
}

TEST_F(DictationClipLifecycleTest, BassoSoundsOnceForAllFailuresOfOnePress) {
    arm();
    fake->failStarts(std::make_exception_ptr(DictationError::of(Kind::noInputDevice)));
    // This start already fails and sounds Basso. The failed rebuild that follows still gets its
    // banner and its log record, and only its sound is held back.
    key(true);
    // The same press: the microphone changes and the recorder cannot rebuild.
    deviceChanges();
    reArmed(false);
    EXPECT_EQ(count(Sound::basso), 1u);
    EXPECT_EQ(newBanners().back(), DictationController::resumeFailedReason);
    EXPECT_EQ(log.events("dictationResumeFailed").size(), 1u);
    key(false);
    // A fresh press may sound again.
    hold(1s);
    EXPECT_EQ(count(Sound::basso), 2u);
}

TEST_F(DictationClipLifecycleTest, AfterARebuildTheClipResumesOnlyWhilePendingAndHeldOrLatched) {
    using A = DictationController::ReArmAction;
    struct Case {
        std::optional<bool> chain;
        bool ok, latched, holding;
        A action;
    };
    // With no resume pending (nullopt) the outcome is ignored, even when held and latched. With
    // neither a latch nor a hold it is ignored too, even after a failed rebuild. Otherwise success
    // alone decides between resume and giveUp. Whether the pending clip would be chained, true or
    // false, does not affect the action.
    const Case cases[] = {
        {std::nullopt, true, true, true, A::ignore}, {true, true, false, false, A::ignore},
        {false, false, false, false, A::ignore},     {true, true, false, true, A::resume},
        {false, true, true, false, A::resume},       {true, false, false, true, A::giveUp},
        {false, false, true, false, A::giveUp},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DictationController::afterReArm(c.chain, c.ok, c.latched, c.holding), c.action)
            << c.chain.value_or(-1) << c.ok << c.latched << c.holding;
}

TEST_F(DictationClipLifecycleTest, ADeviceChangeWhileHeldQueuesThePartSoFarAndResumesWithoutACue) {
    struct Case {
        Duration before;
        bool rebuilt;
        bool firstKept;
        bool resumed;
        bool chained;
    };
    // Chaining depends on the first part being kept: after 200 ms there is no earlier text to
    // join, so the new clip stands alone. When the rebuild fails, the 2 s recorded before it still
    // reach the queue.
    const Case cases[] = {
        {2s, true, true, true, true},      // the texts join
        {200ms, true, false, true, false}, // too short to keep: the new clip starts a fresh text
        {2s, false, true, false, false},   // the graph could not be rebuilt
    };
    arm();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(toSeconds(c.before));
        soundsPlayed.clear();
        newBanners();
        // The queue is not emptied between the rows, so each row counts only what it adds.
        const std::size_t pendingBefore = controller->queuedClips().size();
        key(true);
        // A row that resumes uses two numbers: clips 1 and 2, then 3 and 4, and the last row only
        // 5.
        const int first = ++n;
        scheduler.advance(c.before);
        deviceChanges();
        // The device change closes the clip at once, before the outcome of the rebuild is known.
        EXPECT_FALSE(fake->isRecording());
        EXPECT_EQ(std::filesystem::exists(clip(first)), c.firstKept);
        reArmed(c.rebuilt);
        EXPECT_EQ(fake->isRecording(), c.resumed);
        if (c.resumed) {
            const int second = ++n;
            EXPECT_EQ(fake->guardResets().back(), false) << "a restart keeps the loop guard";
            EXPECT_EQ(state(), State::recording);
            scheduler.advance(3s);
            key(false);
            EXPECT_TRUE(std::ranges::count(controller->queuedClips(), clip(second)));
            EXPECT_EQ(controller->isChainedClip(clip(second)), c.chained);
            EXPECT_EQ(played(), std::vector<Sound>{Sound::pop}) << "only the press itself is cued";
            EXPECT_TRUE(newBanners().empty());
        } else {
            EXPECT_EQ(state(), State::idle);
            EXPECT_EQ(newBanners(), std::vector{std::string(DictationController::resumeFailedReason)});
            EXPECT_EQ(played(), (std::vector<Sound>{Sound::pop, Sound::basso}));
            key(false);
        }
        // Gives 2, 1 and 1: both parts, the resumed part alone, and the first part alone.
        EXPECT_EQ(controller->queuedClips().size() - pendingBefore,
                  (c.firstKept ? 1u : 0u) + (c.resumed ? 1u : 0u));
    }
}

TEST_F(DictationClipLifecycleTest, ADeviceChangeAfterTheReleaseResumesNothing) {
    arm();
    key(true);
    scheduler.advance(2s);
    // The change is noticed before the release's finish runs.
    keyboard.flagsChanged(61, 0);
    // The release above has not been worked off yet. The device change is reported first, and only
    // then does the scheduler run, so the two meet in this order.
    deviceChanges();
    // The rebuild succeeds, but the key is neither held nor latched any more, so the outcome is
    // ignored and clip 1 stays the only one.
    reArmed(true);
    EXPECT_FALSE(fake->isRecording());
    EXPECT_EQ(controller->queuedClips(), std::vector{clip(1)});
    EXPECT_EQ(state(), State::idle);
}

TEST_F(DictationClipLifecycleTest, AStartOvertakenByTheReleaseOrADeviceChangeLeavesNothingRecording) {
    arm();
    // A restart after a device change whose key comes up while it starts: closed at once, dropped.
    key(true);
    scheduler.advance(2s);
    deviceChanges();
    // The hook runs inside the recorder's start, so the key comes up when clip 2 has been asked
    // for but the controller does not hold it yet.
    fake->duringNextStart([this] { keyboard.flagsChanged(61, 0); });
    // The successful rebuild starts clip 2. With the key already up it has to be closed again, and
    // being too short it is deleted.
    reArmed(true);
    EXPECT_FALSE(fake->isRecording());
    EXPECT_FALSE(std::filesystem::exists(clip(2)));
    EXPECT_EQ(controller->queuedClips(), std::vector{clip(1)});
    EXPECT_EQ(state(), State::idle);

    // A press whose clip the device change closes before it is held: the file goes.
    fake->duringNextStart([this] { controller->recorder().onDeviceChange(); });
    // Starts clip 3, which the hook closes from the recorder's side during the start. The key is
    // still down at the checks, so the state has to return to idle without waiting for the
    // release.
    key(true);
    EXPECT_FALSE(fake->isRecording());
    EXPECT_FALSE(std::filesystem::exists(clip(3)));
    EXPECT_EQ(state(), State::idle);
    key(false);
    EXPECT_EQ(controller->queuedClips(), std::vector{clip(1)});
}

// A release (with the next press right behind it) and a device change close the same clip at once, on
// the control queue's thread and the rebuild queue's. Exactly one of them gets the clip: a kept-length
// clip is never deleted, and a clip still recording is never handed on.
TEST_F(DictationClipLifecycleTest, ARaceOfTwoClosersNeitherLosesAClipNorHandsOnARecordingOne) {
    // Puts the control queue on a thread of its own, which the race needs. It must be set before
    // arm.
    controlOnScheduler = false;
    // Mock time stands still here, so the length is fixed instead. At 2 s every clip is long
    // enough to keep, and a deleted one is always an error.
    fake->setFixedSeconds(2);
    arm();
    DictationHotkeyMonitor& monitor = controller->monitor();
    // The order matters: the control queue has to finish before the scheduler can run what it
    // posted there.
    auto drain = [&] {
        control.syncWait(10s);
        scheduler.runUntilIdle();
    };
    // The interleaving differs from run to run, so many rounds are tried. The delay of round % 29
    // * 200 goes through 29 values from 0 to 5600, which lets either side come first.
    for (int round = 0; round < 400; ++round) {
        monitor.onHoldBegan();
        drain();
        const auto first = fake->recording();
        ASSERT_TRUE(first);
        // Both threads wait for each other here, so the cost of starting the second one does not
        // decide the race.
        std::latch go(2);
        std::thread rebuild([&] {
            go.arrive_and_wait();
            // Varied head starts for the control queue's closer.
            spin(round % 29 * 200);
            controller->recorder().onDeviceChange();
        });
        go.arrive_and_wait();
        // The monitor's callbacks are called directly. The new press follows without a drain, so a
        // closer that comes late can meet the next clip instead of the one it was meant for.
        monitor.onHoldEnded();
        monitor.onHoldBegan();
        // Joined before the drain, so that whatever the device change posted is included in it.
        rebuild.join();
        drain();
        const auto pending = controller->queuedClips();
        ASSERT_TRUE(std::filesystem::exists(*first)) << "round " << round;
        // Exactly once: zero would mean that the clip was lost, two that both closers handed it
        // on.
        ASSERT_EQ(std::ranges::count(pending, *first), 1) << "round " << round;
        for (const auto& url : pending)
            ASSERT_FALSE(fake->isRecording(url)) << "round " << round;
        // Ends the second press, so that the next round begins with no clip open.
        monitor.onHoldEnded();
        drain();
    }
}

TEST(DictationClipGateTest, OnlyTheHeldTicketFinishesOrExpiresAndOnlyOnce) {
    ManualScheduler scheduler;
    DictationController::ClipGate gate;
    const Uuid first = Uuid::random(), second = Uuid::random();
    gate.begin(first);
    // The lambda captures nothing, so its coroutine does not depend on the closure, which is gone
    // after this line.
    auto task = spawn(scheduler, []() -> Task<void> { co_return; }());
    gate.attach(task, second); // a stale ticket attaches nothing
    // A ticket that is not the held one claims nothing and also leaves the gate as it was, since
    // the first ticket can still expire below.
    EXPECT_FALSE(gate.expire(second).claimed);
    gate.attach(task, first);
    const auto expired = gate.expire(first);
    // The first claim wins and hands out the attached task. The finish that follows with the same
    // ticket has to fail, so the clip is not completed twice.
    EXPECT_TRUE(expired.claimed);
    EXPECT_TRUE(expired.task.has_value());
    EXPECT_FALSE(gate.finish(first)) << "the watchdog won";

    // The gate can be used again after an expiry. This time the finish comes first, so the late
    // expiry gets neither the claim nor a task.
    gate.begin(second);
    EXPECT_TRUE(gate.finish(second));
    const auto late = gate.expire(second);
    EXPECT_FALSE(late.claimed);
    EXPECT_FALSE(late.task.has_value());
    // Lets the spawned task run to its end before the scheduler goes out of scope.
    scheduler.runUntilIdle();
}

// --- The key test and the key-recording pause ---

class DictationHotkeyProbeTest : public DictationClipLifecycleTest {
protected:
    // Runs the scheduler once so that the probe is already waiting when this returns, and a key
    // sent next is sure to meet it.
    TaskHandle<DictationController::HotkeyProbeResult> probe(Duration timeout = 6s) {
        auto handle = spawn(scheduler, controller->probeHotkey(timeout));
        scheduler.runUntilIdle();
        return handle;
    }
    std::vector<std::string> probeResults() {
        std::vector<std::string> results;
        for (const auto& event : log.events("dictationHotkeyProbe"))
            results.push_back(event.context->at("result"));
        return results;
    }
};

TEST_F(DictationHotkeyProbeTest, AProbeAnswersByThePressTheTimeOutOrDictationBeingOff) {
    using R = DictationController::HotkeyProbeResult;
    // Dictation is off here, so the probe has to answer at once and not wait for its time-out.
    make(false);
    auto off = probe();
    ASSERT_TRUE(off.isDone());
    EXPECT_EQ(off.get(), R::dictationOff);
    EXPECT_TRUE(probeResults().empty()) << "nothing is logged while off";

    switchDictation(true);
    auto unanswered = probe();
    // Still open at 5.9 s, then answered after the last 100 ms, exactly at the default time-out of
    // 6 s.
    scheduler.advance(5900ms);
    EXPECT_FALSE(unanswered.isDone());
    scheduler.advance(100ms);
    ASSERT_TRUE(unanswered.isDone());
    EXPECT_EQ(unanswered.get(), R::notReceived);

    auto pressed = probe();
    key(true);
    ASSERT_TRUE(pressed.isDone());
    EXPECT_EQ(pressed.get(), R::received);
    key(false);
    EXPECT_TRUE(fake->guardResets().empty()) << "the test press starts no dictation";
    // Goes beyond the time-out of the probe that was answered. If its timer still counted, a third
    // result would be logged.
    scheduler.advance(10s);
    EXPECT_EQ(probeResults(), (std::vector<std::string>{"notReceived", "received"}));
    EXPECT_EQ(log.events("dictationHotkeyProbe").back().context->at("key"), "rightOption");
}

TEST_F(DictationHotkeyProbeTest, ANewerProbeOutlivesTheTimeOutOfTheOneItReplaced) {
    using R = DictationController::HotkeyProbeResult;
    arm();
    auto older = probe();
    // The older probe would time out at 6 s and the newer one, started at 4 s, at 10 s. The check
    // at 7 s lies between the two, where a timer that ignored which probe it belongs to would have
    // ended the newer one.
    scheduler.advance(4s);
    auto newer = probe();
    // Being replaced already counts as an answer: the older probe does not wait for its own
    // time-out.
    ASSERT_TRUE(older.isDone());
    EXPECT_EQ(older.get(), R::notReceived);
    scheduler.advance(3s); // past the older probe's time-out, within the newer one's
    EXPECT_TRUE(controller->monitor().isProbeArmed());
    key(true);
    ASSERT_TRUE(newer.isDone());
    EXPECT_EQ(newer.get(), R::received);
    key(false);
}

TEST_F(DictationHotkeyProbeTest, AKeyChangeOrSwitchingOffEndsAWaitingProbe) {
    using R = DictationController::HotkeyProbeResult;
    arm();
    auto changed = probe();
    // The probe was waiting for the former key, so it ends as not received. Switching dictation
    // off below ends a probe with a different answer, so the caller can tell the two apart.
    settings.dictationHotkey().set(DictationHotkey::rightCommand());
    scheduler.runUntilIdle();
    ASSERT_TRUE(changed.isDone());
    EXPECT_EQ(changed.get(), R::notReceived);

    auto switchedOff = probe();
    switchDictation(false);
    ASSERT_TRUE(switchedOff.isDone());
    EXPECT_EQ(switchedOff.get(), R::dictationOff);
    EXPECT_FALSE(controller->monitor().isProbeArmed());
}

TEST_F(DictationHotkeyProbeTest, KeyRecordingPausesTheMonitorAndUndoesItselfAfterThirtySeconds) {
    arm();
    DictationHotkeyMonitor& monitor = controller->monitor();
    // Only the records with a "reason" are counted. Pausing and an end by the window must not add
    // any, so the count gives the number of time-outs.
    auto timeouts = [&] {
        return std::ranges::count_if(log.events("dictationKeyRecording"),
                                     [](const auto& event) { return event.context->contains("reason"); });
    };
    controller->setKeyRecording(true);
    EXPECT_TRUE(monitor.isPaused());
    // One second short of the limit the pause still holds, and the next second ends it.
    scheduler.advance(29s);
    EXPECT_TRUE(monitor.isPaused());
    scheduler.advance(1s);
    EXPECT_FALSE(monitor.isPaused());
    EXPECT_EQ(timeouts(), 1);

    // Ended by the window after 10 s, then recording again: the first timer does nothing.
    controller->setKeyRecording(true);
    scheduler.advance(10s);
    controller->setKeyRecording(false);
    EXPECT_FALSE(monitor.isPaused());
    controller->setKeyRecording(true);
    // The first timer falls due here, 10 + 20 = 30 s after its own start, while the newer
    // recording is only 20 s old.
    scheduler.advance(20s);
    EXPECT_TRUE(monitor.isPaused()) << "the older timer found a newer recording";
    // Now the newer recording reaches its own 30 s. That is the second time-out in all, because
    // the recording ended by the window added none.
    scheduler.advance(10s);
    EXPECT_FALSE(monitor.isPaused());
    EXPECT_EQ(timeouts(), 2);
}

} // namespace
} // namespace velnor
