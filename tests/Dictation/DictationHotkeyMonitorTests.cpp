/*
 * Checks the dictation key in two layers: first the pure decision that maps one keyboard event and
 * the current state to an action, then the monitor that carries such actions out. In the monitor
 * tests an event enters through the simulated keyboard, whose return value tells whether it got
 * past the tap to the application. The monitor's callbacks append words to a shared list, which
 * the tests read and empty step by step. Mock time drives hold ages, the periodic check and the
 * rebuild retries, and captured log events show the cause where the callbacks alone look alike.
 */
#include "Dictation/DictationHotkeyMonitor.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Platform/Sim/SimulatedSessionState.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// The simulated keyboard and the decision inputs both get this pid, so an event carrying it as its
// source counts as the program's own typing.
constexpr std::int32_t kOwnPid = 4100;
constexpr std::int64_t kSpace = 49, kC = 8, kEsc = 53, kF5 = 96, kF6 = 97;
// The flags while only the right Option key is down, and while only the left one is.
constexpr std::uint64_t kRightOption = 0x80000 | 0x40, kLeftOption = 0x80000 | 0x20;

// Several rows satisfy more than one rule on purpose, so they fix the order of the rules as well
// as their results. For example, Esc during a hold is an escape, but the same event from our own
// pid passes.
TEST(TapDecision, FirstMatchingRuleWins) {
    const DictationHotkey f5{kF5};
    const auto down = KeyEventType::keyDown, up = KeyEventType::keyUp, changed = KeyEventType::flagsChanged;
    struct Case {
        std::string name;
        TapDecisionInput in;
        TapAction action;
    };
    // Rows without a hotkey use the default, the right Option key. Both Option keys set 0x80000
    // and differ in 0x40 and 0x20, so the combination has to test the lower bit or the left key
    // would trigger it too. A modifier is pressed and released through flag changes, while an
    // F-key uses key-down and key-up and shows in no flag, so its combination relies on the
    // holding state. The age limit is strict: 0.999 cancels a hold, 1.0 does not.
    const Case cases[] = {
        {"paused passes even the key itself",
         {.type = changed, .keyCode = 61, .flags = kRightOption, .paused = true},
         TapAction::pass},
        {"our own events pass",
         {.type = changed, .keyCode = 61, .flags = kRightOption, .sourcePid = kOwnPid},
         TapAction::pass},
        {"Esc while holding", {.type = down, .keyCode = kEsc, .holding = true}, TapAction::escape},
        {"Esc while latched", {.type = down, .keyCode = kEsc, .longSessionActive = true}, TapAction::escape},
        {"Esc repeat while latched",
         {.type = down, .keyCode = kEsc, .autorepeat = true, .longSessionActive = true},
         TapAction::swallow},
        {"Esc otherwise", {.type = down, .keyCode = kEsc}, TapAction::pass},
        {"Esc from ourselves while holding",
         {.type = down, .keyCode = kEsc, .sourcePid = kOwnPid, .holding = true},
         TapAction::pass},
        {"combination key with the key down",
         {.type = down, .keyCode = kSpace, .flags = kRightOption, .holding = true, .comboKeyCode = kSpace},
         TapAction::toggleCombo},
        {"combination repeat",
         {.type = down, .keyCode = kSpace, .flags = kRightOption, .autorepeat = true, .comboKeyCode = kSpace},
         TapAction::swallow},
        {"combination key with the key up",
         {.type = down, .keyCode = kSpace, .comboKeyCode = kSpace},
         TapAction::pass},
        {"combination key with the other Option down",
         {.type = down, .keyCode = kSpace, .flags = kLeftOption, .comboKeyCode = kSpace},
         TapAction::pass},
        {"young hold, another key",
         {.type = down, .keyCode = kC, .flags = kRightOption, .holding = true, .holdAge = 0.999},
         TapAction::cancelHold},
        {"hold of exactly 1 s, another key",
         {.type = down, .keyCode = kC, .flags = kRightOption, .holding = true, .holdAge = 1.0},
         TapAction::pass},
        {"key down, not holding (a probe press), another key",
         {.type = down, .keyCode = kC, .flags = kRightOption, .holdAge = 0},
         TapAction::pass},
        {"another key's release while holding",
         {.type = up, .keyCode = kC, .flags = kRightOption, .holding = true},
         TapAction::pass},
        {"F-key holding: combination",
         {.type = down, .keyCode = kSpace, .hotkey = f5, .holding = true, .comboKeyCode = kSpace},
         TapAction::toggleCombo},
        {"F-key holding: young hold is never cancelled",
         {.type = down, .keyCode = kC, .hotkey = f5, .holding = true, .holdAge = 0.1},
         TapAction::pass},
        {"F-key down", {.type = down, .keyCode = kF5, .hotkey = f5}, TapAction::press},
        {"F-key down, probe armed",
         {.type = down, .keyCode = kF5, .hotkey = f5, .probeArmed = true},
         TapAction::probe},
        {"F-key repeat",
         {.type = down, .keyCode = kF5, .autorepeat = true, .hotkey = f5, .holding = true},
         TapAction::swallow},
        {"F-key up", {.type = up, .keyCode = kF5, .hotkey = f5}, TapAction::release},
        {"F-key flags change", {.type = changed, .keyCode = kF5, .hotkey = f5}, TapAction::pass},
        {"modifier down", {.type = changed, .keyCode = 61, .flags = kRightOption}, TapAction::press},
        {"modifier down, probe armed",
         {.type = changed, .keyCode = 61, .flags = kRightOption, .probeArmed = true},
         TapAction::probe},
        {"modifier up", {.type = changed, .keyCode = 61, .flags = 0}, TapAction::release},
        {"modifier key down event", {.type = down, .keyCode = 61, .flags = kRightOption}, TapAction::pass},
        {"other Option's flags change",
         {.type = changed, .keyCode = 58, .flags = kLeftOption},
         TapAction::pass},
    };
    // Each case is copied because the own pid is filled in here, and the actions are compared as
    // text so that a failure prints their names.
    for (auto c : cases) {
        c.in.ownPid = kOwnPid;
        EXPECT_EQ(toString(decide(c.in)), toString(c.action)) << c.name;
    }
}

