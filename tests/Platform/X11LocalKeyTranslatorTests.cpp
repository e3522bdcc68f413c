/*
 * Plays one typing sequence through a single X11LocalKeyTranslator and compares what each key
 * press or release becomes. The translator remembers which left and right modifiers it has seen
 * pressed, while the state passed with a step tells only the kinds that are down. Its result
 * combines the two, so a step's expected flags depend on the steps before it, and inserting or
 * moving one can change those that follow.
 */
#include "Platform/Host/X11LocalKeyTranslator.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#define XK_XKB_KEYS
#define XK_CYRILLIC
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <vector>

namespace velnor {
namespace {

// These four masks give the kind of modifier. The low bits in the table add the side: 0x1 and
// 0x2000 are left and right Control, 0x2 and 0x4 left and right Shift, 0x8 and 0x10 left and right
// Command, 0x40 right Option.
constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kControl = 0x40000;
constexpr std::uint64_t kOption = 0x80000;
constexpr std::uint64_t kCommand = 0x100000;

struct Step {
    const char* name;
    std::uint32_t keySym;
    bool press;
    bool autorepeat;
    // Taken before the step's own key counts, as X does: right Alt goes down with state 0 and
    // comes up with kOption, yet the expected flags are the reverse.
    std::uint64_t state; // what the X event says is down
    // Empty when the translator must report nothing, as for a repeating modifier.
    std::optional<LocalKeyEvent> expected;
};

// Leaves subtype at its default, so the media key steps build their event in place.
LocalKeyEvent event(std::uint32_t type, std::int64_t keyCode, std::uint64_t flags, bool autorepeat = false) {
    return LocalKeyEvent{.type = type, .keyCode = keyCode, .flags = flags, .autorepeat = autorepeat};
}

constexpr auto kDown = LocalKeyEventType::keyDown;
constexpr auto kUp = LocalKeyEventType::keyUp;
constexpr auto kFlags = LocalKeyEventType::flagsChanged;

// One sequence, as a user types it into our window: each step's event after the ones before.
TEST(X11LocalKeyTranslator, KeysBecomeThePlatformsCodesAndSidedFlags) {
    // With right Alt held, right Super gives 0x80000 | 0x40 | 0x100000 | 0x10 = 0x180050, and its
    // release leaves 0x80040. The state can also overrule memory: Esc arrives with state 0, so
    // both Controls and both Shifts are forgotten. Space then has kControl without a side bit, as
    // no Control press was seen since. Keys without a code are still reported, with -1.
    const std::vector<Step> steps = {
        {"right Alt is right Option", XK_Alt_R, true, false, 0, event(kFlags, 61, kOption | 0x40)},
        {"a held modifier does not repeat", XK_Alt_R, true, true, kOption, std::nullopt},
        {"right Super is right Command", XK_Super_R, true, false, kOption,
         event(kFlags, 54, kOption | 0x40 | kCommand | 0x10)},
        {"F5 with both", XK_F5, true, false, kOption | kCommand,
         event(kDown, 96, kOption | 0x40 | kCommand | 0x10)},
        {"its repeat", XK_F5, true, true, kOption | kCommand,
         event(kDown, 96, kOption | 0x40 | kCommand | 0x10, true)},
        {"F5 up", XK_F5, false, false, kOption | kCommand, event(kUp, 96, kOption | 0x40 | kCommand | 0x10)},
        {"right Super up", XK_Super_R, false, false, kOption | kCommand, event(kFlags, 54, kOption | 0x40)},
        {"right Alt up", XK_Alt_R, false, false, kOption, event(kFlags, 61, 0)},
        {"left Control", XK_Control_L, true, false, 0, event(kFlags, 59, kControl | 0x1)},
        {"right Control", XK_Control_R, true, false, kControl, event(kFlags, 62, kControl | 0x1 | 0x2000)},
        {"left Shift", XK_Shift_L, true, false, kControl,
         event(kFlags, 56, kControl | 0x1 | 0x2000 | kShift | 0x2)},
        {"right Shift", XK_Shift_R, true, false, kControl | kShift,
         event(kFlags, 60, kControl | 0x1 | 0x2000 | kShift | 0x2 | 0x4)},
        {"r with all of them", XK_r, true, false, kControl | kShift,
         event(kDown, 15, kControl | 0x1 | 0x2000 | kShift | 0x6)},
        // The releases went to another window: the state no longer has them.
        {"Esc", XK_Escape, true, false, 0, event(kDown, 53, 0)},
        {"Space with a Control pressed elsewhere", XK_space, true, false, kControl,
         event(kDown, 49, kControl)},
        {"left Super is left Command", XK_Super_L, true, false, 0, event(kFlags, 55, kCommand | 0x8)},
        {"AltGr types as right Option", XK_ISO_Level3_Shift, true, false, kCommand,
         event(kFlags, 61, kCommand | 0x8 | kOption | 0x40)},
        {"Caps Lock", XK_Caps_Lock, true, false, 0, event(kDown, 57, 0)},
        {"F20", XK_F20, true, false, 0, event(kDown, 90, 0)},
        {"a keypad key, Num Lock on", XK_KP_1, true, false, 0, event(kDown, 83, 0)},
        {"the same key, Num Lock off", XK_KP_End, true, false, 0, event(kDown, 83, 0)},
        {"a dead key has no code", XK_dead_acute, true, false, kControl | kCommand,
         event(kDown, -1, kControl | kCommand)},
        {"nor has a Cyrillic letter", XK_Cyrillic_ka, true, false, 0, event(kDown, -1, 0)},
        {"volume up is a media key", XF86XK_AudioRaiseVolume, true, false, 0,
         LocalKeyEvent{.type = LocalKeyEventType::systemDefined, .subtype = 8}},
        {"its release is not reported", XF86XK_AudioRaiseVolume, false, false, 0, std::nullopt},
        {"so is brightness", XF86XK_MonBrightnessDown, true, false, kShift,
         LocalKeyEvent{.type = LocalKeyEventType::systemDefined, .flags = kShift, .subtype = 8}},
    };
    // Made once, outside the loop, because the steps rely on what it remembers.
    X11LocalKeyTranslator translator;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto got = translator.translate(step.keySym, step.press, step.autorepeat, step.state);
        EXPECT_EQ(got, step.expected);
        // Only the two media key presses get here; their releases and other silent steps leave
        // `got` empty.
        if (got && got->type == LocalKeyEventType::systemDefined) {
            EXPECT_TRUE(got->isMediaKey());
        }
    }
}

} // namespace
} // namespace velnor
