/*
 * Drives the dictation settings section with scripted key events, a simulated keyboard and a clock
 * that the tests advance by hand. A typical test starts a capture, sends events, then reads the
 * outcome from the section's accessors, the settings store, the log or the view tree built by
 * body(). The events must come after the start, because a running capture is what judges them. The
 * section's permissions and probe answer come from fixture members, so a test steers them by
 * writing to those members. Both kinds of capture share one pause switch, whose changes the
 * fixture notes in order.
 */
#include "Platform/Sim/ScriptedLocalKeyEvents.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/CaptureLogs.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Views/DictationSettingsSection.hpp"
#include "Views/KeyRecordingPause.hpp"
#include "Views/ShortcutsSection.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Section = DictationSettingsSection;
using Ids = Section::Ids;
using ProbeResult = Section::ProbeResult;
using State = DictationController::State;

// Passed both to the section and to the simulated keyboard, so the two agree on which process is
// the application itself. The event tap of the probe test belongs to process 7 and therefore
// counts as foreign.
constexpr std::int32_t kOwnPid = 100;
// These are macOS virtual key codes, which name a position on the keyboard rather than a
// character, so D is 2 whatever the layout.
constexpr std::int64_t kLetterD = 2;
constexpr std::int64_t kLeftShift = 56;
constexpr std::int64_t kF5 = 96;
constexpr std::int64_t kEscape = 53;

// Joins the general modifier flag with the bits that tell the left key from the right one. Both
// parts are needed: the general Option flag is the same for either side, so on its own it cannot
// show that the right key is down. A key lacking one of the parts contributes 0 for it.
std::uint64_t heldFlags(const DictationHotkey& key) {
    return key.flag().value_or(0) | key.deviceFlagBits().value_or(0);
}

// The flags describe the keyboard after the change, so the same key code stands for a press when
// its own bits are set and for a release when they are not.
LocalKeyEvent flagsEvent(std::int64_t keyCode, std::uint64_t flags) {
    return {.type = LocalKeyEventType::flagsChanged, .keyCode = keyCode, .flags = flags};
}
// Carries no key code; the type together with the subtype is what marks it as a media key. The
// same type with subtype 7 is let through in the translation test.
LocalKeyEvent mediaKey() {
    return {.type = LocalKeyEventType::systemDefined, .subtype = LocalKeyEventType::mediaKeySubtype};
}

// Member order matters here. The section comes last because its initialiser calls dependencies(),
// which reads the members above it, and because it is then destroyed first, while everything it
// was given still exists.
class DictationSettingsSectionTest : public ::testing::Test {
protected:
    // The permission callbacks capture the fixture and read its fields when called, so a test can
    // change a permission after the section has been built. The microphone request is accepted and
    // never answered.
    Section::Dependencies dependencies() {
        return {.mainQueue = scheduler,
                .settings = rig.settings,
                .keyEvents = keys,
                .symbolicHotKeys = symbolicHotKeys,
                .hiToolbox = hiToolbox,
                .keyboardWatchers = keyboard,
                .ownProcessId = kOwnPid,
                .permissions = {.accessibility = [this](bool) { return accessibilityGranted; },
                                .microphoneStatus = [this] { return microphone; },
                                .requestMicrophone = [](auto) {}},
                .probeHotkey = [this] { return answerProbe(); },
                .keyRecording = pause,
                .shortcuts = &manager};
    }
    // Parks the probe: the promise is kept in the fixture and the coroutine stays suspended until
    // a test resolves it. Tests run the scheduler until idle first, so that the promise is there
    // to resolve.
    Task<ProbeResult> answerProbe() {
        co_return co_await Promise<ProbeResult>::await(
            [this](Promise<ProbeResult> promise) { probe = promise; });
    }
    // Builds a new tree on each call, so a pointer from findNode() must not outlive the tree it
    // was found in. Using it within the same full expression is fine, since the temporary lives
    // until the end of it.
    ViewNode body() { return section->body(); }
    bool shows(std::string_view id) { return findNode(body(), id) != nullptr; }
    // Keeps the tree in a local because the found node points into it. The last visible text is
    // taken, so texts that come before it inside the node are ignored. An unknown id and a node
    // without text both give an empty string; use shows() to tell them apart.
    std::string textOf(std::string_view id) {
        const ViewNode root = body();
        const ViewNode* node = findNode(root, id);
        if (!node)
            return {};
        const auto texts = visibleTexts(*node);
        return texts.empty() ? std::string() : texts.back();
    }
    // Presses and releases a modifier key alone.
    void tapModifier(const DictationHotkey& key) {
        // The press alone decides nothing, since another key may still follow. The release with
        // flags 0 is what completes the choice.
        EXPECT_TRUE(keys.send(flagsEvent(key.keyCode, heldFlags(key))));
        EXPECT_TRUE(keys.send(flagsEvent(key.keyCode, 0)));
    }