// The monitor on the simulated keyboard, with mock time on the main executor.
class DictationHotkeyMonitorTest : public ::testing::Test {
protected:
    // The callbacks are set before any test starts the monitor, so no early event can go
    // unrecorded.
    DictationHotkeyMonitorTest() {
        monitor.onHoldBegan = [this] { note("began"); };
        monitor.onHoldEnded = [this] { note("ended"); };
        monitor.onHoldCancelled = [this] { note("cancelled"); };
        monitor.onToggleCombo = [this] { note("combo"); };
        monitor.onEscDiscard = [this] { note("esc"); };
        monitor.onTrustLost = [this] { note("trustLost"); };
        monitor.isLongSessionActive = [this] { return latched.load(); };
    }

    // Writing and taking the list use the same lock, so the list stays consistent even if a
    // callback arrives on another thread than the test's.
    void note(std::string what) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(what));
    }
    // Taking also empties the list, so each expectation covers just the callbacks since the
    // previous one.
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    // Unlike the callback list, this count is not reset and covers the whole test so far.
    std::size_t logged(std::string_view name) { return log.events(name).size(); }

    // The right Option key goes down or comes up (the hardware's events).
    bool option(bool down) { return keyboard.flagsChanged(61, down ? kRightOption : 0); }

    // The order of these members is also their lifetime. The monitor comes last because it is
    // built from the keyboard, scheduler, power and session objects, and its callbacks use the
    // list, mutex and flag above; being destroyed first, it cannot outlive any of them.
    std::atomic<bool> latched{false};
    std::mutex mutex;
    std::vector<std::string> calls;
    TempHome home;
    tokentest::LogCapture log{home.path() / "velnor.log"};
    ManualScheduler main;
    sim::SimulatedKeyboard keyboard{kOwnPid};
    sim::SimulatedSystemPower power{main};
    sim::SimulatedSessionState session{main};
    DictationHotkeyMonitor monitor{keyboard, main, power, session};
};

