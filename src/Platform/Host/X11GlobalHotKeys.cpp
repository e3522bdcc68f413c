#include "Platform/Host/X11GlobalHotKeys.hpp"

#include "Platform/Host/X11Connection.hpp"
#include "Support/Executor.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysym.h>
// The XKB header names a field `explicit`, a keyword in C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <vector>

namespace velnor {

namespace {

constexpr std::uint8_t kBadAccess = 10;
constexpr Duration kRequestTimeout = std::chrono::seconds(2);

// The platform's modifier bits.
constexpr std::uint32_t kCommand = 0x100;
constexpr std::uint32_t kShift = 0x200;
constexpr std::uint32_t kOption = 0x800;
constexpr std::uint32_t kControl = 0x1000;

struct KeyName {
    std::uint32_t keyCode;
    std::uint32_t keySym;
};

// The platform's virtual key codes are positions on a US keyboard; these are the symbols there.
constexpr KeyName kKeys[] = {
    {0, XK_a},       {1, XK_s},          {2, XK_d},
    {3, XK_f},       {4, XK_h},          {5, XK_g},
    {6, XK_z},       {7, XK_x},          {8, XK_c},
    {9, XK_v},       {11, XK_b},         {12, XK_q},
    {13, XK_w},      {14, XK_e},         {15, XK_r},
    {16, XK_y},      {17, XK_t},         {18, XK_1},
    {19, XK_2},      {20, XK_3},         {21, XK_4},
    {22, XK_6},      {23, XK_5},         {24, XK_equal},
    {25, XK_9},      {26, XK_7},         {27, XK_minus},
    {28, XK_8},      {29, XK_0},         {30, XK_bracketright},
    {31, XK_o},      {32, XK_u},         {33, XK_bracketleft},
    {34, XK_i},      {35, XK_p},         {36, XK_Return},
    {37, XK_l},      {38, XK_j},         {39, XK_apostrophe},
    {40, XK_k},      {41, XK_semicolon}, {42, XK_backslash},
    {43, XK_comma},  {44, XK_slash},     {45, XK_n},
    {46, XK_m},      {47, XK_period},    {48, XK_Tab},
    {49, XK_space},  {50, XK_grave},     {51, XK_BackSpace},
    {53, XK_Escape}, {122, XK_F1},       {120, XK_F2},
    {99, XK_F3},     {118, XK_F4},       {96, XK_F5},
    {97, XK_F6},     {98, XK_F7},        {100, XK_F8},
    {101, XK_F9},    {109, XK_F10},      {103, XK_F11},
    {111, XK_F12},   {105, XK_F13},      {107, XK_F14},
    {113, XK_F15},   {106, XK_F16},      {64, XK_F17},
    {79, XK_F18},    {80, XK_F19},       {90, XK_F20},
};

struct Keyboard {
    std::uint8_t minKeycode = 0;
    std::uint8_t perKeycode = 0;
    std::vector<std::uint32_t> symbols; // perKeycode symbols for each keycode from minKeycode
    std::uint16_t option = XCB_MOD_MASK_1;
    std::uint16_t command = XCB_MOD_MASK_4;
    std::uint16_t numLock = XCB_MOD_MASK_2;
    bool loaded = false;

    bool keycodeHas(std::uint8_t keycode, std::uint32_t symbol) const {
        if (keycode < minKeycode || perKeycode == 0)
            return false;
        const std::size_t first = std::size_t(keycode - minKeycode) * perKeycode;
        // The first group's two levels: the key's own symbol and its shifted one.
        for (std::size_t level = 0; level < std::min<std::size_t>(perKeycode, 2); ++level)
            if (first + level < symbols.size() && symbols[first + level] == symbol)
                return true;
        return false;
    }

