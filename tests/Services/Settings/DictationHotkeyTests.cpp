/*
 * Checks the keys that can be held to dictate, and the small state machine that lets a user pick
 * one. The catalogue supplies each key's stored text, titles, warnings and the flag bits that show
 * it is down. The recorder takes window key events one at a time, remembers what is held between
 * them, and answers with a key, a refusal, a wait or a cancel. Its refusals reuse the catalogue's
 * own reasons, so a change of wording or of the key list affects both.
 */
#include "Services/Settings/DictationHotkey.hpp"
#include "Services/Settings/HotkeyRecording.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace velnor {
namespace {

const DictationHotkey kF5{96};

// The table lists all nine modifier keys and samples the function keys, which make up the rest of
// the 29. Key codes do not follow the F-numbers: F17 is 64 and F20 is 90, so they cannot be
// computed from the name.
TEST(DictationHotkeyCatalogue, HoldsTheTwentyNineKeysWithTheirTitlesKindsAndBits) {
    const auto keys = DictationHotkey::catalogue();
    ASSERT_EQ(keys.size(), 29u);
    struct Row {
        std::int64_t code;
        std::string title, shortName;
        DictationHotkey::Kind kind;
        // The mask says that some key of this kind is down and is shared by both sides; the device
        // bit tells which side. Both ⌥ keys have 0x80000, with 0x40 for the right and 0x20 for the
        // left. Fn has no sides, hence no device bit, and function keys have neither.
        std::optional<std::uint64_t> mask, deviceBit;
    };
    using K = DictationHotkey::Kind;
    const Row rows[] = {
        {61, "Правый ⌥ Option", "правый ⌥", K::modifier, 0x80000, 0x40},
        {58, "Левый ⌥ Option", "левый ⌥", K::modifier, 0x80000, 0x20},
        {54, "Правый ⌘ Command", "правый ⌘", K::modifier, 0x100000, 0x10},
        {55, "Левый ⌘ Command", "левый ⌘", K::modifier, 0x100000, 0x8},
        {62, "Правый ⌃ Control", "правый ⌃", K::modifier, 0x40000, 0x2000},
        {59, "Левый ⌃ Control", "левый ⌃", K::modifier, 0x40000, 0x1},
        {60, "Правый ⇧ Shift", "правый ⇧", K::modifier, 0x20000, 0x4},
        {56, "Левый ⇧ Shift", "левый ⇧", K::modifier, 0x20000, 0x2},
        {63, "Fn / 🌐", "Fn", K::modifier, 0x800000, std::nullopt},
        {122, "F1", "F1", K::functionKey, std::nullopt, std::nullopt},
        {96, "F5", "F5", K::functionKey, std::nullopt, std::nullopt},
        {64, "F17", "F17", K::functionKey, std::nullopt, std::nullopt},
        {90, "F20", "F20", K::functionKey, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto key = DictationHotkey::fromKeyCode(row.code);
        // Fatal, because the lines below dereference the key.
        ASSERT_TRUE(key) << row.code;
        EXPECT_EQ(key->title(), row.title);
        EXPECT_EQ(key->shortName(), row.shortName);
        EXPECT_EQ(key->kind(), row.kind) << row.code;
        EXPECT_EQ(key->flag(), row.mask) << row.code;
        EXPECT_EQ(key->deviceFlagBits(), row.deviceBit) << row.code;
    }
    // Every key's stored text, and its JSON form, reads back as the same key.
    std::set<std::string> texts;
    for (const auto& key : keys) {
        EXPECT_EQ(DictationHotkey::fromRawValue(key.rawValue()), key) << key.rawValue();
        EXPECT_EQ(DictationHotkey::fromJson(key.toJson()), key);
        texts.insert(key.rawValue());
    }
    // A set drops duplicates, so 29 entries prove that no two keys share a stored text.
    EXPECT_EQ(texts.size(), 29u);
}

// The refused texts include a typing key, a prefix without a number, a title and a bare name, so
// only the "key:" form with a catalogued code is read. The error must contain the offending text.
TEST(DictationHotkeyCatalogue, DecodingATextThatIsNoKeyFailsNamingTheText) {
    for (const std::string text : {"key:12", "key:", "F5", "leftOption"}) {
        try {
            DictationHotkey::fromJson(Json(text));
            ADD_FAILURE() << text;
        } catch (const DecodingError& error) {
            EXPECT_NE(std::string(error.what()).find("unknown dictation key " + text), std::string::npos)
                << error.what();
        }
    }
}

// When a key has a side bit, that bit alone decides. For the right ⌥, 0x40 is enough without the
// shared mask, while 0x80000 | 0x20 is not, since only the left one is down. Fn falls back on its
// mask, 0x800000. Function keys leave no trace in the flags, so even 0xFFFFFFFF does not make F5
// held.
TEST(DictationHotkeyCatalogue, AKeyIsHeldByItsOwnSideBitOrItsWholeMask) {
    struct Row {
        std::int64_t code;
        std::uint64_t flags;
        bool held;
    };
    const Row rows[] = {
        {61, 0x80000 | 0x40, true},  {61, 0x40, true},
        {61, 0x80000 | 0x20, false}, // left ⌥ only
        {58, 0x80000 | 0x20, true},  {54, 0x100000 | 0x8, false},
        {56, 0x20000 | 0x2, true},   {63, 0x800000, true},
        {63, 0x80000, false},        {96, 0xFFFFFFFF, false}, // F-keys: never
    };
    for (const auto& row : rows)
        EXPECT_EQ(DictationHotkey{row.code}.isHeld(row.flags), row.held) << row.code << " " << row.flags;
}

TEST(DictationHotkeyCatalogue, TextsAboutAKey) {
    struct Row {
        std::int64_t code;
        // The form that fits inside a Russian sentence: sided keys start in lower case, while Fn
        // and the F-keys get the noun "клавишу" in front.
        std::string inSentence;
        // A warning shown for keys with a side effect, empty when there is nothing to warn about.
        // Both ⇧ keys share one text, but the two ⌘ keys differ, because only the left one serves
        // most everyday combinations.
        std::optional<std::string> tradeOff;
        std::vector<std::string> competitors;
    };
    const std::string leftOption =
        "Левым ⌥ набирают спецсимволы и сочетания. Быстрые нажатия работают, долгое удержание начнёт запись.";
    const std::string shift = "⇧ нажимается при каждой заглавной букве: диктовка будет начинаться и сразу "
                              "отменяться. Работает, но при быстром наборе может мешать.";
    const Row rows[] = {
        {61, "правый ⌥ Option", std::nullopt, {"Punto Switcher"}},
        {58, "левый ⌥ Option", leftOption, {"Punto Switcher"}},
        {56, "левый ⇧ Shift", shift, {}},
        {60, "правый ⇧ Shift", shift, {}},
        {63, "клавишу Fn / 🌐", std::nullopt, {}},
        {62, "правый ⌃ Control", "Правого ⌃ нет на встроенной клавиатуре MacBook — только на внешних.", {}},
        {54,
         "правый ⌘ Command",
         "Сочетания с правым ⌘ (⌘C, ⌘V…) продолжают работать. Правый ⌘ + Пробел теперь включает длинную "
         "диктовку, Spotlight остаётся на левом ⌘ + Пробел.",
         {}},
        {96,
         "клавишу F5",
         "На клавиатуре MacBook верхний ряд по умолчанию управляет яркостью и звуком. Чтобы F5 доходила до "
         "Velnor, зажимайте её вместе с Fn или включите в Системных настройках → Клавиатура «Использовать "
         "F1, "
         "F2 и т. д. как стандартные функциональные клавиши».",
         {}},
    };
    for (const auto& row : rows) {
        const DictationHotkey key{row.code};
        EXPECT_EQ(key.inSentence(), row.inSentence);
        EXPECT_EQ(key.tradeOff(), row.tradeOff) << row.code;
        EXPECT_EQ(key.knownCompetitors(), row.competitors) << row.code;
    }
    EXPECT_TRUE(DictationHotkey{55}.tradeOff()->starts_with("Левый ⌘ участвует почти во всех сочетаниях."));
    EXPECT_TRUE(DictationHotkey{59}.tradeOff()->ends_with("перестанет работать с левого ⌃."));
    // The combination starts with the short name, not the full title, followed by the label of the
    // second key: 49 is Space, 8 is C and 97 is F6.
    EXPECT_EQ(DictationHotkey::rightOption().comboTitle(49), "правый ⌥ + Пробел");
    EXPECT_EQ(DictationHotkey{63}.comboTitle(8), "Fn + C");
    EXPECT_EQ(kF5.comboTitle(97), "F5 + F6");
}

// No value means that the key may be chosen. Caps Lock and Esc have reasons of their own, while
// key 0, a letter, gets the general one that lists what would work.
TEST(DictationHotkeyCatalogue, RefusesKeysThatTypeOrToggle) {
    EXPECT_EQ(DictationHotkey::refusal(61), std::nullopt);
    EXPECT_EQ(DictationHotkey::refusal(57),
              "Caps Lock переключается, а не удерживается — выберите другую клавишу.");
    EXPECT_EQ(DictationHotkey::refusal(53), "Esc нужен везде для отмены — выберите другую клавишу.");
    EXPECT_EQ(DictationHotkey::refusal(0),
              "Эта клавиша печатает текст и перестанет работать. Подойдут ⌥ ⌘ ⌃ ⇧ "
              "(левые или правые), Fn или F1–F20.");
}

// A modifier is accepted on release, not on press, because only then is it certain that nothing
// else was pressed with it. Function keys are decided as soon as they go down.
TEST(HotkeyRecording, TurnsTheWindowsKeyEventsIntoAKeyARefusalAWaitOrACancel) {
    using R = HotkeyRecording;
    const R::Outcome oneKey = R::Refused{"Нужна одна клавиша, без сочетаний."};
    const R::Outcome waiting = R::Waiting{};
    struct Step {
        R::Input input;
        // The expected answer to this one event. The recorder keeps its state between steps, so
        // the order of the steps is part of each case.
        R::Outcome outcome;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // Once a combination is refused, the modifiers still down are spoiled: letting them go gives a
    // wait, not an accepted key. With 56 and then 61 pressed, neither counts on release. A new
    // press afterwards starts afresh, as the last case shows. Fn is the exception to the
    // single-key rule, since many keyboards need it to reach F5; Command with F5 is refused. Caps
    // Lock is refused on the press itself, while the uncatalogued 179 waits for its release.
    const Case cases[] = {
        {"a modifier pressed and released alone",
         {{R::Modifier{61, true}, waiting}, {R::Modifier{61, false}, R::Accepted{{61}}}}},
        {"a key typed while the modifier is down",
         {{R::Modifier{61, true}, waiting}, {R::KeyDown{0}, oneKey}, {R::Modifier{61, false}, waiting}}},
        {"a second modifier",
         {{R::Modifier{56, true}, waiting},
          {R::Modifier{61, true}, oneKey},
          {R::Modifier{56, false}, waiting},
          {R::Modifier{61, false}, waiting}}},
        {"another key's release is no release of the held one",
         {{R::Modifier{61, true}, waiting},
          {R::Modifier{58, false}, waiting},
          {R::Modifier{61, false}, R::Accepted{{61}}}}},
        {"Fn held for an F-key", {{R::Modifier{63, true}, waiting}, {R::KeyDown{96}, R::Accepted{kF5}}}},
        {"an F-key alone", {{R::KeyDown{96}, R::Accepted{kF5}}}},
        {"an F-key under Command", {{R::Modifier{55, true}, waiting}, {R::KeyDown{96}, oneKey}}},
        {"Caps Lock",
         {{R::Modifier{57, true},
           R::Refused{"Caps Lock переключается, а не удерживается — выберите другую клавишу."}}}},
        {"Esc", {{R::KeyDown{53}, R::Cancelled{}}}},
        {"Esc while a modifier is down",
         {{R::Modifier{61, true}, waiting}, {R::KeyDown{53}, R::Cancelled{}}}},
        {"a brightness key", {{R::MediaKey{}, R::Refused{std::string(R::mediaKeyRefusal)}}}},
        {"a letter", {{R::KeyDown{0}, R::Refused{*DictationHotkey::refusal(0)}}}},
        {"a modifier outside the catalogue (right Fn position)",
         {{R::Modifier{179, true}, waiting},
          {R::Modifier{179, false}, R::Refused{*DictationHotkey::refusal(179)}}}},
        {"a modifier after a refused combination counts again",
         {{R::Modifier{61, true}, waiting},
          {R::KeyDown{0}, oneKey},
          {R::Modifier{61, false}, waiting},
          {R::Modifier{62, true}, waiting},
          {R::Modifier{62, false}, R::Accepted{{62}}}}},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so that a key left held by one sequence cannot influence
        // the next.
        HotkeyRecording recording;
        int step = 0;
        for (const auto& [input, outcome] : c.steps)
            EXPECT_EQ(recording.handle(input), outcome) << c.name << ", step " << ++step;
    }
}

} // namespace
} // namespace velnor