TEST_F(DictationHotkeyMonitorTest,
       AHoldOfTheRightOptionKeyBeginsAndEndsAndNeitherEventReachesTheApplication) {
    ASSERT_TRUE(monitor.start());
    EXPECT_TRUE(monitor.isRunning());
    // False means that the tap kept the event, so the application sees neither half of the key
    // press.
    EXPECT_FALSE(option(true));
    EXPECT_TRUE(monitor.isCurrentlyHolding());
    main.advance(3s);
    EXPECT_DOUBLE_EQ(monitor.holdAge(), 3.0);
    EXPECT_FALSE(option(false));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "ended"}));
    EXPECT_TRUE(keyboard.received().empty());
    // The left Option key is not the dictation key.
    EXPECT_TRUE(keyboard.flagsChanged(58, kLeftOption));
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(DictationHotkeyMonitorTest, ASecondKeyWithinASecondMakesTheHoldAShortcut) {
    ASSERT_TRUE(monitor.start());
    option(true);
    main.advance(500ms);
    // At 0.5 s the hold is younger than one second, so it is cancelled, yet the C key itself goes
    // through: the user meant a shortcut and the application must get it.
    EXPECT_TRUE(keyboard.keyDown(kC, kRightOption));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "cancelled"}));
    EXPECT_EQ(logged("dictationHoldCancelled"), 1u);
    EXPECT_EQ(log.only("dictationHoldCancelled")->context->at("key"), "rightOption");
    // The release that follows finds no hold.
    option(false);
    EXPECT_TRUE(takeCalls().empty());

    option(true);
    // At 1.5 s the same key no longer cancels anything; it reaches the application and the hold
    // ends normally on release.
    main.advance(1500ms);
    EXPECT_TRUE(keyboard.keyDown(kC, kRightOption));
    EXPECT_TRUE(monitor.isCurrentlyHolding());
    option(false);
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "ended"}));
    // The two entries are the C presses from both halves of the test.
    ASSERT_EQ(keyboard.received().size(), 2u);
    EXPECT_EQ(keyboard.received()[0].keyCode, kC);
}

TEST_F(DictationHotkeyMonitorTest, TheCombinationIsReportedOnceAndItsRepeatsAreDropped) {
    ASSERT_TRUE(monitor.start());
    option(true);
    // The hold is only 0.1 s old, so the combination has to be recognised before the rule that
    // cancels young holds; otherwise Space would count as a shortcut.
    main.advance(100ms);
    EXPECT_FALSE(keyboard.keyDown(kSpace, kRightOption));
    EXPECT_FALSE(keyboard.keyDown(kSpace, kRightOption, true));
    EXPECT_FALSE(keyboard.keyDown(kSpace, kRightOption, true));
    // The key-up of the combination key passes, although its key-down and repeats were kept.
    EXPECT_TRUE(keyboard.keyUp(kSpace, kRightOption));
    option(false);
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "combo", "ended"}));

    // A changed combination key restarts the running tap; none turns the combination off.
    monitor.setComboKeyCode(kC);
    EXPECT_TRUE(monitor.isRunning());
    option(true);
    // C would have cancelled this fresh hold before; as the new combination key it is kept and
    // reported.
    EXPECT_FALSE(keyboard.keyDown(kC, kRightOption));
    option(false);
    monitor.setComboKeyCode(-1);
    option(true);
    // Without a combination, Space is an ordinary key. Waiting past the first second keeps it from
    // cancelling the hold, so the test sees it pass and the hold end as usual.
    main.advance(2s);
    EXPECT_TRUE(keyboard.keyDown(kSpace, kRightOption));
    option(false);
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "combo", "ended", "began", "ended"}));
}