    ManualScheduler scheduler;
    // Lasts as long as the fixture, so the members below are also created and destroyed inside the
    // scheduler's scope.
    Executor::RunningScope onMain{&scheduler};
    CaptureLogs logs;
    testing::SettingsRig rig{scheduler};
    sim::SimulatedGlobalHotKeys hotKeys{scheduler};
    HotKeyManager manager{hotKeys, scheduler};
    sim::ScriptedLocalKeyEvents keys;
    sim::SimulatedKeyboard keyboard{kOwnPid};
    // Carries the name of a system domain but sits on an empty in-memory store, so the shortcuts
    // set on the machine that runs the tests cannot change a result.
    UserDefaults symbolicHotKeys{"com.apple.symbolichotkeys", std::make_shared<InMemoryDefaultsStore>()};
    UserDefaults hiToolbox{"com.apple.HIToolbox", std::make_shared<InMemoryDefaultsStore>()};
    bool accessibilityGranted = true;
    CaptureAuthorization microphone = CaptureAuthorization::authorized;
    // Empty until a probe has run. A later run overwrites it, so resolving it answers the latest
    // probe.
    std::optional<Promise<ProbeResult>> probe;
    // What the window's switch passed on: true when a capture began, false when the last one ended.
    std::vector<bool> paused;
    // Declared after the vector because its callback appends to it.
    KeyRecordingPause pause{[this](bool on) { paused.push_back(on); }};
    // Optional so that a test can replace the section in place with one built from other
    // dependencies.
    std::optional<Section> section{std::in_place, dependencies()};
};

