/*
 * Covers the life of a global shortcut: a key code and modifier bits are validated, turned into
 * labels and menu forms, and stored as one line of text. Reading that text applies the same
 * acceptance rule as creating a shortcut, so a refused combination cannot return from storage. Two
 * sets of modifier bits are in play, one held in the shortcut and one used by events and menus,
 * and the conversions between them are checked both ways. The built-in actions are then tied to
 * their names, hot key numbers and defaults.
 */
#include "Services/Settings/AppShortcut.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

using namespace ShortcutModifier;

// The text is "cg:", the modifier bits, then the key code, all in decimal. 4352 is 4096 + 256,
// control and command; 6144 is 4096 + 2048, control and option. Empty pieces vanish before
// counting, so "cg::4352:15" still has three pieces while "cg::15" has only two and fails. The
// numbers take digits alone: signs, spaces and hex are refused. Stray bits are masked away, which
// turns 4353 into 4352.
TEST(AppShortcut, ParsesOnlyTheTextFormOfAnAcceptedCombination) {
    struct Case {
        const char* text;
        std::optional<AppShortcut> expected;
    };
    const Case cases[] = {
        {"cg:4352:15", AppShortcut{15, control | command}},
        {"cg:6144:49", AppShortcut{49, control | option}},
        {"cg:0:96", AppShortcut{96, 0}},                     // F5 needs no modifiers
        {"cg:4352:15:", AppShortcut{15, control | command}}, // empty pieces are dropped
        {"cg::4352:15", AppShortcut{15, control | command}},
        {"cg:4353:15", AppShortcut{15, control | command}}, // other bits are dropped
        {"cg:4352:53", std::nullopt},                       // Esc
        {"cg:256:15", std::nullopt},                        // one modifier
        {"cg:4352:15:1", std::nullopt},
        {"xx:4352:15", std::nullopt},
        {"CG:4352:15", std::nullopt},
        {"cg::15", std::nullopt},
        {"cg:-4352:15", std::nullopt},
        {"cg:+4352:15", std::nullopt},
        {"cg: 4352:15", std::nullopt},
        {"cg:4352:15 ", std::nullopt},
        {"cg:4294967296:15", std::nullopt}, // beyond 32 bits
        {"cg:4352:0x0f", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppShortcut::fromRawValue(c.text), c.expected) << c.text;
}

// Esc is refused whatever the modifiers, and function keys pass without any. Other keys must be in
// the tables and carry two of the four known modifiers, and only then can the combination clash
// with one of the system's.
TEST(AppShortcut, ValidationRefusesWithTheReason) {
    const std::string tooFewModifiers =
        "Нужно минимум два модификатора (например, ⌃⌘) — иначе сочетание отберёт у "
        "программ их собственные (⌘S, ⌥A…).";
    const std::string badKey =
        "Эта клавиша не подходит. Используйте букву, цифру, Пробел или F1–F20 с модификаторами.";
    struct Case {
        const char* name;
        std::uint32_t keyCode, modifiers;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"Esc even with modifiers", 53, control | command, "Esc нужен везде для отмены."},
        {"F5 alone", 96, 0, std::nullopt},
        {"F20 with one modifier", 90, command, std::nullopt},
        {"key outside the tables", 10, control | command, badKey},
        {"Return", 36, control | option, badKey},
        {"one modifier", 15, command, tooFewModifiers},
        {"one modifier and stray bits", 15, command | 0x4000, tooFewModifiers},
        {"Space alone", 49, 0, tooFewModifiers},
        {"⌥⌘Space", 49, option | command, "Это сочетание занято macOS: поиск в Finder."},
        {"⌃⌘Space", 49, control | command, "Это сочетание занято macOS: эмодзи и символы."},
        {"⌃⌘Q with a stray bit", 12, control | command | 0x1,
         "Это сочетание занято macOS: блокировка экрана."},
        {"⇧⌘5", 23, shift | command, "Это сочетание занято macOS: запись экрана."},
        {"⌃⌥⌘Space", 49, control | option | command, std::nullopt},
        {"⌃⌘R", 15, control | command, std::nullopt},
        {"grave accent", 50, shift | option, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppShortcut::validate(c.keyCode, c.modifiers), c.refusal);
        // Creating a shortcut must succeed exactly when validation gives no reason, so the two
        // cannot drift apart.
        EXPECT_EQ(AppShortcut::make(c.keyCode, c.modifiers).has_value(), !c.refusal);
    }
}