TEST_F(DictationHotkeyMonitorTest, EscDiscardsDuringAHoldOrALatchedSessionAndPassesOtherwise) {
    ASSERT_TRUE(monitor.start());
    // Nothing is being held or latched yet, so this Esc belongs to the application. It is the
    // single event counted at the end.
    EXPECT_TRUE(keyboard.keyDown(kEsc));

    option(true);
    EXPECT_FALSE(keyboard.keyDown(kEsc, kRightOption));
    option(false); // the hold is gone already
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "esc"}));
    EXPECT_EQ(logged("dictationHoldDiscardedByEsc"), 1u);

    // A latched session has no key held down. Esc reports a discard here too, but the log event
    // for a discarded hold stays at one, and the repeat is kept without a second report.
    latched = true;
    EXPECT_FALSE(keyboard.keyDown(kEsc));
    EXPECT_FALSE(keyboard.keyDown(kEsc, 0, true));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"esc"}));
    EXPECT_EQ(logged("dictationHoldDiscardedByEsc"), 1u);
    EXPECT_EQ(keyboard.received().size(), 1u);
}

TEST_F(DictationHotkeyMonitorTest, AnFKeyHoldsByKeyDownAndUpAndOtherKeysNeverCancelIt) {
    // The key is chosen before the start, so the first tap is already made for an F-key.
    ASSERT_TRUE(monitor.setHotkey(DictationHotkey{kF5}));
    ASSERT_TRUE(monitor.start());
    EXPECT_FALSE(keyboard.keyDown(kF5));
    EXPECT_FALSE(keyboard.keyDown(kF5, 0, true));
    // No time has passed since the press, so a modifier hold would be cancelled here; the F-key
    // hold goes on.
    EXPECT_TRUE(keyboard.keyDown(kC));
    EXPECT_FALSE(keyboard.keyDown(kSpace));
    EXPECT_FALSE(keyboard.keyUp(kF5));
    EXPECT_TRUE(keyboard.keyDown(kF6));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "combo", "ended"}));
    // C and F6 got through. F5, its repeat and release, and the Space of the combination did not.
    EXPECT_EQ(keyboard.received().size(), 2u);
}

TEST_F(DictationHotkeyMonitorTest, AnArmedProbeTakesOnePressInsteadOfAHold) {
    ASSERT_TRUE(monitor.start());
    monitor.armProbe([this] { note("probe"); });
    EXPECT_TRUE(monitor.isProbeArmed());
    EXPECT_FALSE(option(true));
    // The release after a probe is kept as well but reports no end, since no hold was begun. The
    // probe has disarmed itself by then, so the next press would be a normal one.
    EXPECT_FALSE(option(false));
    EXPECT_FALSE(monitor.isProbeArmed());
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"probe"}));
    monitor.armProbe([this] { note("probe"); });
    monitor.disarmProbe();
    option(true);
    option(false);
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "ended"}));
}

TEST_F(DictationHotkeyMonitorTest, APausedMonitorPassesEverythingAndCancelsTheHold) {
    ASSERT_TRUE(monitor.start());
    option(true);
    // Pausing in mid-hold reports a cancellation, not an end, so the unfinished recording is not
    // treated as a completed one.
    monitor.setPaused(true);
    EXPECT_TRUE(monitor.isPaused());
    EXPECT_TRUE(option(false));
    EXPECT_TRUE(option(true));
    EXPECT_TRUE(keyboard.keyDown(kSpace, kRightOption));
    // The key is let go while still paused, so the press after resuming is a new one and begins a
    // hold of its own.
    EXPECT_TRUE(option(false));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "cancelled"}));
    monitor.setPaused(false);
    EXPECT_FALSE(option(true));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began"}));
}

