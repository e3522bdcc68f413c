/*
 * Translates between three ways of naming a key: the platform's virtual key codes, X11 key symbols
 * and the keycodes of a server's keyboard. Fixed tables, searched from the top, link the first
 * two, and the free functions read them without a connection. X11Keymap links symbols to keycodes
 * through a copy of the server's mapping that load() takes; before that its key lookups find
 * nothing and masks() works with default modifier bits. Going from a virtual key code to a keycode
 * therefore takes two steps, x11KeySymForKeyCode() and then keycodeFor().
 */
#include "Platform/Host/X11Keymap.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#define XK_XKB_KEYS
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <set>

namespace velnor {

namespace {

// The platform's modifier bits.
constexpr std::uint32_t kCommand = 0x100;
// These bits are what masks() takes and differ from the event flags in kModifierFlags: Shift is
// 0x200 here and 0x20000 there, so the two must not be mixed.
constexpr std::uint32_t kShift = 0x200;
constexpr std::uint32_t kOption = 0x800;
constexpr std::uint32_t kControl = 0x1000;

// One pair of a lookup table. A key code may appear in several pairs, a symbol in just one, so the
// way from symbol to code has a single answer.
struct KeyName {
    std::uint32_t keyCode;
    std::uint32_t keySym;
};

// The platform's virtual key codes are positions on a US keyboard; these are the symbols there.
constexpr KeyName kKeys[] = {
    {0, XK_a},
    {1, XK_s},
    {2, XK_d},
    {3, XK_f},
    {4, XK_h},
    {5, XK_g},
    {6, XK_z},
    {7, XK_x},
    {8, XK_c},
    {9, XK_v},
    {11, XK_b},
    {12, XK_q},
    {13, XK_w},
    {14, XK_e},
    {15, XK_r},
    {16, XK_y},
    {17, XK_t},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {22, XK_6},
    {23, XK_5},
    {24, XK_equal},
    {25, XK_9},
    {26, XK_7},
    {27, XK_minus},
    {28, XK_8},
    {29, XK_0},
    {30, XK_bracketright},
    {31, XK_o},
    {32, XK_u},
    {33, XK_bracketleft},
    {34, XK_i},
    {35, XK_p},
    {36, XK_Return},
    {37, XK_l},
    {38, XK_j},
    {39, XK_apostrophe},
    {40, XK_k},
    {41, XK_semicolon},
    {42, XK_backslash},
    {43, XK_comma},
    {44, XK_slash},
    {45, XK_n},
    {46, XK_m},
    {47, XK_period},
    {48, XK_Tab},
    {49, XK_space},
    {50, XK_grave},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {122, XK_F1},
    {120, XK_F2},
    {99, XK_F3},
    {118, XK_F4},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {100, XK_F8},
    {101, XK_F9},
    {109, XK_F10},
    {103, XK_F11},
    {111, XK_F12},
    {105, XK_F13},
    {107, XK_F14},
    {113, XK_F15},
    {106, XK_F16},
    {64, XK_F17},
    {79, XK_F18},
    {80, XK_F19},
    {90, XK_F20},
    {57, XK_Caps_Lock},
    // The keypad, with Num Lock on and off.
    {82, XK_KP_0},
    {82, XK_KP_Insert},
    {83, XK_KP_1},
    {83, XK_KP_End},
    {84, XK_KP_2},
    {84, XK_KP_Down},
    {85, XK_KP_3},
    {85, XK_KP_Next},
    {86, XK_KP_4},
    {86, XK_KP_Left},
    {87, XK_KP_5},
    {87, XK_KP_Begin},
    {88, XK_KP_6},
    {88, XK_KP_Right},
    {89, XK_KP_7},
    {89, XK_KP_Home},
    {91, XK_KP_8},
    {91, XK_KP_Up},
    {92, XK_KP_9},
    {92, XK_KP_Prior},
    {65, XK_KP_Decimal},
    {65, XK_KP_Delete},
    {67, XK_KP_Multiply},
    {69, XK_KP_Add},
    {75, XK_KP_Divide},
    {76, XK_KP_Enter},
    {78, XK_KP_Subtract},
    {81, XK_KP_Equal},
};

// The modifier keys, by side; AltGr types as the right Option key.
constexpr KeyName kModifierKeys[] = {
    {58, XK_Alt_L},     {61, XK_Alt_R},     {61, XK_ISO_Level3_Shift}, {55, XK_Super_L}, {54, XK_Super_R},
    {59, XK_Control_L}, {62, XK_Control_R}, {56, XK_Shift_L},          {60, XK_Shift_R},
};

// The side-specific flag of each modifier key beside its modifier's flag.
struct ModifierFlags {
    std::int64_t keyCode;
    // Two bits joined: left Shift is 0x20000 | 0x2 = 0x20002 and right Shift 0x20004, so the high
    // bit tells that Shift is down and the low one on which side.
    std::uint64_t flags;
};
// Covers each key code that kModifierKeys can give, so a symbol resolved there has flags too. A
// modifier added to one table needs its entry in the other.
constexpr ModifierFlags kModifierFlags[] = {
    {58, 0x80000 | 0x20}, {61, 0x80000 | 0x40},   {55, 0x100000 | 0x8}, {54, 0x100000 | 0x10},
    {59, 0x40000 | 0x1},  {62, 0x40000 | 0x2000}, {56, 0x20000 | 0x2},  {60, 0x20000 | 0x4},
};

// The sound, media and brightness keys of a laptop's top row.
constexpr std::uint32_t kMediaKeys[] = {
    XF86XK_AudioRaiseVolume, XF86XK_AudioLowerVolume,  XF86XK_AudioMute,       XF86XK_AudioMicMute,
    XF86XK_AudioPlay,        XF86XK_AudioPause,        XF86XK_AudioStop,       XF86XK_AudioPrev,
    XF86XK_AudioNext,        XF86XK_AudioRewind,       XF86XK_AudioForward,    XF86XK_Eject,
    XF86XK_MonBrightnessUp,  XF86XK_MonBrightnessDown, XF86XK_KbdBrightnessUp, XF86XK_KbdBrightnessDown,
    XF86XK_KbdLightOnOff,
};

} // namespace

// Doubles as the test for a modifier key. Caps Lock (57) has no entry and so counts as an ordinary
// key, as does the -1 that X11LocalKeyTranslator passes for an unknown symbol.
std::optional<std::uint64_t> modifierKeyFlags(std::int64_t keyCode) {
    for (const auto& key : kModifierFlags)
        if (key.keyCode == keyCode)
            return key.flags;
    return std::nullopt;
}

bool isX11MediaKeySym(std::uint32_t keySym) {
    return std::ranges::find(kMediaKeys, keySym) != std::end(kMediaKeys);
}

// The first match wins, so the order of kKeys matters for the keypad: 82 gives XK_KP_0, not
// XK_KP_Insert. Modifier keys are not searched, so 56 gives none.
std::optional<std::uint32_t> x11KeySymForKeyCode(std::uint32_t keyCode) {
    for (const auto& key : kKeys)
        if (key.keyCode == keyCode)
            return key.keySym;
    return std::nullopt;
}

// Letters are listed by their unshifted symbol: XK_a gives 0 while XK_A gives none, so pass a
// key's first symbol and not the one Shift produces.
std::optional<std::int64_t> keyCodeForX11KeySym(std::uint32_t keySym) {
    for (const auto& key : kModifierKeys)
        if (key.keySym == keySym)
            return key.keyCode;
    for (const auto& key : kKeys)
        if (key.keySym == keySym)
            return key.keyCode;
    return std::nullopt;
}

bool X11Keymap::keycodeHas(std::uint8_t keycode, std::uint32_t symbol) const {
    // Without this check a keycode below the minimum would make the difference negative, which
    // wraps to a huge index. A perKeycode of 0 means no mapping was read.
    if (keycode < minKeycode || perKeycode == 0)
        return false;
    // Symbols lie in one flat row per keycode: with minKeycode 8 and 7 symbols each, keycode 38
    // starts at (38 - 8) * 7 = 210.
    const std::size_t first = std::size_t(keycode - minKeycode) * perKeycode;
    // The first group's two levels: the key's own symbol and its shifted one.
    for (std::size_t level = 0; level < std::min<std::size_t>(perKeycode, 2); ++level)
        if (first + level < symbols.size() && symbols[first + level] == symbol)
            return true;
    return false;
}

// The lowest matching keycode wins, even if it has the symbol on its shifted level. A caller that
// types must compare symbolOf() with the symbol to learn whether Shift is needed.
std::optional<std::uint8_t> X11Keymap::keycodeFor(std::uint32_t symbol) const {
    if (perKeycode == 0)
        return std::nullopt;
    const std::size_t count = symbols.size() / perKeycode;
    for (std::size_t i = 0; i < count; ++i) {
        const auto keycode = static_cast<std::uint8_t>(minKeycode + i);
        if (keycodeHas(keycode, symbol))
            return keycode;
    }
    return std::nullopt;
}

std::uint32_t X11Keymap::symbolOf(std::uint8_t keycode) const {
    if (keycode < minKeycode || perKeycode == 0)
        return 0;
    const std::size_t first = std::size_t(keycode - minKeycode) * perKeycode;
    return first < symbols.size() ? symbols[first] : 0;
}

// Makes two blocking round trips to the server. The symbols must be stored before the modifier
// part, which looks them up through keycodeHas().
void X11Keymap::load(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    minKeycode = setup->min_keycode;
    // Both ends of the range count, hence the + 1: keycodes 8 to 255 are 248 keys.
    auto* mapping = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    // On failure the symbols, masks and loaded flag keep their earlier values.
    if (!mapping)
        return;
    perKeycode = mapping->keysyms_per_keycode;
    const auto* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
    // The key symbols lie inside the reply, so they are copied before it is freed.
    symbols.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(mapping));
    std::free(mapping);
    // Which of Mod1..Mod5 the Alt, Super and Num Lock keys set on this keyboard.
    auto* modifiers = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (modifiers) {
        const auto* keycodes = xcb_get_modifier_mapping_keycodes(modifiers);
        const int per = modifiers->keycodes_per_modifier;
        auto maskOf = [&](std::initializer_list<std::uint32_t> wanted, std::uint16_t fallback) {
            // The reply has eight rows of keycodes: Shift, Lock, Control, then Mod1 to Mod5 as
            // rows 3 to 7. A row's number is also its mask bit, so a key found in row 4 gives 1 <<
            // 4 = 16, which is Mod2. Unused slots hold 0 and are passed over; the lowest matching
            // row wins.
            for (int modifier = 3; modifier < 8; ++modifier)
                for (int k = 0; k < per; ++k)
                    for (const auto symbol : wanted)
                        if (keycodes[modifier * per + k] != 0 &&
                            keycodeHas(keycodes[modifier * per + k], symbol))
                            return static_cast<std::uint16_t>(1u << modifier);
            return fallback;
        };
        option = maskOf({XK_Alt_L, XK_Alt_R}, XCB_MOD_MASK_1);
        command = maskOf({XK_Super_L, XK_Super_R}, XCB_MOD_MASK_4);
        // A keyboard with no Num Lock modifier gets 0, which adds nothing when lockVariants()
        // combines it.
        numLock = maskOf({XK_Num_Lock}, 0);
        std::free(modifiers);
    }
    // Set once the symbols are in, even if the modifier reply failed and the masks kept their
    // earlier values.
    loaded = true;
}

// Shift and Control have fixed X11 masks; Option and Command use the ones load() found, so a
// result is valid for the keymap as it was then. Other bits are ignored.
std::uint16_t X11Keymap::masks(std::uint32_t modifiers) const {
    std::uint16_t mask = 0;
    if (modifiers & kShift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kControl)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kOption)
        mask |= option;
    if (modifiers & kCommand)
        mask |= command;
    return mask;
}

// A passive X11 grab matches the exact modifier state, so a combination must be grabbed once per
// variant to work with Caps Lock or Num Lock on. Control (0x4) with Num Lock on Mod2 gives 0x4,
// 0x6, 0x14 and 0x16.
std::vector<std::uint16_t> X11Keymap::lockVariants(std::uint16_t mask) const {
    // The set drops duplicates: with numLock 0 the four combinations shrink to two.
    std::set<std::uint16_t> variants;
    for (const std::uint16_t locks : {std::uint16_t(0), std::uint16_t(XCB_MOD_MASK_LOCK), numLock,
                                      std::uint16_t(XCB_MOD_MASK_LOCK | numLock)})
        variants.insert(mask | locks);
    return {variants.begin(), variants.end()};
}

} // namespace velnor