    std::optional<std::uint8_t> keycodeFor(std::uint32_t symbol) const {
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

    void load(xcb_connection_t* c) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        minKeycode = setup->min_keycode;
        auto* mapping = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
            nullptr);
        if (!mapping)
            return;
        perKeycode = mapping->keysyms_per_keycode;
        const auto* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
        symbols.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(mapping));
        std::free(mapping);
        // Which of Mod1..Mod5 the Alt, Super and Num Lock keys set on this keyboard.
        auto* modifiers = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
        if (modifiers) {
            const auto* keycodes = xcb_get_modifier_mapping_keycodes(modifiers);
            const int per = modifiers->keycodes_per_modifier;
            auto maskOf = [&](std::initializer_list<std::uint32_t> wanted, std::uint16_t fallback) {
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
            numLock = maskOf({XK_Num_Lock}, 0);
            std::free(modifiers);
        }
        loaded = true;
    }

    std::uint16_t masks(std::uint32_t modifiers) const {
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

    // The same combination with each state of the lock keys.
    std::vector<std::uint16_t> lockVariants(std::uint16_t mask) const {
        std::set<std::uint16_t> variants;
        for (const std::uint16_t locks : {std::uint16_t(0), std::uint16_t(XCB_MOD_MASK_LOCK), numLock,
                                          std::uint16_t(XCB_MOD_MASK_LOCK | numLock)})
            variants.insert(mask | locks);
        return {variants.begin(), variants.end()};
    }
};

} // namespace

std::optional<std::uint32_t> x11KeySymForKeyCode(std::uint32_t keyCode) {
    for (const auto& key : kKeys)
        if (key.keyCode == keyCode)
            return key.keySym;
    return std::nullopt;
}

// What the connection's thread and the main executor share. The grabs and the keyboard are touched
// on the connection's thread only; the handler under the mutex.
struct X11GlobalHotKeys::Shared {
    Executor* main = nullptr;
    std::mutex mutex;
    std::shared_ptr<PressHandler> handler;
    std::atomic<HotKeyRef> nextRef{1};

    Keyboard keyboard;
    std::map<HotKeyRef, Grab> grabs;
    std::set<std::uint8_t> held;