TEST_F(DictationHotkeyMonitorTest, OurOwnTypingNeverStartsADictation) {
    ASSERT_TRUE(monitor.start());
    // The source pid is the only difference from a real press of the dictation key, and it alone
    // keeps the hold from beginning.
    EXPECT_TRUE(keyboard.flagsChanged(61, kRightOption, kOwnPid));
    EXPECT_TRUE(keyboard.keyDown(9, kRightOption, false, kOwnPid));
    EXPECT_TRUE(keyboard.flagsChanged(61, 0, kOwnPid));
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(DictationHotkeyMonitorTest, ALostReleaseEndsTheHoldAtTheNextEventWhoseFlagsShowTheKeyUp) {
    ASSERT_TRUE(monitor.start());
    option(true);
    // The release vanishes before the monitor sees it, so the monitor goes on believing that the
    // key is down.
    keyboard.loseNextEvent();
    option(false);
    EXPECT_TRUE(monitor.isCurrentlyHolding());
    main.advance(2s);
    keyboard.settle();
    // An event with empty flags proves that the Option key is up. The stale hold is ended, not
    // cancelled, and the C key still reaches the application; the logged source confirms that the
    // flags gave it away.
    EXPECT_TRUE(keyboard.keyDown(kC, 0));
    EXPECT_FALSE(monitor.isCurrentlyHolding());
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "ended"}));
    EXPECT_EQ(log.only("dictationStaleHoldReleased")->context->at("source"), "eventFlags");
}

TEST_F(DictationHotkeyMonitorTest, ATapTheSystemSwitchedOffIsSwitchedOnAgainAndItsHoldEnds) {
    ASSERT_TRUE(monitor.start());
    option(true);
    // A release could have been missed while the tap was off, so the monitor ends the hold instead
    // of trusting it.
    keyboard.disableOwnTaps(KeyEventType::tapDisabledByTimeout);
    EXPECT_TRUE(keyboard.ownTapEnabled());
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "ended"}));
    // No hold is active this time, so switching the tap on again must report nothing to the
    // callbacks.
    keyboard.disableOwnTaps(KeyEventType::tapDisabledByUserInput);
    EXPECT_TRUE(keyboard.ownTapEnabled());

    // Switched off without a word: the watchdog finds it.
    option(true);
    keyboard.disableOwnTapsSilently();
    EXPECT_TRUE(option(false)); // nobody catches it now
    // Two seconds bring the next periodic check, which notices the disabled tap without any event
    // from the system.
    main.advance(2s);
    keyboard.settle();
    EXPECT_TRUE(keyboard.ownTapEnabled());
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "ended"}));
    std::vector<std::string> sources;
    for (const auto& event : log.events("dictationTapReenabled"))
        sources.push_back(event.context->at("source"));
    EXPECT_EQ(sources, (std::vector<std::string>{"timeout", "userInput", "poll"}));
    // Two, not three: the timeout and the periodic check each found a hold to end, the user-input
    // case did not.
    EXPECT_EQ(logged("dictationStaleHoldReleased"), 2u);
}

TEST_F(DictationHotkeyMonitorTest, WithdrawnTrustIsReportedOncePerStart) {
    ASSERT_TRUE(monitor.start());
    keyboard.setTrusted(false);
    // Three periodic checks all find the trust missing, but a single report may come out of them.
    for (int tick = 0; tick < 3; ++tick) {
        main.advance(2s);
        keyboard.settle();
    }
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"trustLost"}));
    ASSERT_EQ(logged("dictationTapTrustLost"), 1u);
    EXPECT_EQ(log.only("dictationTapTrustLost")->level, VelLog::Level::warn);
    EXPECT_EQ(log.only("dictationTapTrustLost")->context->at("reason"), "revoked");

    monitor.stop();
    // Trust has to return before the restart, because a start without it fails. The new start
    // clears the once-only mark, so the second withdrawal is reported again.
    keyboard.setTrusted(true);
    ASSERT_TRUE(monitor.start());
    keyboard.setTrusted(false);
    main.advance(2s);
    keyboard.settle();
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"trustLost"}));
}