// The shortcuts are built directly as aggregates, which skips validation. That is how key 10,
// which validation refuses, gets in: it shows "?" and has an empty menu key.
TEST(AppShortcut, LabelsAndMenuForms) {
    struct Case {
        AppShortcut shortcut;
        const char* display;
        // Letters are lower case, because AppKit reads an upper-case key equivalent as including
        // Shift. Function keys use AppKit's private characters, counted up from U+F704 for F1: F5
        // is four further, U+F708, and F20 is nineteen further, U+F717.
        const char* menuKey;
        // These are the event and menu flags, whose values differ from the bits of the same names
        // that the shortcut itself stores.
        std::uint64_t menuMask;
    };
    const Case cases[] = {
        {{15, control | command}, "⌃⌘R", "r", ModifierFlag::control | ModifierFlag::command},
        {{49, control | option}, "⌃⌥ Пробел", " ", ModifierFlag::control | ModifierFlag::option},
        {{96, 0}, "F5", "\uF708", 0},
        {{122, shift}, "⇧F1", "\uF704", ModifierFlag::shift},
        {{90, command}, "⌘F20", "\uF717", ModifierFlag::command},
        {{42, control | option | shift | command},
         "⌃⌥⇧⌘\\",
         "\\",
         ModifierFlag::control | ModifierFlag::option | ModifierFlag::shift | ModifierFlag::command},
        {{29, option | command}, "⌥⌘0", "0", ModifierFlag::option | ModifierFlag::command},
        {{10, control | command}, "⌃⌘?", "", ModifierFlag::control | ModifierFlag::command},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.shortcut.display(), c.display);
        EXPECT_EQ(c.shortcut.menuKeyEquivalent(), c.menuKey);
        EXPECT_EQ(c.shortcut.menuModifierMask(), c.menuMask);
        EXPECT_EQ(c.shortcut.symbolicModifiers(), c.menuMask);
    }
    EXPECT_EQ(AppShortcut::keyLabel(50), "`");
    EXPECT_EQ(AppShortcut::keyLabel(39), "'");
    EXPECT_EQ(AppShortcut::keyLabel(53), "?");
}

// This is the opposite direction to the menu mask: flags from an event become the bits a shortcut
// stores. Without the masking, a lit Caps Lock would alter the recorded combination.
TEST(AppShortcut, CarbonModifiersKeepTheFourKeys) {
    EXPECT_EQ(AppShortcut::carbonModifiers(ModifierFlag::command | ModifierFlag::control), control | command);
    EXPECT_EQ(AppShortcut::carbonModifiers(ModifierFlag::option | ModifierFlag::shift), option | shift);
    // Caps lock (0x10000) and the function-key flag drop out.
    EXPECT_EQ(AppShortcut::carbonModifiers(0x10000 | ModifierFlag::function | ModifierFlag::command),
              command);
}

TEST(AppShortcut, EncodesAsOneTextAndRejectsBadText) {
    AppShortcut shortcut{15, control | command};
    EXPECT_EQ(shortcut.rawValue(), "cg:4352:15");
    EXPECT_EQ(json::encodeJson(json::encode(shortcut)), "\"cg:4352:15\"");
    EXPECT_EQ(json::decode<AppShortcut>(Json("cg:4352:15")), shortcut);

    try {
        // The text is well formed but names a single modifier, so decoding fails on the acceptance
        // rule. The error repeats the stored text, which makes a bad setting traceable.
        json::decode<AppShortcut>(Json("cg:256:15"));
        FAIL() << "a refused combination decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.detail(), "bad shortcut cg:256:15");
    }
    // The modifier number alone is the wrong JSON type and fails as well.
    EXPECT_THROW(json::decode<AppShortcut>(Json(4352)), DecodingError);
}

TEST(ShortcutAction, CasesDefaultsAndNames) {
    struct Case {
        ShortcutAction action;
        const char* raw;
        std::uint32_t hotKey;
        const char* title;
        const char* defaultDisplay;
        const char* defaultRaw;
    };
    // The rows must stand in the order of allShortcutActions, because the loop pairs them by
    // index.
    const Case cases[] = {
        {ShortcutAction::record, "record", 1, "Запись", "⌃⌘R", "cg:4352:15"},
        {ShortcutAction::pause, "pause", 2, "Пауза", "⌃⌘P", "cg:4352:35"},
        {ShortcutAction::longDictation, "longDictation", 3, "Длинная диктовка", "⌃⌥ Пробел", "cg:6144:49"},
    };
    // A fatal assertion, so that differing sizes end the test before the loop can index past the
    // end of the list.
    ASSERT_EQ(std::size(cases), allShortcutActions.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allShortcutActions[i], c.action);
        EXPECT_EQ(toString(c.action), c.raw);
        EXPECT_EQ(shortcutActionFromString(c.raw), c.action);
        EXPECT_EQ(hotKeyID(c.action), c.hotKey);
        EXPECT_EQ(title(c.action), c.title);
        auto shortcut = defaultShortcut(c.action);
        EXPECT_EQ(shortcut.display(), c.defaultDisplay);
        EXPECT_EQ(shortcut.rawValue(), c.defaultRaw);
        // Defaults survive their own validation, so a stored default reads back.
        EXPECT_EQ(AppShortcut::fromRawValue(shortcut.rawValue()), shortcut);
    }
    // Names match by exact case, and unknown text gives no action instead of a default one.
    EXPECT_EQ(shortcutActionFromString("Record"), std::nullopt);
    EXPECT_EQ(shortcutActionFromString(""), std::nullopt);
}

} // namespace
} // namespace velnor