    // Returns once the server has let go: another client's grab sent after this is not refused.
    void ungrab(xcb_connection_t* c, xcb_window_t root, const Grab& grab) const {
        for (const auto mask : keyboard.lockVariants(grab.modifiers))
            xcb_ungrab_key(c, grab.keycode, root, mask);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    void onEvent(const xcb_generic_event_t& event, const std::shared_ptr<Shared>& self) {
        const auto type = event.response_type & 0x7F;
        if (type == XCB_KEY_RELEASE) {
            held.erase(reinterpret_cast<const xcb_key_release_event_t&>(event).detail);
            return;
        }
        if (type != XCB_KEY_PRESS)
            return;
        const auto& press = reinterpret_cast<const xcb_key_press_event_t&>(event);
        const std::uint16_t ignored = XCB_MOD_MASK_LOCK | keyboard.numLock;
        const std::uint16_t state = press.state & 0xFF & ~ignored;
        for (const auto& [ref, grab] : grabs) {
            if (grab.keycode != press.detail || grab.modifiers != state)
                continue;
            // A key held down repeats its press without a release in between.
            if (!held.insert(press.detail).second)
                return;
            main->post([self, id = grab.id] {
                std::shared_ptr<PressHandler> handler;
                {
                    std::lock_guard lock(self->mutex);
                    handler = self->handler;
                }
                if (handler)
                    (*handler)(Press{id});
            });
            return;
        }
    }
};

X11GlobalHotKeys::X11GlobalHotKeys(std::shared_ptr<X11Connection> connection, Executor& main)
    : connection_(std::move(connection))
    , shared_(std::make_shared<Shared>()) {
    shared_->main = &main;
    events_ = connection_->observeEvents(
        [shared = shared_](const xcb_generic_event_t& event) { shared->onEvent(event, shared); });
    connection_->post([shared = shared_](xcb_connection_t* c) {
        if (!c)
            return;
        // Without this a held key would report a release and a press for every repeat.
        auto* xkb = xcb_xkb_use_extension_reply(
            c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
        if (xkb && xkb->supported) {
            std::free(xcb_xkb_per_client_flags_reply(
                c,
                xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD,
                                         XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                         XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
                nullptr));
        }
        std::free(xkb);
        shared->keyboard.load(c);
    });
}

X11GlobalHotKeys::~X11GlobalHotKeys() {
    events_.reset();
    connection_->call<bool>(
        [shared = shared_, root = connection_->root()](xcb_connection_t* c) {
            for (const auto& [ref, grab] : shared->grabs)
                shared->ungrab(c, root, grab);
            shared->grabs.clear();
            return true;
        },
        kRequestTimeout);
}

std::int32_t X11GlobalHotKeys::installHandler(PressHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::make_shared<PressHandler>(std::move(handler));
    return HotKeyStatus::noErr;
}

void X11GlobalHotKeys::removeHandler() {
    std::lock_guard lock(shared_->mutex);
    shared_->handler.reset();
}

GlobalHotKeys::Registration X11GlobalHotKeys::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                             HotKeyID id) {
    const auto symbol = x11KeySymForKeyCode(keyCode);
    if (!symbol)
        return {HotKeyStatus::eventHotKeyInvalidErr, std::nullopt};
    const HotKeyRef ref = shared_->nextRef.fetch_add(1);
    auto status = connection_->call<std::int32_t>(
        [shared = shared_, root = connection_->root(), symbol = *symbol, modifiers, id,
         ref](xcb_connection_t* c) -> std::int32_t {
            auto& keyboard = shared->keyboard;
            if (!keyboard.loaded)
                keyboard.load(c);
            const auto keycode = keyboard.keycodeFor(symbol);
            if (!keycode)
                return HotKeyStatus::eventHotKeyInvalidErr;
            const Grab grab{.keycode = *keycode, .modifiers = keyboard.masks(modifiers), .id = id};
            for (const auto& [other, held] : shared->grabs)
                if (held.keycode == grab.keycode && held.modifiers == grab.modifiers)
                    return HotKeyStatus::eventHotKeyExistsErr;
            std::vector<xcb_void_cookie_t> cookies;
            for (const auto mask : keyboard.lockVariants(grab.modifiers))
                cookies.push_back(xcb_grab_key_checked(c, 1, root, mask, grab.keycode, XCB_GRAB_MODE_ASYNC,
                                                       XCB_GRAB_MODE_ASYNC));
            std::int32_t status = HotKeyStatus::noErr;
            for (const auto cookie : cookies) {
                if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
                    if (status == HotKeyStatus::noErr)
                        status = error->error_code == kBadAccess ? HotKeyStatus::eventHotKeyExistsErr
                                                                 : HotKeyStatus::eventHotKeyInvalidErr;
                    std::free(error);
                }
            }
            if (xcb_connection_has_error(c))
                return HotKeyStatus::unimpErr;
            if (status != HotKeyStatus::noErr) {
                // Our grabs of the other lock states would catch the combination only half the time.
                shared->ungrab(c, root, grab);
                return status;
            }
            shared->grabs.emplace(ref, grab);
            return HotKeyStatus::noErr;
        },
        kRequestTimeout);
    if (!status) {
        if (connection_->isAlive()) {
            // The grab may still happen once the server answers; this undoes it then.
            unregisterHotKey(ref);
            log_.error("the X server did not answer a key grab in time");
        }
        return {HotKeyStatus::unimpErr, std::nullopt};
    }
    if (*status != HotKeyStatus::noErr)
        return {*status, std::nullopt};
    return {HotKeyStatus::noErr, ref};
}

void X11GlobalHotKeys::unregisterHotKey(HotKeyRef ref) {
    connection_->post([shared = shared_, root = connection_->root(), ref](xcb_connection_t* c) {
        const auto it = shared->grabs.find(ref);
        if (it == shared->grabs.end())
            return;
        if (c)
            shared->ungrab(c, root, it->second);
        shared->grabs.erase(it);
    });
}

} // namespace velnor
