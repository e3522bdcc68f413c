/*
 * Checks how a dictation hotkey is weighed against others that may claim the same key: macOS
 * shortcuts, the system's Fn action, other processes' event taps and Velnor's own shortcuts.
 * In-memory defaults and a simulated keyboard supply the raw data, so results don't depend on the
 * machine's settings. The readers turn that data into plain lists of shortcuts and tap owners; the
 * warning, key-test and combination checks take such lists as arguments and answer with
 * user-facing text, or with nullopt where a warning or refusal isn't due. The shortcut recorder is
 * tested last because it draws on both the shortcut type and the combination check.
 */
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Services/Settings/DictationHotkey.hpp"
#include "Services/Settings/HotkeyConflicts.hpp"
#include "Services/Settings/LongDictationRecording.hpp"
#include "Services/Settings/LongDictationShortcut.hpp"
#include "Support/UserDefaults.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace velnor {
namespace {

constexpr std::int64_t kSpace = 49, kF5 = 96, kD = 2, kCapsLock = 57;
// Two modifier encodings meet in these tests. System shortcuts carry these wide masks, while
// AppShortcut values and recorded key presses use small ones in which 0x1000 is ⌃, 0x800 is ⌥ and
// 0x100 is ⌘, so 0x1800 displays as ⌃⌥ and 0x1100 as ⌃⌘. A mask of one kind put where the other is
// expected would not match.
constexpr std::int64_t kOption = 0x80000, kCommand = 0x100000, kFn = 0x800000;
// The two sides of a modifier are separate keys with their own codes: 58 is left Option here,
// while the right Option used in the recording steps is 61. Several rules below apply to one side
// and not the other.
const DictationHotkey kRightOption = DictationHotkey::rightOption(), kLeftOption{58}, kLeftCommand{55},
                      kRightCommand = DictationHotkey::rightCommand(), kF5Key{kF5},
                      kFnKey = DictationHotkey::fn();

// Every call builds a new store, so values set through one suite can't show up in another.
UserDefaults suite(std::string_view name) {
    return UserDefaults(std::string(name), std::make_shared<InMemoryDefaultsStore>());
}

// Builds one entry of the symbolic hot key table. The reader takes the key code from the second
// parameter and the modifier mask from the third; the first doesn't appear in its result.
DefaultsValue hotKey(DefaultsArray parameters, std::optional<DefaultsValue> enabled = DefaultsValue(true)) {
    DefaultsDictionary entry{
        {"value", DefaultsDictionary{{"parameters", std::move(parameters)}, {"type", "standard"}}}};
    // Passing nullopt leaves the "enabled" key out altogether, which is a different input from an
    // explicit false even though both are read as disabled.
    if (enabled)
        entry.emplace("enabled", *enabled);
    return entry;
}

TEST(HotkeyConflicts, ReadsTheSymbolicHotKeysAndSkipsEntriesOfTheWrongShape) {
    auto symbolic = suite(HotkeyConflicts::symbolicHotKeysSuite);
    EXPECT_TRUE(HotkeyConflicts::systemShortcuts(symbolic).empty());
    // A wrong "enabled" value and a wrong shape are treated differently. With a missing or
    // non-Bool flag the entry stays in the result as disabled; without an integer id, a dictionary
    // value or three usable parameters it is dropped. One bad entry doesn't affect its neighbours.
    symbolic.set(
        "AppleSymbolicHotKeys",
        DefaultsDictionary{
            {"64", hotKey({65535, kSpace, kCommand})},
            {"+60", hotKey({32, kSpace, 0x40000}, DefaultsValue(false))},
            {"-7", hotKey({32, kD, kCommand}, std::nullopt)},                      // no "enabled": off
            {"65", hotKey({65535, kSpace, kOption | kCommand}, DefaultsValue(1))}, // a number is no Bool
            {"spotlight", hotKey({65535, kSpace, kCommand})},                      // id as text
            {"66", hotKey({65535, kSpace})},                                       // two parameters
            {"67", hotKey({65535, "49", kCommand})},                               // key code as text
            {"68", DefaultsValue("not a dictionary")},
            {"69", DefaultsDictionary{{"value", DefaultsArray{}}}},
            {"70", DefaultsDictionary{{"enabled", true}}},
            {"6.5", hotKey({65535, kSpace, kCommand})},
        });
    // The order follows the text of the keys, not the numeric ids: '+' sorts before '-', and '-'
    // before the digits, so "+60" comes ahead of "-7" and both ahead of "64". Sorting by id would
    // put -7 first.
    EXPECT_EQ(HotkeyConflicts::systemShortcuts(symbolic), (std::vector<SystemShortcut>{
                                                              {60, kSpace, 0x40000, false},
                                                              {-7, kD, kCommand, false},
                                                              {64, kSpace, kCommand, true},
                                                              {65, kSpace, kOption | kCommand, false},
                                                          }));
    // The whole value may have the wrong type too; that gives an empty list, the same as when
    // nothing is stored.
    symbolic.set("AppleSymbolicHotKeys", "not a table");
    EXPECT_TRUE(HotkeyConflicts::systemShortcuts(symbolic).empty());

    auto toolbox = suite(HotkeyConflicts::hiToolboxSuite);
    EXPECT_EQ(HotkeyConflicts::systemFnUsage(toolbox), std::nullopt);
    toolbox.set("AppleFnUsageType", 2);
    EXPECT_EQ(HotkeyConflicts::systemFnUsage(toolbox), 2);
    // Only a stored integer counts. Text, a Bool and even the floating-point 2.0 give nullopt,
    // which warning() treats as an unknown action and not as "no action".
    for (const DefaultsValue& hostile : {DefaultsValue("2"), DefaultsValue(true), DefaultsValue(2.0)}) {
        toolbox.set("AppleFnUsageType", hostile);
        EXPECT_EQ(HotkeyConflicts::systemFnUsage(toolbox), std::nullopt);
    }
}

TEST(HotkeyConflicts, NamesEachKeyboardTapOwnerOnceByItsFirstTap) {
    sim::SimulatedKeyboard keyboard(100);
    const auto pass = [](const KeyTapEvent&) { return TapVerdict::pass; };
    // Newest first: the list below reads 210, 209, ... 201.
    keyboard.addProcessTap(201, 0x1C00, pass);      // an application with a name
    // Bit 10 of the mask is key down, 11 key up and 12 a modifier change, so 0x400 or 0x1000 alone
    // is enough to make a tap a keyboard tap. The mask 0x2 | 0x4 has none of these bits, which
    // keeps process 205 out of the list.
    keyboard.addProcessTap(202, 0x400, pass, true); // bundle id only, listen-only
    keyboard.addProcessTap(203, 0x1000, pass);      // path only, a system path
    keyboard.addProcessTap(204, 0x1C00, pass);      // gone: nothing to name it by
    keyboard.addProcessTap(205, 0x2 | 0x4, pass);   // mouse only
    keyboard.addProcessTap(206, 0x1C00, pass);      // an Apple application
    keyboard.addProcessTap(100, 0x1C00, pass);      // ourselves
    // Taps are read from newest to oldest and the first one seen for a process decides its entry.
    // The listen-only tap added second therefore wins, and 207 is reported once, as not
    // intercepting.
    keyboard.addProcessTap(207, 0x1C00, pass);      // its second tap comes first (newest)
    keyboard.addProcessTap(207, 0x1C00, pass, true);
    keyboard.addApplication(201, RunningApplicationName{"Punto Switcher", "ru.yandex.punto"},
                            "/Applications/Punto.app/x");
    keyboard.addApplication(202, RunningApplicationName{"", "com.example.keys"}, std::nullopt);
    keyboard.addApplication(203, std::nullopt, "/usr/libexec/keyd");
    keyboard.addApplication(206, RunningApplicationName{"Finder", "com.apple.finder"},
                            "/Applications/Finder.app/Finder");
    // A path ending in a slash has no file name to show, so 207 falls back to its process number
    // just like 204, which has no application data at all.
    keyboard.addApplication(207, std::nullopt, "/opt/bin/");

    const auto owners = HotkeyConflicts::keyboardTapOwners(keyboard, 100);
    EXPECT_EQ(owners, (std::vector<KeyboardTapOwner>{
                          {207, "процесс 207", false, true, false},
                          {206, "Finder", true, true, true},
                          {204, "процесс 204", true, true, false},
                          {203, "keyd", true, true, true},
                          {202, "com.example.keys", false, true, false},
                          {201, "Punto Switcher", true, true, false},
                      }));
    // Competitors are the owners that can hold back a key press and don't belong to the system.
    // That removes 207 and 202, which only listen, and 206 and 203, which are Apple's or run from
    // a system path.
    EXPECT_EQ(HotkeyConflicts::competitors(keyboard, 100),
              (std::vector<KeyboardTapOwner>{{204, "процесс 204", true, true, false},
                                             {201, "Punto Switcher", true, true, false}}));
    // A failed tap query looks the same to callers as having no tap owners.
    keyboard.failTapList();
    EXPECT_TRUE(HotkeyConflicts::keyboardTapOwners(keyboard, 100).empty());

    EXPECT_FALSE(HotkeyConflicts::secureInputActive(keyboard));
    keyboard.setSecureInput({true, 201});
    EXPECT_TRUE(HotkeyConflicts::secureInputActive(keyboard));
    // Both paths begin with "/Library/Appl", so the test for system paths has to compare the whole
    // folder name; a shorter prefix would count third-party support files as Apple's.
    EXPECT_TRUE(HotkeyConflicts::isSystemPath("/Library/Apple/System/x"));
    EXPECT_FALSE(HotkeyConflicts::isSystemPath("/Library/Application Support/x"));
}

TEST(HotkeyConflicts, TheWarningUnderTheChosenKeyInItsOrder) {
    const KeyboardTapOwner punto{1, "Punto Switcher 4", true, true, false};
    const KeyboardTapOwner puntoListening{1, "Punto Switcher 4", false, true, false};
    const KeyboardTapOwner other{2, "Karabiner", true, true, false};
    // For F5 only the last entry may trigger the warning: the first needs Command as well and the
    // second is disabled. The text must therefore name the action of id 184, not that of 28 or 32.
    const std::vector<SystemShortcut> f5Taken = {
        {28, kF5, kCommand, true}, {32, kF5, kFn, false}, {184, kF5, kFn, true}};
    const std::string fnTail =
        ". Чтобы она не мешала, выберите в Системных настройках → Клавиатура → «Нажатие "
        "клавиши 🌐» → «Ничего не делать».";
    struct Case {
        std::string name;
        DictationHotkey key;
        std::vector<KeyboardTapOwner> competitors;
        std::optional<std::int64_t> fnUsage;
        std::vector<SystemShortcut> shortcuts;
        std::optional<std::string> warning;
    };
    // The rows fix which fact is reported. A system shortcut on the F-key is named even when a
    // rival tap is present, and it counts with the Fn flag or with no modifier, but not with
    // Command. A known rival is reported for either Option key, whatever its letter case or place
    // in the list, provided it intercepts; Karabiner, or the same rival on right Command, gives no
    // warning. The Fn action matters for the globe key alone: 0 is silent, 1 to 3 have their own
    // texts, and nullopt or 9 gets the general one.
    const Case cases[] = {
        {"F-key taken with Fn",
         kF5Key,
         {punto},
         std::nullopt,
         f5Taken,
         "F5 занята macOS: «панель снимков экрана». Отключите это сочетание в Системных настройках → "
         "Клавиатура → "
         "Сочетания клавиш или выберите другую клавишу."},
        {"F-key alone taken",
         kF5Key,
         {},
         std::nullopt,
         {{53, kF5, 0, true}},
         "F5 занята macOS: «уменьшить яркость». Отключите это сочетание в Системных настройках → Клавиатура "
         "→ "
         "Сочетания клавиш или выберите другую клавишу."},
        {"F-key with Command only", kF5Key, {}, std::nullopt, {{28, kF5, kCommand, true}}, std::nullopt},
        {"known rival",
         kRightOption,
         {other, punto},
         std::nullopt,
         {},
         "Punto Switcher 4 тоже перехватывает эту клавишу. Если диктовка не срабатывает, выберите другую "
         "клавишу."},
        {"known rival, other case",
         kLeftOption,
         {{3, "PUNTO SWITCHER", true, true, false}},
         0,
         {},
         "PUNTO SWITCHER тоже перехватывает эту клавишу. Если диктовка не срабатывает, выберите другую "
         "клавишу."},
        {"known rival listening only", kRightOption, {puntoListening}, std::nullopt, {}, std::nullopt},
        {"other rival", kRightOption, {other}, std::nullopt, {}, std::nullopt},
        {"rival of another key", kRightCommand, {punto}, std::nullopt, {}, std::nullopt},
        {"globe key, usage unknown",
         kFnKey,
         {},
         std::nullopt,
         {},
         "Сейчас клавиша 🌐 выполняет системное действие" + fnTail},
        {"globe key, nothing", kFnKey, {}, 0, {}, std::nullopt},
        {"globe key, language", kFnKey, {}, 1, {}, "Сейчас клавиша 🌐 переключает язык ввода" + fnTail},
        {"globe key, emoji", kFnKey, {}, 2, {}, "Сейчас клавиша 🌐 открывает эмодзи" + fnTail},
        {"globe key, dictation", kFnKey, {}, 3, {}, "Сейчас клавиша 🌐 запускает диктовку macOS" + fnTail},
        {"globe key, unknown value",
         kFnKey,
         {},
         9,
         {},
         "Сейчас клавиша 🌐 выполняет системное действие" + fnTail},
        {"modifier key with usage", kRightOption, {}, 2, {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HotkeyConflicts::warning(c.key, c.competitors, c.fnUsage, c.shortcuts), c.warning)
            << c.name;
}

TEST(HotkeyConflicts, TheKeyTestExplanationNamesRivalsAndSecureInput) {
    const std::string start = "Нажатие не дошло до Velnor.";
    const std::string accessibility =
        " Проверьте, что Velnor включён в Системных настройках → Конфиденциальность → "
        "Универсальный доступ, или выберите другую клавишу.";
    const std::string secure =
        " Сейчас включён защищённый ввод (поле пароля или «Защищённый ввод» в терминале): ";
    // Only entries 1 and 3 may be named: Finder belongs to the system and "Off" has its tap
    // disabled. Unlike warning(), this text lists every remaining interceptor, so Karabiner
    // appears as well.
    const std::vector<KeyboardTapOwner> owners = {{1, "Punto Switcher", true, true, false},
                                                  {2, "Finder", true, true, true},
                                                  {3, "Karabiner", true, true, false},
                                                  {4, "Off", true, false, false}};
    EXPECT_EQ(HotkeyConflicts::probeFailureText(kRightOption, {}, false), start + accessibility);
    // Once there are rivals to name, the advice about the Accessibility permission gives way to
    // the advice to close them.
    EXPECT_EQ(
        HotkeyConflicts::probeFailureText(kRightOption, owners, false),
        start +
            " Клавиатуру перехватывают: Punto Switcher, Karabiner. Закройте их по очереди и проверьте снова "
            "или выберите другую клавишу.");
    // Secure input adds a paragraph and doesn't replace the earlier advice. Its ending depends on
    // the key: a lone modifier still gets through and only combinations are lost, while for F5 the
    // key itself is hidden.
    EXPECT_EQ(
        HotkeyConflicts::probeFailureText(kRightOption, {}, true),
        start + accessibility + secure +
            "одиночные ⌥ ⌘ ⌃ ⇧ он не блокирует, но сочетания с ними — например, длинная диктовка — до Velnor "
            "не дойдут.");
    EXPECT_EQ(HotkeyConflicts::probeFailureText(kF5Key, {}, true),
              start + accessibility + secure +
                  "он скрывает нажатия обычных клавиш, в том числе F1–F20. Закройте это поле или выключите "
                  "«Защищённый "
                  "ввод» в терминале и проверьте снова — либо выберите ⌥ ⌘ ⌃ ⇧ или Fn.");
}

TEST(LongDictationShortcut, ShowsAndHashesBothFormsAndNamesABadStoredText) {
    // The dictation-key form stores just the second key, so its label needs the current dictation
    // key; the standalone form carries its own modifiers and ignores the argument.
    EXPECT_EQ(LongDictationShortcut::withDictationKey(kSpace).display(kRightOption), "правый ⌥ + Пробел");
    EXPECT_EQ(LongDictationShortcut::standalone({kSpace, 0x1800}).display(kRightOption), "⌃⌥ Пробел");
    EXPECT_EQ(LongDictationShortcut::fromJson(Json("dk:49")), LongDictationShortcut::defaultShortcut());
    EXPECT_EQ(LongDictationShortcut::fromJson(LongDictationShortcut::standalone({40, 0x1100}).toJson()),
              LongDictationShortcut::standalone({40, 0x1100}));
    // Unusable stored text has to throw instead of turning into some default, and the message must
    // quote the text so that a bad setting can be found from the log.
    for (const std::string text : {"dk:128", "cg:0:40", "space"}) {
        try {
            LongDictationShortcut::fromJson(Json(text));
            ADD_FAILURE() << text;
        } catch (const DecodingError& error) {
            EXPECT_NE(std::string(error.what()).find("bad long-dictation shortcut " + text),
                      std::string::npos);
        }
    }
    // The form is part of the identity: key code 40 with the dictation key is not ⌃⌘K.
    const std::unordered_set<LongDictationShortcut> set = {
        LongDictationShortcut::withDictationKey(40), LongDictationShortcut::standalone({40, 0x1100}),
        LongDictationShortcut::standalone({40, 0x1100}), LongDictationShortcut::standalone({40, 0x900})};
    // Four values go in and three remain, since the repeated ⌃⌘ one is a duplicate. The same key
    // code with other modifiers, or with the dictation key, stays distinct.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(std::hash<LongDictationShortcut>{}(LongDictationShortcut::withDictationKey(40)),
              std::hash<LongDictationShortcut>{}(LongDictationShortcut::withDictationKey(40)));
}

TEST(LongDictationShortcut, ACombinationIsCheckedAgainstTheSystemsShortcutsOfItsModifier) {
    const std::vector<SystemShortcut> spotlight = {{64, kSpace, kCommand, true}};
    // The entry with Option and Command comes first on purpose: a check that merely looked for the
    // Option bit would stop there and name the wrong action.
    const std::vector<SystemShortcut> optionSpace = {{61, kSpace, kOption | kCommand, true},
                                                     {60, kSpace, kOption, true}};
    const std::string tail =
        ". Отключите это сочетание в Системных настройках → Клавиатура → Сочетания клавиш или "
        "выберите другую вторую клавишу.";
    struct Case {
        std::string name;
        DictationHotkey key;
        std::int64_t second;
        std::vector<SystemShortcut> shortcuts;
        std::optional<std::string> refusal;
    };
    // A conflict needs an enabled shortcut on the second key whose mask equals exactly the
    // modifier of the dictation key. Left Command and left Option have such a mask here; right
    // Command is exempt, and Fn and F-keys have none, so even a shortcut stored with the Fn flag
    // doesn't block them. Pressing the dictation key as its own second key is refused before
    // shortcuts matter.
    const Case cases[] = {
        {"the key itself",
         kRightOption,
         61,
         {},
         "Нужна вторая клавиша вместе с Правый ⌥ Option — не она сама."},
        {"left Command with Spotlight", kLeftCommand, kSpace, spotlight,
         "левый ⌘ + Пробел занято macOS: «Spotlight»" + tail},
        {"right Command is exempt", kRightCommand, kSpace, spotlight, std::nullopt},
        {"left Option, exact bit", kLeftOption, kSpace, optionSpace,
         "левый ⌥ + Пробел занято macOS: «предыдущий язык ввода»" + tail},
        {"left Option, Option and Command only", kLeftOption, kSpace, {optionSpace[0]}, std::nullopt},
        {"disabled", kLeftCommand, kSpace, {{64, kSpace, kCommand, false}}, std::nullopt},
        {"Fn has no bit", kFnKey, kSpace, {{64, kSpace, kFn, true}}, std::nullopt},
        {"F-key has no bit", kF5Key, kSpace, spotlight, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HotkeyConflicts::longDictationComboConflict(c.key, c.second, c.shortcuts), c.refusal)
            << c.name;
}

TEST(LongDictationRecording, RecordsACombinationWithTheDictationKeyOrAnOrdinaryShortcut) {
    using R = LongDictationRecording;
    const std::vector<AppShortcut> others = {{35, 0x1100}};
    const std::vector<SystemShortcut> system = {{64, kSpace, kCommand, true}};
    const R::Outcome waiting = R::Waiting{};
    struct Step {
        R::Input input;
        R::Outcome outcome;
    };
    struct Case {
        std::string name;
        DictationHotkey key;
        std::vector<Step> steps;
    };
    // A key pressed while the dictation key is down becomes a combination; otherwise it is judged
    // as an ordinary shortcut with its own modifiers. This is decided by key code and not by the
    // mask: left Option (58) also sends 0x800, yet with right Option as the dictation key it leads
    // to the ordinary check. Bits outside the modifiers are dropped, so 0x1800 | 0x40 is stored as
    // 0x1800. Expected refusals taken from validate() or the conflict check are dereferenced, so
    // those calls must return a text for these inputs.
    const Case cases[] = {
        {"dictation key with Space",
         kRightOption,
         {{R::Modifier{61, true}, waiting},
          {R::KeyDown{kSpace, 0x800}, R::Accepted{LongDictationShortcut::withDictationKey(kSpace)}}}},
        {"dictation key with Caps Lock",
         kRightOption,
         {{R::Modifier{61, true}, waiting},
          {R::KeyDown{kCapsLock, 0x800},
           R::Refused{"Caps Lock переключается, а не удерживается — выберите другую клавишу."}}}},
        {"released, then an ordinary shortcut",
         kRightOption,
         {{R::Modifier{61, true}, waiting},
          {R::Modifier{61, false}, waiting},
          {R::KeyDown{kD, 0x1800 | 0x40}, R::Accepted{LongDictationShortcut::standalone({2, 0x1800})}}}},
        {"another modifier does not hold the key",
         kRightOption,
         {{R::Modifier{58, true}, waiting},
          {R::KeyDown{kSpace, 0x800}, R::Refused{*AppShortcut::validate(49, 0x800)}}}},
        {"a clash with the system",
         kLeftCommand,
         {{R::Modifier{55, true}, waiting},
          {R::KeyDown{kSpace, 0x100},
           R::Refused{*HotkeyConflicts::longDictationComboConflict(kLeftCommand, kSpace, system)}}}},
        {"another action's shortcut",
         kRightOption,
         {{R::KeyDown{35, 0x1100}, R::Refused{"⌃⌘P уже назначено другому действию Velnor."}}}},
        {"a combination the system keeps",
         kRightOption,
         {{R::KeyDown{kSpace, 0x100 | 0x1000}, R::Refused{*AppShortcut::validate(49, 0x1100)}}}},
        {"Esc", kRightOption, {{R::Modifier{61, true}, waiting}, {R::KeyDown{53, 0}, R::Cancelled{}}}},
        {"a media key",
         kRightOption,
         {{R::MediaKey{},
           R::Refused{
               "Это клавиша яркости или звука. Зажмите вместе с ней Fn, чтобы записать саму F-клавишу."}}}},
        {"with an F-key dictation key, combinations are ordinary shortcuts",
         kF5Key,
         {{R::KeyDown{kD, 0x1100}, R::Accepted{LongDictationShortcut::standalone({2, 0x1100})}}}},
    };
    for (const auto& c : cases) {
        // The recorder remembers between events whether the dictation key is held, so each case
        // starts with a new one while the steps within a case share it.
        R recording;
        int step = 0;
        for (const auto& [input, outcome] : c.steps)
            EXPECT_EQ(recording.handle(input, c.key, others, system), outcome)
                << c.name << ", step " << ++step;
    }
}

} // namespace
} // namespace velnor