// Each case runs one whole capture from the default key and checks four things together: the
// stored key, the message, whether the capture goes on, and whether the hint and the key monitor
// go with it.
TEST_F(DictationSettingsSectionTest, KeyCaptureJudgesEachInputAndStoresOnlyAnAcceptedKey) {
    const auto rightCommand = DictationHotkey::rightCommand();
    // The lookup gives an optional, and dereferencing it relies on code 56 being a key that can
    // serve for dictation.
    const auto leftShift = *DictationHotkey::fromKeyCode(kLeftShift);
    const std::string oneKey = "Нужна одна клавиша, без сочетаний.";
    struct Case {
        const char* name;
        std::vector<LocalKeyEvent> events;
        std::optional<DictationHotkey> stored; // none: the key stays right Option
        // None means that no message may be present, which is checked as strictly as a text.
        std::optional<std::string> message;
        // False after an accepted key or Esc. A refusal leaves the capture running, so the user
        // can try another key without starting again.
        bool stillCapturing;
    };
    // The events of a case form one sequence. For right Command the press waits and the release
    // with flags 0 accepts it; if left Shift or D arrives before that release, the same press ends
    // in the one-key refusal instead.
    const std::vector<Case> cases = {
        {"right Command pressed and released",
         {flagsEvent(rightCommand.keyCode, heldFlags(rightCommand)), flagsEvent(rightCommand.keyCode, 0)},
         rightCommand,
         {},
         false},
        {"F5 alone", {{.keyCode = kF5}}, DictationHotkey{kF5}, {}, false},
        {"Esc cancels", {{.keyCode = kEscape}}, {}, {}, false},
        {"a media key", {mediaKey()}, {}, std::string(HotkeyRecording::mediaKeyRefusal), true},
        {"Caps Lock, whatever its flags",
         {flagsEvent(57, 0)},
         {},
         "Caps Lock переключается, а не удерживается — выберите другую клавишу.",
         true},
        {"a letter",
         {{.keyCode = kLetterD}},
         {},
         "Эта клавиша печатает текст и перестанет работать. Подойдут ⌥ ⌘ ⌃ ⇧ (левые или правые), Fn или "
         "F1–F20.",
         true},
        {"a key without a code",
         {{.keyCode = -1}},
         {},
         "Эта клавиша печатает текст и перестанет работать. Подойдут ⌥ ⌘ ⌃ ⇧ (левые или правые), Fn или "
         "F1–F20.",
         true},
        {"two modifiers at once",
         {flagsEvent(rightCommand.keyCode, heldFlags(rightCommand)),
          flagsEvent(leftShift.keyCode, heldFlags(rightCommand) | heldFlags(leftShift))},
         {},
         oneKey,
         true},
        {"a modifier with a letter",
         {flagsEvent(rightCommand.keyCode, heldFlags(rightCommand)), {.keyCode = kLetterD}},
         {},
         oneKey,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the capture starts: an accepting case leaves its key in the settings,
        // and without the reset the next refusal would be compared with that key instead of the
        // default.
        rig.settings.dictationHotkey().set(DictationHotkey::defaultKey());
        section->startRecording();
        for (const auto& event : c.events)
            EXPECT_TRUE(keys.send(event)) << "every input is consumed";
        EXPECT_EQ(rig.settings.dictationHotkey().get(), c.stored.value_or(DictationHotkey::defaultKey()));
        EXPECT_EQ(section->recordMessage(), c.message);
        EXPECT_EQ(section->recordingKey(), c.stillCapturing);
        // The monitor has to go as soon as the capture ends; while it is installed it consumes
        // keys that are meant for the window.
        EXPECT_EQ(section->keyMonitorInstalled(), c.stillCapturing);
        EXPECT_EQ(shows(Ids::keyHint), c.stillCapturing);
        // Ends the captures that a refusal left running, so that the next case begins from an idle
        // section. After an accepted key or Esc the capture is already over and this call must be
        // harmless.
        section->stopRecording();
    }
    EXPECT_FALSE(pause.paused());
}

// Checks the translation step by itself. keyInput() is called without a section or a running
// capture, so its result depends on the event alone.
TEST_F(DictationSettingsSectionTest, KeyCaptureTranslatesEventsIntoInputs) {
    const auto rightOption = DictationHotkey::rightOption();
    struct Case {
        const char* name;
        LocalKeyEvent event;
        // None means that the event is not an input for the capture at all, which differs from an
        // input that is then refused.
        std::optional<HotkeyRecording::Input> input;
    };
    const auto modifier = [](std::int64_t code, bool down) { return HotkeyRecording::Modifier{code, down}; };
    // The modifier rows show how down is derived. For key 61 the Option flag with the left key's
    // bit 0x20 gives up, because the right key's own bit is absent. For 110, which is no known
    // modifier, the Shift flag counts as down while the Fn flag does not.
    const std::vector<Case> cases = {
        {"an auto-repeat passes", {.keyCode = kF5, .autorepeat = true}, std::nullopt},
        {"a key press", {.keyCode = kF5}, HotkeyRecording::KeyDown{kF5}},
        {"a media key", mediaKey(), HotkeyRecording::MediaKey{}},
        {"another system-defined subtype passes",
         {.type = LocalKeyEventType::systemDefined, .subtype = 7},
         std::nullopt},
        {"a key up passes", {.type = LocalKeyEventType::keyUp, .keyCode = kF5}, std::nullopt},
        {"right Option down", flagsEvent(61, heldFlags(rightOption)), modifier(61, true)},
        // Left Option's flags alone do not hold the right one.
        {"right Option up while left is held", flagsEvent(61, ModifierFlag::option | 0x20),
         modifier(61, false)},
        {"Caps Lock is always down", flagsEvent(57, 0), modifier(57, true)},
        {"an unknown modifier with a flag set", flagsEvent(110, ModifierFlag::shift), modifier(110, true)},
        {"an unknown modifier with only other flags", flagsEvent(110, ModifierFlag::function),
         modifier(110, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = Section::keyInput(c.event);
        // Fatal on purpose: further down the expected value is dereferenced, which is valid only
        // if both sides hold one.
        ASSERT_EQ(input.has_value(), c.input.has_value());
        if (!input)
            continue;
        // Once the alternatives are known to match, the std::get calls below cannot throw. A media
        // key has no fields compared here, so for it the index is the whole comparison.
        ASSERT_EQ(input->index(), c.input->index());
        if (auto* got = std::get_if<HotkeyRecording::Modifier>(&*input)) {
            EXPECT_EQ(got->keyCode, std::get<HotkeyRecording::Modifier>(*c.input).keyCode);
            EXPECT_EQ(got->down, std::get<HotkeyRecording::Modifier>(*c.input).down);
        }
        if (auto* got = std::get_if<HotkeyRecording::KeyDown>(&*input)) {
            EXPECT_EQ(got->keyCode, std::get<HotkeyRecording::KeyDown>(*c.input).keyCode);
        }
    }
}

TEST_F(DictationSettingsSectionTest, AcceptedKeyIsLoggedWithItsInputAndRawValue) {
    section->startRecording();
    tapModifier(DictationHotkey::rightCommand());
    const auto events = logs.named("dictationKeyRecordInput");
    // One entry per event, the press included. The size check is fatal because the lines below
    // index both entries.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].context->at("input"), "modifier:54:down");
    EXPECT_EQ(events[0].context->at("outcome"), "waiting");
    EXPECT_EQ(events[1].context->at("input"), "modifier:54:up");
    // The outcome names the key by its raw value, while the input above gives the numeric code 54.
    EXPECT_EQ(events[1].context->at("outcome"), "accepted:rightCommand");
    // Nothing here calls stopRecording(), so the final false shows that accepting a key releases
    // the pause by itself.
    EXPECT_EQ(paused, (std::vector<bool>{true, false}));
}

// The capture lasts 30 seconds, and the message is gone at 38 seconds, eight after it appeared.
TEST_F(DictationSettingsSectionTest, TimeOutEndsTheCaptureAndItsMessageLastsEightSeconds) {
    section->startRecording();
    scheduler.advance(30s);
    EXPECT_FALSE(section->recordingKey());
    EXPECT_FALSE(section->keyMonitorInstalled());
    EXPECT_EQ(section->recordMessage(), std::string(Section::keyTimeoutMessage));
    EXPECT_EQ(textOf(Ids::keyMessage), Section::keyTimeoutMessage);
    scheduler.advance(8s);
    EXPECT_EQ(section->recordMessage(), std::nullopt);
    EXPECT_EQ(paused, (std::vector<bool>{true, false}));

    // A refusal stays: only the time-out's text has a timer.
    section->startRecording();
    EXPECT_TRUE(keys.send(mediaKey()));
    // 29 seconds is well past the eight-second life of the time-out text, yet one second short of
    // the time-out itself, which would replace the message and end the capture.
    scheduler.advance(29s);
    EXPECT_EQ(section->recordMessage(), std::string(HotkeyRecording::mediaKeyRefusal));
    EXPECT_TRUE(section->recordingKey());
}

// On one time line: the first capture starts at 0 and would end at 30, is stopped at 20, and the
// second starts at 20 and ends at 50. A timer must act only for the capture or message that
// started it.
TEST_F(DictationSettingsSectionTest, StaleTimeOutsAndMessageTimersChangeNothing) {
    section->startRecording();
    scheduler.advance(20s);
    section->stopRecording();
    section->startRecording();
    // The clock now stands at 35. If stopping had left the first time-out in force, the second
    // capture would have ended after only ten seconds.
    scheduler.advance(15s); // the first capture's time-out is due now
    EXPECT_TRUE(section->recordingKey());
    scheduler.advance(15s);
    EXPECT_FALSE(section->recordingKey());
    EXPECT_EQ(section->recordMessage(), std::string(Section::keyTimeoutMessage));

    // A newer message is not hidden by the older timer.
    scheduler.advance(4s);
    // Shown at 54 seconds, while the timer of the time-out text is still pending for 58. The next
    // step goes to 64, past that moment, and the new text must survive it.
    section->showRecordMessage("новое", std::nullopt);
    scheduler.advance(10s);
    EXPECT_EQ(section->recordMessage(), std::string("новое"));
}

// The two captures exclude each other, and a handover in either direction must not let the pause
// drop in between.
TEST_F(DictationSettingsSectionTest, StartingOneCaptureEndsTheOtherAndThePauseHolds) {
    section->startRecording();
    section->startLongRecording();
    EXPECT_FALSE(section->recordingKey());
    EXPECT_FALSE(section->keyMonitorInstalled());
    EXPECT_TRUE(section->longRecording());
    EXPECT_TRUE(pause.paused());
    // A single true shows that the switch was never turned off and on again during the handover.
    // Such a gap would briefly bring the paused keys back while the user is still choosing one.
    EXPECT_EQ(paused, (std::vector<bool>{true}));

    section->startRecording();
    EXPECT_FALSE(section->longRecording());
    EXPECT_EQ(paused, (std::vector<bool>{true}));

    section->stopRecording();
    EXPECT_EQ(paused, (std::vector<bool>{true, false}));
}

TEST_F(DictationSettingsSectionTest, TheShortcutsSectionSharesTheWindowsPause) {
    // The stop callback refers to the object still being constructed. That is valid because it
    // runs later, when another capture takes over, and not during construction.
    ShortcutsSection shortcuts{{.mainQueue = scheduler,
                                .settings = rig.settings,
                                .manager = manager,
                                .keyEvents = keys,
                                .symbolicHotKeys = symbolicHotKeys,
                                .keyboardWatchers = keyboard,
                                .ownProcessId = kOwnPid,
                                .keyRecording = pause.capture([&shortcuts] { shortcuts.stop(); })}};
    shortcuts.start(ShortcutAction::record);
    // Starting here ends the capture in the other section through the callback it registered with
    // the shared pause; the two sections hold no reference to each other.
    section->startRecording();
    EXPECT_EQ(shortcuts.recording(), std::nullopt);
    EXPECT_FALSE(shortcuts.monitorInstalled());
    EXPECT_TRUE(section->recordingKey());

    shortcuts.start(ShortcutAction::pause);
    EXPECT_FALSE(section->recordingKey());
    // Two sections have taken turns, yet the pause was switched on just once. It belongs to the
    // window and not to either section.
    EXPECT_EQ(paused, (std::vector<bool>{true}));
    // The key being chosen reaches only the running capture.
    EXPECT_EQ(keys.installed(), 1u);
    shortcuts.stop();
    EXPECT_EQ(paused, (std::vector<bool>{true, false}));
}

TEST_F(DictationSettingsSectionTest, LongCaptureJudgesEachInput) {
    const auto rightOption = DictationHotkey::rightOption();
    // Stored shortcuts use ShortcutModifier bits while key events carry ModifierFlag bits. The
    // expected value is therefore built from the first set and the typed event from the second,
    // which also checks the conversion between them.
    const std::uint32_t controlOption = ShortcutModifier::control | ShortcutModifier::option;
    struct Case {
        const char* name;
        std::vector<LocalKeyEvent> events;
        std::optional<LongDictationShortcut> stored; // none: the default stays
        std::optional<std::string> message;
        bool stillCapturing;
    };
    // The first two cases both type D with Option among the flags. In the first the dictation key
    // itself, code 61, was seen going down, so the result is tied to that key. In the second no
    // such press came before, so the same letter with Control and Option becomes a standalone
    // shortcut.
    const std::vector<Case> cases = {
        {"dictation key held plus D",
         {flagsEvent(61, heldFlags(rightOption)), {.keyCode = kLetterD, .flags = heldFlags(rightOption)}},
         LongDictationShortcut::withDictationKey(kLetterD),
         {},
         false},
        {"⌃⌥D typed alone",
         {{.keyCode = kLetterD, .flags = ModifierFlag::control | ModifierFlag::option}},
         LongDictationShortcut::standalone(AppShortcut{static_cast<std::uint32_t>(kLetterD), controlOption}),
         {},
         false},
        {"Esc cancels", {{.keyCode = kEscape}}, {}, {}, false},
        {"the record shortcut",
         {{.keyCode = 15, .flags = ModifierFlag::control | ModifierFlag::command}},
         {},
         "⌃⌘R уже назначено другому действию Velnor.",
         true},
        {"a media key", {mediaKey()}, {}, std::string(HotkeyRecording::mediaKeyRefusal), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the default that the refusing and cancelled cases are compared with, since an
        // accepted combination from an earlier case would otherwise still be stored.
        rig.settings.longDictationShortcut().set(LongDictationShortcut::defaultShortcut());
        section->startLongRecording();
        for (const auto& event : c.events)
            EXPECT_TRUE(keys.send(event));
        EXPECT_EQ(rig.settings.longDictationShortcut().get(),
                  c.stored.value_or(LongDictationShortcut::defaultShortcut()));
        EXPECT_EQ(section->longRecordMessage(), c.message);
        EXPECT_EQ(section->longRecording(), c.stillCapturing);
        section->stopLongRecording();
    }
    // Other modifiers reach the window while a combination is typed.
    section->startLongRecording();
    // Unlike the single-key capture, which consumes each modifier it is sent, this one returns
    // false for a modifier that is not the dictation key.
    EXPECT_FALSE(keys.send(flagsEvent(kLeftShift, ModifierFlag::shift)));
    const auto outcomes = logs.named("longDictationRecordInput");
    ASSERT_FALSE(outcomes.empty());
    // The log runs over all the cases above, so its first entry belongs to the very first event,
    // the press of the dictation key, which can only wait for a second key.
    EXPECT_EQ(outcomes.front().context->at("outcome"), "waiting");
    // The single-key capture logs what was pressed; this log entry holds the outcome without the
    // input.
    EXPECT_FALSE(outcomes.front().context->contains("input"));
}

TEST_F(DictationSettingsSectionTest, LongCaptureTimesOutWithALastingMessage) {
    section->startLongRecording();
    scheduler.advance(30s);
    EXPECT_FALSE(section->longRecording());
    EXPECT_EQ(section->longRecordMessage(), std::string(Section::longTimeoutMessage));
    // Far beyond the eight seconds after which the single-key time-out text disappears. The text
    // is read from the view, so it must still be displayed and not merely stored.
    scheduler.advance(60s);
    EXPECT_EQ(textOf(Ids::longMessage), Section::longTimeoutMessage);
}

TEST_F(DictationSettingsSectionTest, PresetEndsTheCaptureAndResetButtonsFollowTheSettings) {
    section->startRecording();
    // Choosing a preset counts as a decision, so it has to end the running capture as well as
    // store the key.
    ASSERT_TRUE(chooseIn(body(), Ids::presets, "fn"));
    EXPECT_FALSE(section->recordingKey());
    EXPECT_EQ(rig.settings.dictationHotkey().get(), DictationHotkey::fn());
    // The button stays in the tree and only its invisible flag changes, so findNode() gives a node
    // in both states.
    EXPECT_FALSE(findNode(body(), Ids::keyReset)->invisible);
    ASSERT_TRUE(pressNode(body(), Ids::keyReset));
    EXPECT_EQ(rig.settings.dictationHotkey().get(), DictationHotkey::defaultKey());
    EXPECT_TRUE(findNode(body(), Ids::keyReset)->invisible);

    struct Case {
        LongDictationShortcut shortcut;
        bool resetVisible;
    };
    for (const auto& c : {Case{LongDictationShortcut::defaultShortcut(), false},
                          Case{LongDictationShortcut::withDictationKey(kLetterD), true},
                          Case{LongDictationShortcut::standalone(AppShortcut{2, 0x1800}), true}}) {
        rig.settings.longDictationShortcut().set(c.shortcut);
        EXPECT_EQ(!findNode(body(), Ids::longReset)->invisible, c.resetVisible) << c.shortcut.rawValue();
    }
    // The loop leaves a shortcut other than the default, for which the button was visible a moment
    // ago. That it is hidden now is therefore due to the running capture alone.
    section->startLongRecording();
    EXPECT_TRUE(findNode(body(), Ids::longReset)->invisible);
}

// The warning needs two things at once: dictation switched on in the settings and a controller
// that reports off. Missing permissions choose its wording and buttons but do not bring it up by
// themselves.
TEST_F(DictationSettingsSectionTest, WarningAndPermissionButtonsFollowStateAndPermissions) {
    struct Case {
        const char* name;
        bool enabled;
        State state;
        bool accessibility;
        CaptureAuthorization microphone;
        std::optional<std::string> warning;
        std::vector<std::string> buttons;
    };
    // The first two rows each break one half of that condition with both permissions missing, and
    // nothing is shown. The microphone button depends on the status: never asked offers to request
    // access, denied offers to open the system setting.
    const std::vector<Case> cases = {
        {"running, permissions missing", true, State::idle, false, CaptureAuthorization::denied, {}, {}},
        {"switched off", false, State::off, false, CaptureAuthorization::denied, {}, {}},
        {"on but off, nothing missing",
         true,
         State::off,
         true,
         CaptureAuthorization::authorized,
         "Диктовка включена, но не запустилась. Выключите и включите тумблер диктовки; не поможет — "
         "перезапустите "
         "Velnor.",
         {}},
        {"on but off, both missing, microphone never asked",
         true,
         State::off,
         false,
         CaptureAuthorization::notDetermined,
         "Диктовка включена, но не работает: нет разрешений «Универсальный доступ» и «Микрофон». Включите "
         "Velnor в "
         "«Универсальном доступе» (если он там уже включён — выключите и включите снова) и разрешите ему "
         "микрофон — "
         "диктовка включится сама.",
         {"Открыть «Универсальный доступ»", "Разрешить микрофон"}},
        {"on but off, microphone denied",
         true,
         State::off,
         true,
         CaptureAuthorization::denied,
         "Диктовка включена, но не работает: нет доступа к микрофону. Разрешите Velnor доступ к микрофону — "
         "диктовка включится сама.",
         {"Открыть «Микрофон»"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.settings.dictationEnabled().set(c.enabled);
        accessibilityGranted = c.accessibility;
        microphone = c.microphone;
        // Comes after the permission fields are set, because the arrival of a state is the moment
        // at which the section reads the permissions again.
        section->dictationStateArrived(c.state);
        EXPECT_EQ(shows(Ids::warning), c.warning.has_value());
        if (c.warning) {
            EXPECT_EQ(textOf(Ids::warning), *c.warning);
        }
        std::vector<std::string> buttons;
        const ViewNode root = body();
        // Button ids are a common prefix plus the permission's name. Walking the permissions in
        // their fixed order makes the comparison check the order and the absence of extra buttons
        // too.
        for (const auto permission : allDictationPermissions)
            if (const ViewNode* button =
                    findNode(root, std::string(Ids::permissionButton) + std::string(toString(permission))))
                buttons.push_back(button->text);
        EXPECT_EQ(buttons, c.buttons);
    }
}

TEST_F(DictationSettingsSectionTest, ProbeAnswersShowAndAStaleAnswerIsDropped) {
    // A foreign process that listens for key presses. The failure text for a press that did not
    // arrive must name its application, which works because the tap and the application share
    // process id 7.
    keyboard.addProcessTap(7, KeyEventType::maskBit(KeyEventType::keyDown), {});
    keyboard.addApplication(7, RunningApplicationName{"Karabiner", "org.pqrs.karabiner"}, "/Applications/K");
    // The probe button is disabled while dictation is switched off, so the setting has to be on
    // first.
    rig.settings.dictationEnabled().set(true);
    struct Case {
        ProbeResult result;
        bool enabled;
        Section::ProbeStatus status;
    };
    const std::vector<Case> cases = {
        {ProbeResult::received, true, {Section::ProbeStatus::Ok{}}},
        {ProbeResult::notReceived,
         true,
         {Section::ProbeStatus::Failed{
             "Нажатие не дошло до Velnor. Клавиатуру перехватывают: Karabiner. Закройте их "
             "по очереди и проверьте снова или выберите другую клавишу."}}},
        {ProbeResult::dictationOff,
         true,
         {Section::ProbeStatus::Failed{
             "Клавишу не проверить: диктовка не запустилась. Выключите и включите тумблер "
             "выше."}}},
    };
    for (const auto& c : cases) {
        section->runProbe();
        // The waiting state is set before the scheduler runs, so the button is blocked at once and
        // a second press cannot start another probe.
        EXPECT_EQ(section->probeStatus(), (Section::ProbeStatus{Section::ProbeStatus::Waiting{}}));
        EXPECT_EQ(findNode(body(), Ids::probe)->text, "Жду нажатия…");
        EXPECT_FALSE(findNode(body(), Ids::probe)->enabled);
        scheduler.runUntilIdle();
        ASSERT_TRUE(probe);
        probe->resolve(c.result);
        // Resolving the promise only makes the answer available; the waiting coroutine picks it up
        // when the scheduler runs.
        scheduler.runUntilIdle();
        EXPECT_EQ(section->probeStatus(), c.status);
        EXPECT_EQ(findNode(body(), Ids::probe)->text, "Проверить клавишу");
    }

    // The user picks another key while the probe waits: its answer is for the old key.
    section->runProbe();
    // Lets the probe reach its promise before the key changes, so that an answer for the old key
    // is really outstanding.
    scheduler.runUntilIdle();
    rig.settings.dictationHotkey().set(DictationHotkey::fn());
    // The key change clears the waiting status immediately, without a scheduler step. The answer
    // resolved below then finds its probe out of date and must not bring a status back.
    EXPECT_EQ(section->probeStatus(), std::nullopt);
    probe->resolve(ProbeResult::received);
    scheduler.runUntilIdle();
    EXPECT_EQ(section->probeStatus(), std::nullopt);
}

TEST_F(DictationSettingsSectionTest, ProbeRowOnlyWithAProbeFunction) {
    rig.settings.dictationEnabled().set(false);
    EXPECT_EQ(textOf(Ids::probeLabel), "Включите диктовку, чтобы проверить.");
    // With dictation off the row is still there and explains itself, but its button is disabled.
    // Without a probe function, as below, the row is absent altogether.
    EXPECT_FALSE(findNode(body(), Ids::probe)->enabled);
    auto without = dependencies();
    without.probeHotkey = nullptr;
    // emplace() destroys the old section before it constructs the new one, so the two never exist
    // side by side on the shared pause.
    section.emplace(without);
    EXPECT_FALSE(shows(Ids::probe));
}

TEST_F(DictationSettingsSectionTest, WindowClosingEndsCapturesAndClearsMessagesDisappearingKeepsThem) {
    section->startRecording();
    // A refused key is the short way to a state with both a running capture and a message, the two
    // things that leaving and closing treat differently.
    keys.send(mediaKey());
    section->disappear();
    EXPECT_FALSE(section->recordingKey());
    EXPECT_TRUE(section->recordMessage());
    section->startLongRecording();
    keys.send(mediaKey());
    // Closing must clear the messages of both captures, not just that of the one still running.
    section->windowWillClose();
    EXPECT_FALSE(section->longRecording());
    EXPECT_EQ(section->longRecordMessage(), std::nullopt);
    EXPECT_EQ(section->recordMessage(), std::nullopt);
    EXPECT_FALSE(pause.paused());
}

} // namespace
} // namespace velnor