TEST_F(DictationHotkeyMonitorTest, AfterWakeFiveFailedRebuildsGiveUpAndReportTrustLost) {
    ASSERT_TRUE(monitor.start());
    option(true);
    // Six failures cover the immediate rebuild on wake plus five retries at two-second intervals.
    // The loop uses up four retries in silence, and the fifth one after it makes the monitor give
    // up.
    keyboard.failCreations(6);
    power.injectWake();
    main.runUntilIdle();
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "ended"}));
    for (int retry = 0; retry < 4; ++retry)
        main.advance(2s);
    EXPECT_TRUE(takeCalls().empty());
    main.advance(2s);
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"trustLost"}));
    EXPECT_EQ(log.only("dictationTapTrustLost")->context->at("reason"), "recreateFailed");
    // All six staged failures are spent by now, so a further retry would succeed; staying stopped
    // shows that the series has really ended.
    main.advance(10s);
    EXPECT_FALSE(monitor.isRunning());

    // A later rebuild that works starts the series and the once-only report afresh.
    session.setScreenLocked(true);
    session.setScreenLocked(false);
    main.runUntilIdle();
    EXPECT_TRUE(monitor.isRunning());
    EXPECT_EQ(logged("dictationTapRecreated"), 2u);
    // A single failure is made good by the first retry two seconds later, and exactly one live tap
    // shows that the rebuild left no second one behind.
    keyboard.failCreations(1);
    power.injectWake();
    main.runUntilIdle();
    main.advance(2s);
    EXPECT_TRUE(monitor.isRunning());
    EXPECT_EQ(keyboard.liveOwnTaps(), 1u);
    keyboard.setTrusted(false);
    main.advance(2s);
    keyboard.settle();
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"trustLost"}));
}

TEST_F(DictationHotkeyMonitorTest, ATapThatCannotBeMadeLeavesTheMonitorStopped) {
    keyboard.setTrusted(false);
    EXPECT_FALSE(monitor.start());
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_TRUE(option(true));
    // A failed start leaves no retry or periodic check running, so even ten seconds later no lost
    // trust is reported; the caller learns of the failure from the return value.
    main.advance(10s);
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(DictationHotkeyMonitorTest, StoppingEndsTheHoldAndLetsLaterEventsPass) {
    ASSERT_TRUE(monitor.start());
    option(true);
    // Stopping ends the hold at once, since the release will no longer be seen. Nothing that
    // follows, neither key events nor ten seconds of time, may add another callback.
    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_EQ(keyboard.liveOwnTaps(), 0u);
    EXPECT_TRUE(option(false));
    EXPECT_TRUE(option(true));
    main.advance(10s);
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began", "ended"}));
    // Wake after stop rebuilds nothing.
    power.injectWake();
    main.runUntilIdle();
    EXPECT_FALSE(monitor.isRunning());
}

TEST_F(DictationHotkeyMonitorTest, ChangingTheKeyRestartsARunningTapAndTheSameKeyChangesNothing) {
    // Setting the key already in use succeeds but logs no change.
    EXPECT_TRUE(monitor.setHotkey(DictationHotkey::rightOption()));
    EXPECT_EQ(logged("dictationHotkeyChanged"), 0u);
    ASSERT_TRUE(monitor.start());
    EXPECT_EQ(keyboard.tapList().front().eventsOfInterest, 0x1400u);
    EXPECT_TRUE(monitor.setHotkey(DictationHotkey{kF5}));
    EXPECT_TRUE(monitor.isRunning());
    EXPECT_EQ(keyboard.liveOwnTaps(), 1u);
    // The mask gains 0x800 over the earlier 0x1400, one more kind of event: an F-key's release
    // comes as a key-up, which a modifier key does not need.
    EXPECT_EQ(keyboard.tapList().front().eventsOfInterest, 0x1C00u);
    const auto changed = log.only("dictationHotkeyChanged");
    ASSERT_TRUE(changed);
    // The logged key carries the code of F5, 96, and the 1 marks a change made while the tap was
    // running.
    EXPECT_EQ(changed->context, (VelLog::Context{{"key", "key:96"}, {"live", "1"}}));
    // The old key has lost its role and passes to the application, while the new one is kept and
    // begins a hold.
    EXPECT_TRUE(option(true));
    EXPECT_FALSE(keyboard.keyDown(kF5));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"began"}));
}

} // namespace
} // namespace velnor
