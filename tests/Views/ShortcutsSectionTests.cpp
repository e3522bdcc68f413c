/*
 * Tests the section that lets the user change global shortcuts and check that they arrive. A
 * capture takes local key events from keys, judges them and writes an accepted one to
 * rig.settings; a check counts the presses that hotKeys sends through the manager. The section's
 * keyRecording callback suspends the manager during a capture. Storing a shortcut does not
 * register it here, so tests that need the new combination register it by hand. Time moves when a
 * test advances the scheduler, which makes the 30-second and two-minute limits exact.
 */
#include "Platform/ShellWindow.hpp"
#include "Platform/Sim/ScriptedLocalKeyEvents.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Fixtures/CaptureLogs.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Views/ShortcutsSection.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Action = ShortcutAction;
using Line = ShortcutsSection::Line;
using Tint = ViewNode::Tint;

// These three are flags of local key events. Stored and registered shortcuts use the
// ShortcutModifier values instead, so the two sets must not be mixed: a press with kControl |
// kCommand is stored with kCarbonControlCommand.
constexpr std::uint64_t kControl = ModifierFlag::control;
constexpr std::uint64_t kCommand = ModifierFlag::command;
constexpr std::uint64_t kOption = ModifierFlag::option;
constexpr std::uint32_t kCarbonControlCommand = ShortcutModifier::control | ShortcutModifier::command;
constexpr std::int32_t kOwnPid = 100;

class ShortcutsSectionTest : public ::testing::Test {
protected:
    ShortcutsSectionTest() {
        // The shell's registrations: what a press of each shortcut would do outside a check.
        for (const auto action : {Action::record, Action::pause})
            manager.registerShortcut(action, rig.settings.shortcut(action),
                                     [this, action] { performed.push_back(action); });
    }

    ViewNode body() { return section.body(); }
    // findNode points into the tree from body(), which is a temporary here; returning a
    // std::string copies the text before that tree is gone. Drawing anew on each call shows the
    // current state.
    std::string fieldText(Action action) {
        return findNode(body(), ShortcutsSection::Ids::field(action))->text;
    }
    std::optional<Line> status(Action action) { return section.statusLine(action); }
    // The user presses a registered global shortcut; the manager delivers it on the main queue.
    void pressGlobal(AppShortcut shortcut) {
        // A failed ASSERT leaves this helper and not the calling test, which goes on to its next
        // line.
        ASSERT_TRUE(hotKeys.press(shortcut.keyCode, shortcut.modifiers));
        scheduler.runUntilIdle();
    }

    // Declaration order matters: the scheduler comes first because the members below refer to it,
    // and section comes last so that it is destroyed before the manager, the key events and the
    // vectors its callback writes to.
    ManualScheduler scheduler;
    Executor::RunningScope onMain{&scheduler};
    CaptureLogs logs;
    testing::SettingsRig rig{scheduler};
    sim::SimulatedGlobalHotKeys hotKeys{scheduler};
    HotKeyManager manager{hotKeys, scheduler};
    sim::ScriptedLocalKeyEvents keys;
    sim::SimulatedKeyboard keyboard{kOwnPid};
    // Given its own in-memory store, so the shortcuts set on the machine running the tests do not
    // decide the results.
    UserDefaults symbolicHotKeys{"com.apple.symbolichotkeys", std::make_shared<InMemoryDefaultsStore>()};
    std::vector<bool> keyRecording;
    std::vector<Action> performed;
    ShortcutsSection section{{.mainQueue = scheduler,
                              .settings = rig.settings,
                              .manager = manager,
                              .keyEvents = keys,
                              .symbolicHotKeys = symbolicHotKeys,
                              .keyboardWatchers = keyboard,
                              .ownProcessId = kOwnPid,
                              .keyRecording = [this](bool on) {
                                  keyRecording.push_back(on);
                                  // Without this a capture would leave the shortcuts active. The
                                  // vector above keeps the order of the calls, so tests can also
                                  // see a missing or doubled one.
                                  manager.setSuspended(on);
                              }}};
};

