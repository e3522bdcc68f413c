/*
 * Drives ShortcutWiring over the simulated hot-key registry on mock time. A shortcut set in the
 * settings travels through the wiring to HotKeyManager and onto the menu items, and a simulated
 * press comes back as a recording command or a long dictation. The tests change a setting, let the
 * scheduler run idle so that the subscriptions deliver, then compare registry, status, menu and
 * recording state. The pause reminder is driven directly through updatePauseReminder, and its
 * withdrawals are collected in a vector.
 */
#include "App/Shell/ShellServicesFixture.hpp"
#include "App/Shell/ShortcutWiring.hpp"
#include "Platform/Menu.hpp"
#include "Services/Settings/LongDictationShortcut.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using namespace ShortcutModifier;

class ShortcutWiringTest : public ShellServices {
protected:
    struct Withdrawal {
        std::string id, topic, reason;
        bool force;
        friend bool operator==(const Withdrawal&, const Withdrawal&) = default;
    };

    // A press of the combination, and what it set going.
    bool press(const AppShortcut& shortcut) {
        // False when the registry holds no registration of ours for the combination, which is how
        // a taken or a replaced shortcut shows.
        const bool delivered = hotKeys.press(shortcut.keyCode, shortcut.modifiers);
        // Starting and stopping are asynchronous; three seconds of small steps let them finish, so
        // callers can look at the state right away.
        pass(3s);
        return delivered;
    }
    // An action without an entry gives nullopt, meaning no hot key was asked for. That differs
    // from takenByOtherApp, where one was asked for and refused.
    std::optional<ShortcutStatus> statusOf(ShortcutAction action) {
        const auto map = hotKeyManager.status().get();
        const auto found = map.find(action);
        return found == map.end() ? std::nullopt : std::optional(found->second);
    }
    // A toggle, so a recording must be running unpaused. The assertion ends this helper alone; the
    // calling test goes on.
    void pause() {
        run(coordinator->togglePause());
        ASSERT_TRUE(coordinator->isPaused().get());
    }

    std::shared_ptr<MenuItem> recordItem = MenuItem::make("Начать запись");
    std::shared_ptr<MenuItem> pauseItem = MenuItem::make("Пауза");
    int longDictations = 0;
    std::vector<Withdrawal> withdrawals;
    // Declared after the menu items, the counter and the vector its callbacks use, so it is
    // destroyed before them.
    ShortcutWiring wiring{
        {.mainQueue = rig.scheduler,
         .settings = *settings,
         .hotKeys = hotKeyManager,
         .commands = commands,
         .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
         .notifications = notifications,
         .withdraw =
             [this](const std::string& id, const std::string& topic, const std::string& reason, bool force) {
                 withdrawals.push_back({id, topic, reason, force});
             },
         .recordingMenuItem = recordItem,
         .pauseMenuItem = pauseItem,
         .triggerLongDictationCombo = [this] { ++longDictations; }}};
};

TEST(ShortcutMenuHint, TheMenuShowsTheKeyInLowerCaseWithTheShortcutsModifiers) {
    EXPECT_EQ(ShortcutWiring::menuKeyEquivalent({15, control | command}),
              (KeyEquivalent{.key = "r", .command = true, .control = true, .option = false, .shift = false}));
    // Key code 0 is the A key, so zero must not be taken for an unset shortcut.
    EXPECT_EQ(ShortcutWiring::menuKeyEquivalent({0, option | shift}),
              (KeyEquivalent{.key = "a", .command = false, .control = false, .option = true, .shift = true}));
}

TEST_F(ShortcutWiringTest, TheSettingsShortcutsAreRegisteredShownOnTheMenuAndDriveTheRecording) {
    wiring.registerGlobalHotKey();
    const AppShortcut record = settings->recordShortcut().get();
    const AppShortcut pauseKey = settings->pauseShortcut().get();
    EXPECT_TRUE(hotKeys.isRegistered(record.keyCode, record.modifiers));
    EXPECT_TRUE(hotKeys.isRegistered(pauseKey.keyCode, pauseKey.modifiers));
    // The default long dictation is the dictation key's, which is no global hot key.
    EXPECT_EQ(hotKeys.registrationCount(), 2u);
    EXPECT_EQ(statusOf(ShortcutAction::longDictation), std::nullopt);
    EXPECT_EQ(recordItem->keyEquivalent(), ShortcutWiring::menuKeyEquivalent(record));
    EXPECT_EQ(pauseItem->keyEquivalent(), ShortcutWiring::menuKeyEquivalent(pauseKey));

    // The same combination starts and, further down, stops the recording, so the order of the
    // presses matters.
    ASSERT_TRUE(press(record));
    ASSERT_TRUE(state().isRecording());
    ASSERT_TRUE(press(pauseKey));
    EXPECT_TRUE(coordinator->isPaused().get());
    ASSERT_TRUE(press(pauseKey));
    EXPECT_FALSE(coordinator->isPaused().get());
    ASSERT_TRUE(press(record));
    EXPECT_EQ(state(), State::idle());
    EXPECT_EQ(events("stopRequested").at(0).context->at("reason"), "manual");
}

