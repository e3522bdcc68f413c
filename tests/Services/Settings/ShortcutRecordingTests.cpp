/*
 * Tests two judgements about a key combination: whether macOS already uses it, and whether a key
 * press made while recording a shortcut is accepted, refused or cancels the recording. The
 * conflict search walks a list of system shortcuts and returns a message or nothing. The recording
 * rules take the same kind of list plus the shortcuts of other actions, and a refusal can carry
 * the conflict message. All input is plain data passed as arguments, and messages are compared
 * whole, so a change of wording fails here.
 */
#include "Services/Settings/HotkeyConflicts.hpp"
#include "Services/Settings/ShortcutRecording.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace velnor {
namespace {

using namespace ShortcutModifier;
using Outcome = ShortcutRecording::Outcome;

constexpr std::uint32_t kR = 15, kP = 35, kF5 = 96, kSpace = 49, kEsc = 53;
const std::string kTooFewModifiers =
    "Нужно минимум два модификатора (например, ⌃⌘) — иначе сочетание отберёт у "
    "программ их собственные (⌘S, ⌥A…).";

TEST(HotkeyConflicts, NamesKnownSymbolicHotKeysInGuillemets) {
    EXPECT_EQ(HotkeyConflicts::shortcutName(64), "«Spotlight»");
    EXPECT_EQ(HotkeyConflicts::shortcutName(184), "«панель снимков экрана»");
    EXPECT_EQ(HotkeyConflicts::shortcutName(999), "системное действие");
}

TEST(HotkeyConflicts, FindsTheFirstEnabledSystemShortcutWithTheSameCombination) {
    const AppShortcut controlCommandR{kR, control | command};
    const std::string tail = ". Отключите его в Системных настройках → Клавиатура → Сочетания клавиш или "
                             "выберите другое.";
    struct Case {
        const char* name;
        std::vector<SystemShortcut> list;
        std::optional<std::string> expected;
    };
    // System entries use other modifier bits than ShortcutModifier: this value has to match
    // control | command. A row that puts the ShortcutModifier bits into the list therefore expects
    // no conflict.
    const std::int64_t symbolic = 0x40000 | 0x100000;
    // A disabled entry does not end the search: 64 is passed over and 65 is named. Bit 0x800000 is
    // ignored in the comparison, while 0x20000 makes the combination a different one.
    const Case cases[] = {
        {"same combination", {{64, kR, symbolic, true}}, "⌃⌘R занято macOS: «Spotlight»" + tail},
        {"function-key flag ignored",
         {{32, kR, symbolic | 0x800000, true}},
         "⌃⌘R занято macOS: «Mission Control»" + tail},
        {"unknown id", {{7, kR, symbolic, true}}, "⌃⌘R занято macOS: системное действие" + tail},
        {"disabled one skipped",
         {{64, kR, symbolic, false}, {65, kR, symbolic, true}},
         "⌃⌘R занято macOS: «поиск в Finder»" + tail},
        {"first match wins",
         {{64, kR, symbolic, true}, {65, kR, symbolic, true}},
         "⌃⌘R занято macOS: «Spotlight»" + tail},
        {"other key", {{64, kP, symbolic, true}}, std::nullopt},
        {"extra modifier", {{64, kR, symbolic | 0x20000, true}}, std::nullopt},
        {"Carbon bits are not symbolic ones", {{64, kR, control | command, true}}, std::nullopt},
        {"empty list", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HotkeyConflicts::systemShortcutConflict(controlCommandR, c.list), c.expected) << c.name;
}

TEST(ShortcutRecording, JudgesAKeyPressByTheFirstMatchingRule) {
    const std::vector<AppShortcut> others = {{kP, control | command}};
    const std::vector<SystemShortcut> system = {{65, kSpace, 0x40000 | 0x80000 | 0x100000, true}};
    struct Case {
        const char* name;
        std::uint32_t keyCode, modifiers;
        Outcome expected;
    };
    // The order of the rules shows in the results. Esc with two modifiers has enough of them, yet
    // gets the Esc message. Space with Option and Command is refused although the system list
    // holds only the three-modifier form, so that refusal does not come from the list. F5 passes
    // with no modifiers at all, and 0x4000 is gone from the accepted shortcut.
    const Case cases[] = {
        {"Esc alone cancels", kEsc, 0, ShortcutRecording::Cancelled{}},
        {"Esc with modifiers is refused", kEsc, control | command,
         ShortcutRecording::Refused{"Esc нужен везде для отмены."}},
        {"one modifier", kR, command, ShortcutRecording::Refused{kTooFewModifiers}},
        {"reserved by the system", kSpace, option | command,
         ShortcutRecording::Refused{"Это сочетание занято macOS: поиск в Finder."}},
        {"another action's shortcut", kP, control | command,
         ShortcutRecording::Refused{"⌃⌘P уже назначено другому действию Velnor."}},
        {"a system shortcut", kSpace, control | option | command,
         ShortcutRecording::Refused{"⌃⌥⌘ Пробел занято macOS: «поиск в Finder». Отключите его в Системных "
                                    "настройках → Клавиатура → Сочетания клавиш или выберите другое."}},
        {"accepted", kR, control | command, ShortcutRecording::Accepted{{kR, control | command}}},
        {"F5 alone accepted", kF5, 0, ShortcutRecording::Accepted{{kF5, 0}}},
        {"bits beyond the four modifiers are dropped", kR, control | command | 0x4000,
         ShortcutRecording::Accepted{{kR, control | command}}},
    };
    // EXPECT lets the loop go on after a failure, so the case name is printed to tell which row
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(ShortcutRecording::handle(c.keyCode, c.modifiers, others, system), c.expected) << c.name;
}

TEST(ShortcutRecording, OtherActionsCountOnlyWithTheSameModifiers) {
    // The key is R on both sides, so only the modifiers keep the two shortcuts apart.
    const std::vector<AppShortcut> others = {{kR, control | command}};
    EXPECT_EQ(ShortcutRecording::handle(kR, control | option, others, {}),
              Outcome(ShortcutRecording::Accepted{{kR, control | option}}));
}

} // namespace
} // namespace velnor