TEST_F(ShortcutsSectionTest, EachCapturedPressIsJudgedAndConsumed) {
    struct Case {
        const char* name;
        // Signed, because -1 is passed for a key that has no platform code.
        std::int64_t keyCode;
        std::uint64_t flags;
        std::optional<AppShortcut> stored; // none: the record shortcut stays ⌃⌘R
        std::optional<std::string> message;
        bool stillCapturing;
    };
    const std::string twoModifiers =
        "Нужно минимум два модификатора (например, ⌃⌘) — иначе сочетание отберёт у "
        "программ их собственные (⌘S, ⌥A…).";
    const std::string unusable =
        "Эта клавиша не подходит. Используйте букву, цифру, Пробел или F1–F20 с модификаторами.";
    // The first case carries the extra bits 0x1 and 0x8, which must not reach the stored shortcut:
    // it is expected as key 40 with control and command alone. F5 is accepted without modifiers,
    // while a letter needs two. Esc alone ends the capture without a message; with modifiers it is
    // refused like the other bad presses, and the capture goes on.
    const std::vector<Case> cases = {
        {"⌃⌘K", 40, kControl | kCommand | 0x1 | 0x8, AppShortcut{40, kCarbonControlCommand}, {}, false},
        {"F5 alone", 96, 0, AppShortcut{96, 0}, {}, false},
        {"Esc alone cancels", 53, 0, {}, {}, false},
        {"Esc with modifiers", 53, kControl | kCommand, {}, "Esc нужен везде для отмены.", true},
        {"one modifier", 15, kCommand, {}, twoModifiers, true},
        {"a letter without modifiers", 15, 0, {}, twoModifiers, true},
        {"kept by macOS",
         12,
         kControl | kCommand,
         {},
         "Это сочетание занято macOS: блокировка экрана.",
         true},
        {"the pause combination",
         35,
         kControl | kCommand,
         {},
         "⌃⌘P уже назначено другому действию Velnor.",
         true},
        {"the long dictation's",
         49,
         kControl | kOption,
         {},
         "⌃⌥ Пробел уже назначено другому действию Velnor.",
         true},
        {"no platform code (a dead key)", -1, kControl | kCommand, {}, unusable, true},
        {"a keypad key", 83, kControl | kCommand, {}, unusable, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what an accepted case stored, so each case starts from the default record
        // shortcut.
        rig.settings.setShortcut(defaultShortcut(Action::record), Action::record);
        section.start(Action::record);
        // True means the press was consumed. This holds for refused and cancelling presses as
        // well, so none of them reaches the window.
        EXPECT_TRUE(keys.press(c.keyCode, c.flags));
        EXPECT_EQ(rig.settings.recordShortcut().get(), c.stored.value_or(defaultShortcut(Action::record)));
        EXPECT_EQ(section.message() ? std::optional(section.message()->second) : std::nullopt, c.message);
        EXPECT_EQ(section.recording().has_value(), c.stillCapturing);
        // The monitor lives exactly as long as the capture: a refusal keeps both, an accepted
        // press or Esc alone ends both.
        EXPECT_EQ(section.monitorInstalled(), c.stillCapturing);
        // Ends the captures that a refusal left running before the next case starts.
        section.stop();
    }
    EXPECT_EQ(rig.settings.pauseShortcut().get(), defaultShortcut(Action::pause));
}

TEST_F(ShortcutsSectionTest, ACaptureGoesOnAfterARefusalAndIgnoresRepeats) {
    section.start(Action::pause);
    // Reported once at the start, before any key has come.
    EXPECT_EQ(keyRecording, std::vector<bool>{true});
    EXPECT_TRUE(manager.isSuspended());
    EXPECT_EQ(fieldText(Action::pause), "Нажмите сочетание…");
    // While one field captures, the other field and the check button are disabled, so a click on
    // them cannot start a second activity.
    EXPECT_FALSE(findNode(body(), ShortcutsSection::Ids::field(Action::record))->enabled);
    EXPECT_FALSE(findNode(body(), ShortcutsSection::Ids::check)->enabled);

    // A modifier alone is no key down: the capture waits for one, and the window keeps the change.
    EXPECT_FALSE(
        keys.send(LocalKeyEvent{.type = LocalKeyEventType::flagsChanged, .keyCode = 59, .flags = kControl}));
    EXPECT_TRUE(keys.press(15, kControl | kCommand)); // the record shortcut
    EXPECT_TRUE(section.recording());
    // Consumed although it is not judged. Key 35 with these modifiers is the pause shortcut's own
    // combination.
    EXPECT_TRUE(keys.press(35, kControl | kCommand, true)); // a repeat decides nothing
    EXPECT_TRUE(section.recording());
    EXPECT_TRUE(keys.press(2, kControl | kOption)); // ⌃⌥D
    EXPECT_EQ(rig.settings.pauseShortcut().get(),
              (AppShortcut{2, ShortcutModifier::control | ShortcutModifier::option}));
    EXPECT_FALSE(section.message());
    // One pair for the whole capture: the refusal in the middle did not resume the shortcuts.
    EXPECT_EQ(keyRecording, (std::vector<bool>{true, false}));
    EXPECT_FALSE(manager.isSuspended());
    EXPECT_EQ(keys.installed(), 0u);
    EXPECT_FALSE(keys.press(2, kControl | kOption)); // the window has its keys back

    // Two entries for the refused and the accepted press; the lone modifier and the press after
    // the capture are not logged either.
    const auto inputs = logs.named("shortcutRecordInput");
    ASSERT_EQ(inputs.size(), 2u); // the repeat is not logged
    EXPECT_EQ(inputs[0].context->at("action"), "pause");
    EXPECT_EQ(inputs[0].context->at("keyCode"), "15");
    // Cut to its first 40 characters.
    EXPECT_EQ(inputs[0].context->at("outcome"), "refused(⌃⌘R уже назначено другому действ");
    // The limit of 40 counts characters, not UTF-8 bytes, and includes the word before the
    // bracket: "refused(" takes 8 and leaves 32 for the message. This outcome has 13 characters
    // and keeps its closing bracket.
    EXPECT_EQ(inputs[1].context->at("outcome"), "accepted(⌃⌥D)");
}

TEST_F(ShortcutsSectionTest, ClickingTheCapturingFieldEndsItAndKeepsTheMessage) {
    section.start(Action::record);
    // One modifier is too few, so this leaves a message and a running capture.
    keys.press(15, kCommand);
    // A click on the capturing field stops the capture instead of starting it again. The record
    // shortcut has no other problem, so the orange line below must be the kept message.
    ASSERT_TRUE(pressNode(body(), ShortcutsSection::Ids::field(Action::record)));
    EXPECT_FALSE(section.recording());
    ASSERT_TRUE(status(Action::record));
    EXPECT_EQ(status(Action::record)->tint, Tint::orange);
}

// A time-out counts for the capture that set it. The first capture starts at 0 s and is stopped at
// 10 s; the second starts at 20 s and may run until 50 s. At 35 s the first limit has passed
// without effect, and the last advance reaches 50 s exactly.
TEST_F(ShortcutsSectionTest, ACaptureTimesOutAfter30SecondsButAStaleTimeOutChangesNothing) {
    section.start(Action::record);
    scheduler.advance(10s);
    section.stop();
    scheduler.advance(10s);
    section.start(Action::record); // a new capture at 20 s
    scheduler.advance(15s);        // the first one's time-out (30 s) has passed
    EXPECT_EQ(section.recording(), Action::record);
    EXPECT_FALSE(section.message());
    scheduler.advance(15s);
    EXPECT_FALSE(section.recording());
    EXPECT_FALSE(section.monitorInstalled());
    EXPECT_EQ(section.message()->second, "Время вышло — нажмите «Изменить…» ещё раз.");
    EXPECT_FALSE(manager.isSuspended());
    // Two captures, two pairs: the stale time-out adds no extra false.
    EXPECT_EQ(keyRecording, (std::vector<bool>{true, false, true, false}));
}

TEST_F(ShortcutsSectionTest, WithoutAMonitorTheCaptureRunsUntilItsTimeOutAndStoresNothing) {
    // With no monitor installed the press below is not consumed and cannot be judged, so the
    // 30-second limit is what ends the capture.
    keys.setRefusesInstall(true);
    section.start(Action::record);
    EXPECT_EQ(section.recording(), Action::record);
    EXPECT_FALSE(keys.press(40, kControl | kCommand));
    scheduler.advance(30s);
    EXPECT_FALSE(section.recording());
    EXPECT_EQ(rig.settings.recordShortcut().get(), defaultShortcut(Action::record));
}

TEST_F(ShortcutsSectionTest, AnyWindowClosingEndsACaptureAndResumesTheShortcuts) {
    // A window that has nothing to do with the section: its closing must end the capture all the
    // same.
    ShellWindow other("Другое окно", {100, 100}, true, false);
    other.show();
    section.start(Action::record);
    // Leaves a refusal message, so that its absence after the close shows that this way of ending
    // a capture drops it, unlike a click on the field.
    keys.press(15, kCommand);
    other.close();
    EXPECT_FALSE(section.recording());
    EXPECT_FALSE(section.message());
    EXPECT_FALSE(manager.isSuspended());
    EXPECT_EQ(keys.installed(), 0u);
    // Goes beyond the suspended flag: the press has to reach the action registered in the fixture.
    pressGlobal(defaultShortcut(Action::record));
    EXPECT_EQ(performed, std::vector<Action>{Action::record});
}

TEST_F(ShortcutsSectionTest, ACheckCountsPressesAndEndsWithItsResults) {
    // Process 7, not the test's own process, taps key-down events. The name registered for it on
    // the next line is the one that the status of the missing pause press gives as an example.
    keyboard.addProcessTap(7, KeyEventType::maskBit(KeyEventType::keyDown), {});
    keyboard.addApplication(7, RunningApplicationName{"Karabiner", "org.pqrs.karabiner"}, "/Applications/K");
    ASSERT_TRUE(pressNode(body(), ShortcutsSection::Ids::check));
    EXPECT_TRUE(section.checking());
    auto shown = body();
    EXPECT_EQ(findNode(shown, ShortcutsSection::Ids::check)->text, "Закончить проверку");
    EXPECT_FALSE(findNode(shown, ShortcutsSection::Ids::field(Action::record))->enabled);
    // Until its first press arrives the field asks for it; afterwards it shows the plain
    // combination with a green border.
    EXPECT_EQ(fieldText(Action::record), "Нажмите ⌃⌘R");
    EXPECT_EQ(section.checkSummary()->symbol, "keyboard");

    for (int i = 0; i < 3; ++i)
        pressGlobal(defaultShortcut(Action::record));
    // During a check the presses are counted and the registered actions do not run.
    EXPECT_TRUE(performed.empty());
    EXPECT_EQ(fieldText(Action::record), "⌃⌘R");
    EXPECT_EQ(findNode(body(), ShortcutsSection::Ids::field(Action::record))->border->tint, Tint::green);

    ASSERT_TRUE(pressReturn(body())); // "Закончить проверку" is the default button
    EXPECT_FALSE(section.checking());
    EXPECT_EQ(section.lastEnd(), ShortcutCheckEnd::user);
    EXPECT_EQ(status(Action::record),
              (Line{Tint::green, "checkmark.circle",
                    "Доходит до Velnor — нажато 3 раза. Запись и пауза во время проверки не срабатывают."}));
    // No press of this shortcut was made. The section cannot tell a swallowed press from one that
    // was not tried, so the text covers both.
    EXPECT_EQ(status(Action::pause),
              (Line{Tint::orange, "questionmark.circle",
                    "Нажатие ⌃⌘P не пришло. Если вы нажимали — его перехватывает другая программа (например, "
                    "Karabiner). Если не нажимали — проверьте ещё раз."}));
    // A check that the user ends leaves no summary, while one that times out explains why it
    // stopped.
    EXPECT_FALSE(section.checkSummary());
    pressGlobal(defaultShortcut(Action::record));
    EXPECT_EQ(performed, std::vector<Action>{Action::record});
}

TEST_F(ShortcutsSectionTest, ACheckEndsByItselfAfterTwoMinutes) {
    section.startCheck();
    pressGlobal(defaultShortcut(Action::pause));
    // 119 s is still inside the check and one more second reaches the limit of 120 s. The press at
    // the start did not push the end back.
    scheduler.advance(119s);
    EXPECT_TRUE(section.checking());
    scheduler.advance(1s);
    EXPECT_FALSE(section.checking());
    EXPECT_EQ(section.lastEnd(), ShortcutCheckEnd::timeout);
    // The counts outlive the time-out, and a shortcut without a press has no entry rather than a
    // zero.
    EXPECT_EQ(section.hits(), (std::map<Action, int>{{Action::pause, 1}}));
    EXPECT_EQ(section.checkSummary(),
              (Line{Tint::secondary, "clock",
                    "Проверка закончилась сама через 2 минуты — сочетания снова работают."}));
    EXPECT_EQ(status(Action::record)->symbol, "questionmark.circle");
}

TEST_F(ShortcutsSectionTest, AMeetingDuringACheckLeavesTheBusySummaryNamingTheCurrentRecordShortcut) {
    // The user changed the record shortcut here first.
    section.start(Action::record);
    // Accepted, so the setting changes and the capture ends before the check starts.
    keys.press(40, kControl | kCommand);
    // The shell follows the setting and registers the new combination.
    manager.registerShortcut(Action::record, rig.settings.shortcut(Action::record), [] {});
    section.startCheck();
    pressGlobal(AppShortcut{40, kCarbonControlCommand});
    // A meeting ends the check and throws away the press just counted; a time-out would have kept
    // it.
    manager.setMeetingRecording(true);
    EXPECT_FALSE(section.checking());
    EXPECT_TRUE(section.busy());
    EXPECT_TRUE(section.hits().empty());
    // The text names ⌃⌘K, which comes from the current setting; the default would read ⌃⌘R.
    EXPECT_EQ(
        section.checkSummary(),
        (Line{Tint::orange, "record.circle",
              "Идёт запись встречи — проверьте сочетания после неё: сейчас ⌃⌘K должно её останавливать."}));
    // A new check is refused while the meeting records; the summary stays.
    section.startCheck();
    EXPECT_FALSE(section.checking());
    EXPECT_TRUE(section.checkSummary());
    // The summary lasts as long as the meeting and goes without a new check or a click.
    manager.setMeetingRecording(false);
    EXPECT_FALSE(section.checkSummary());
}

TEST_F(ShortcutsSectionTest, AChangedOrRestoredShortcutClearsTheResults) {
    section.startCheck();
    // Even a check without presses records how it ended, which gives the accepted capture below
    // something to clear.
    section.endCheck();
    ASSERT_TRUE(section.lastEnd());
    section.start(Action::record);
    keys.press(40, kControl | kCommand);
    EXPECT_FALSE(section.lastEnd());
    auto shown = body();
    // A hidden reset button stays in the tree with invisible set, so findNode finds it in both
    // states. It shows when the shortcut differs from its default.
    EXPECT_FALSE(findNode(shown, ShortcutsSection::Ids::reset(Action::record))->invisible);
    EXPECT_TRUE(findNode(shown, ShortcutsSection::Ids::reset(Action::pause))->invisible);

    section.startCheck();
    ASSERT_TRUE(pressNode(body(), ShortcutsSection::Ids::reset(Action::record)));
    // Restoring the default during a check ends it without a result: lastEnd stays empty, where
    // endCheck() would have set it.
    EXPECT_FALSE(section.checking());
    EXPECT_FALSE(section.lastEnd());
    EXPECT_EQ(rig.settings.recordShortcut().get(), defaultShortcut(Action::record));
    EXPECT_TRUE(findNode(body(), ShortcutsSection::Ids::reset(Action::record))->invisible);
    // No reset button shows while a capture runs.
    rig.settings.setShortcut(AppShortcut{40, kCarbonControlCommand}, Action::pause);
    section.start(Action::record);
    // The pause shortcut now differs from its default, so its button would show; the running
    // capture is what hides it.
    EXPECT_TRUE(findNode(body(), ShortcutsSection::Ids::reset(Action::pause))->invisible);
}

// The order checked here is: the message of a capture, then a finished check's missing press, then
// a registration problem. With none of them there is no line.
TEST_F(ShortcutsSectionTest, TheStatusLineTakesTheFirstCaseThatApplies) {
    hotKeys.takeByOtherApp(35, kCarbonControlCommand);
    // The fixture has already registered this shortcut successfully, so it must be registered
    // again after the other program takes the combination for the failure to show.
    manager.registerShortcut(Action::pause, defaultShortcut(Action::pause), [] {});
    const Line taken{Tint::red, "xmark.octagon",
                     "Сочетание занято другой программой — Velnor его не получит. Выберите другое."};
    EXPECT_EQ(status(Action::pause), taken);
    EXPECT_FALSE(status(Action::record));

    section.start(Action::pause);
    keys.press(15, kCommand);
    section.stop();
    EXPECT_EQ(status(Action::pause)->symbol, "exclamationmark.triangle"); // the message before the status

    section.startCheck();                    // drops the message
    EXPECT_EQ(status(Action::pause), taken); // no press yet: the registration problem shows
    pressGlobal(defaultShortcut(Action::record));
    // An arrived press gives its result while the check still runs; a missing one is reported
    // after the end.
    EXPECT_EQ(status(Action::record)->symbol, "checkmark.circle");
    section.endCheck();
    EXPECT_EQ(status(Action::pause)->symbol, "questionmark.circle"); // the missing press before the status
    // Drops the check's results, which uncovers the registration problem again: it was hidden, not
    // solved.
    section.resetCheck();
    EXPECT_EQ(status(Action::pause), taken);
}

// The last digit decides, with 2 to 4 taking "а", unless the last two digits are 12 to 14. So 22
// takes the ending and 12 does not; 112 ends in 12 and takes none, while 104 ends in 04 and does.
TEST(ShortcutsSectionPlural, CountsReadAsRussianDoes) {
    const std::vector<std::pair<int, std::string>> cases = {{1, ""},   {2, "а"},  {4, "а"},  {5, ""},
                                                            {11, ""},  {12, ""},  {14, ""},  {21, ""},
                                                            {22, "а"}, {112, ""}, {104, "а"}};
    for (const auto& [count, ending] : cases)
        EXPECT_EQ(ShortcutsSection::plural(count), ending) << count;
}

} // namespace
} // namespace velnor