TEST_F(ShortcutWiringTest, AChangedShortcutReplacesTheOldOneAndACombinationTakenElsewhereSaysSo) {
    wiring.registerGlobalHotKey();
    const AppShortcut old = settings->recordShortcut().get();
    const AppShortcut taken{2, control | command | shift};
    hotKeys.takeByOtherApp(taken.keyCode, taken.modifiers);

    settings->recordShortcut().set(taken);
    // Setting the value is not enough: the change reaches the hot keys when the queue runs.
    rig.scheduler.runUntilIdle();
    // The old combination is released even though the new one could not be registered, leaving no
    // record hot key at all.
    EXPECT_FALSE(hotKeys.isRegistered(old.keyCode, old.modifiers));
    EXPECT_EQ(statusOf(ShortcutAction::record), ShortcutStatus::takenByOtherApp());
    EXPECT_EQ(events("shortcutRegistered").back().context->at("status"), "takenByOtherApp");
    // The menu still shows what the user chose.
    EXPECT_EQ(recordItem->keyEquivalent(), ShortcutWiring::menuKeyEquivalent(taken));
    EXPECT_FALSE(press(taken));
    EXPECT_EQ(state(), State::idle());

    const AppShortcut free{2, control | option};
    settings->recordShortcut().set(free);
    rig.scheduler.runUntilIdle();
    // A free combination recovers from the refusal without another call to registerGlobalHotKey.
    EXPECT_EQ(statusOf(ShortcutAction::record), ShortcutStatus::active());
    EXPECT_EQ(recordItem->keyEquivalent(), ShortcutWiring::menuKeyEquivalent(free));
    EXPECT_TRUE(press(free));
    EXPECT_TRUE(state().isRecording());
    run(coordinator->stopRecording("manual"));

    // Once the subscriptions end, a change no longer reaches the hot keys.
    wiring.cancelSubscriptions();
    settings->recordShortcut().set(old);
    rig.scheduler.runUntilIdle();
    // The setting went back to the old combination, yet the last one registered stays in place.
    EXPECT_TRUE(hotKeys.isRegistered(free.keyCode, free.modifiers));
}

TEST_F(ShortcutWiringTest, AStandaloneLongDictationShortcutIsAHotKeyUntilTheDictationKeyFormReplacesIt) {
    wiring.registerGlobalHotKey();
    const AppShortcut combo{49, control | option};
    settings->longDictationShortcut().set(LongDictationShortcut::standalone(combo));
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(statusOf(ShortcutAction::longDictation), ShortcutStatus::active());
    ASSERT_TRUE(press(combo));
    EXPECT_EQ(longDictations, 1);
    // Long dictation has its own callback and must not start a meeting recording.
    EXPECT_EQ(state(), State::idle());

    settings->longDictationShortcut().set(LongDictationShortcut::withDictationKey(49));
    rig.scheduler.runUntilIdle();
    // Both forms use key code 49; the form decides whether it is a global hot key, so the
    // registration goes although the key stays.
    EXPECT_FALSE(hotKeys.isRegistered(combo.keyCode, combo.modifiers));
    EXPECT_EQ(statusOf(ShortcutAction::longDictation), std::nullopt);
    EXPECT_FALSE(press(combo));
    EXPECT_EQ(longDictations, 1);
}

TEST_F(ShortcutWiringTest, APauseOfFifteenMinutesIsRemindedOnceAndTheReminderGoesWithTheResume) {
    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    pause();
    wiring.updatePauseReminder(true);
    rig.scheduler.advance(10min);
    // Further reports of the same pause do not start the wait again.
    wiring.updatePauseReminder(true);
    rig.scheduler.advance(4min + 59s);
    // 10 min and 4 min 59 s make 14:59. Had the second report restarted the wait, the banner would
    // be due at 25 minutes instead of one second from now.
    EXPECT_EQ(banners("notifyRecordingStillPaused"), 0u);
    rig.scheduler.advance(1s);
    EXPECT_EQ(banners("notifyRecordingStillPaused"), 1u);
    EXPECT_FALSE(wiring.isPauseReminderArmed());

    run(coordinator->togglePause());
    wiring.updatePauseReminder(false);
    const Withdrawal withdrawn{"pause-reminder", "pause-reminder", "resumedOrStopped", false};
    // The withdrawal goes out although the timer has already fired, since the banner may still be
    // on screen.
    EXPECT_EQ(withdrawals, std::vector<Withdrawal>{withdrawn});
    run(coordinator->stopRecording("manual"));
}

TEST_F(ShortcutWiringTest, AResumeWithinFifteenMinutesCancelsTheReminderAndAFiredOneLooksAgain) {
    // No recording exists in this test; arming goes by the report alone, and the coordinator is
    // asked when the timer fires.
    wiring.updatePauseReminder(true);
    rig.scheduler.advance(10min);
    EXPECT_TRUE(wiring.isPauseReminderArmed());
    wiring.updatePauseReminder(false);
    EXPECT_FALSE(wiring.isPauseReminderArmed());
    // A resume withdraws the reminder even when none was shown yet.
    EXPECT_EQ(withdrawals.size(), 1u);

    // Fired while no recording is paused (the stop was not reported yet): no reminder, and the next
    // pause arms a new one.
    wiring.updatePauseReminder(true);
    rig.scheduler.advance(15min);
    EXPECT_FALSE(wiring.isPauseReminderArmed());
    EXPECT_EQ(banners("notifyRecordingStillPaused"), 0u);
    wiring.updatePauseReminder(true);
    EXPECT_TRUE(wiring.isPauseReminderArmed());
}

} // namespace
} // namespace velnor
