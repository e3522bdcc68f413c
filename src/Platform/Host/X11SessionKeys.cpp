/*
 * Turns virtual key codes into X11 key events and describes the current keymap as a layout, both
 * keyed on key symbols. A key press goes from key code to symbol on the caller's side, then from
 * symbol to keycode in work queued on the shared display connection. The layout side fetches one
 * keymap over the same connection and answers later questions from that snapshot.
 */
#include "Platform/Host/X11SessionKeys.hpp"

#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11KeyEventTaps.hpp"
#include "Platform/Host/X11Keymap.hpp"

#include <chrono>
#include <cstdio>
#include <xcb/xtest.h>

namespace velnor {
namespace {

constexpr std::uint16_t kCommand = 55;
constexpr std::uint32_t kControlL = 0xffe3;
constexpr Duration kLayoutTimeout = std::chrono::seconds(2);

// Key code 55 becomes symbol 0xffe3, left Control; an empty result makes post() return without
// queuing anything.
std::optional<std::uint32_t> symbolToPost(std::uint16_t keyCode) {
    if (keyCode == kCommand)
        return kControlL;
    return x11KeySymForKeyCode(keyCode);
}

} // namespace

X11SessionKeys::X11SessionKeys(std::shared_ptr<X11Connection> display, X11KeyEventTaps* ownTaps)
    : display_(std::move(display))
    , ownTaps_(ownTaps) {}

void X11SessionKeys::post(std::uint16_t keyCode, bool down, std::uint64_t) {
    const auto symbol = symbolToPost(keyCode);
    if (!symbol || !display_)
        return;
    // The queued work holds the raw `ownTaps_` pointer, so the taps object must outlive it. The
    // keymap is loaded anew for each event, so a layout switched between two posts is honoured.
    display_->post([symbol = *symbol, down, taps = ownTaps_](xcb_connection_t* c) {
        if (!c)
            return;
        X11Keymap keymap;
        keymap.load(c);
        const auto keycode = keymap.keycodeFor(symbol);
        if (!keycode)
            return;
        // This comes after both lookups, so a dropped key is not announced; the taps get the X
        // keycode, not the symbol.
        if (taps)
            taps->willPost(*keycode, down);
        xcb_test_fake_input(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode, XCB_CURRENT_TIME, XCB_NONE,
                            0, 0, 0);
        // xcb buffers requests: without the flush the event could wait until something else is
        // sent.
        xcb_flush(c);
    });
}

X11KeyboardLayout::X11KeyboardLayout(std::shared_ptr<X11Connection> display)
    : display_(std::move(display)) {}

std::optional<KeyboardLayout::Current> X11KeyboardLayout::current() {
    if (!display_)
        return std::nullopt;
    auto keymap = display_->call<X11Keymap>(
        [](xcb_connection_t* c) {
            X11Keymap loaded;
            loaded.load(c);
            return loaded;
        },
        kLayoutTimeout);
    if (!keymap || !keymap->loaded)
        return std::nullopt;
    // FNV-1a over the mapping: a new layout is a new id.
    std::uint64_t hash = 1469598103934665603ull;
    for (const auto symbol : keymap->symbols)
        hash = (hash ^ symbol) * 1099511628211ull;
    char id[32];
    std::snprintf(id, sizeof id, "x11:%016llx", static_cast<unsigned long long>(hash));
    // The hash must be taken before this move empties the keymap. The callback shares ownership of
    // the snapshot, so it can outlive this call but does not see later layout changes.
    auto shared = std::make_shared<X11Keymap>(std::move(*keymap));
    return Current{
        .id = id,
        .commandCharacter = [shared](std::uint16_t keyCode) -> std::optional<std::u16string> {
            const auto symbol = x11KeySymForKeyCode(keyCode);
            // Latin-1 symbols are their own characters.
            if (!symbol || *symbol > 0xff || !shared->keycodeFor(*symbol))
                return std::nullopt;
            // Symbol 0x76, for example, gives "v".
            return std::u16string(1, static_cast<char16_t>(*symbol));
        },
    };
}

X11PasteKeys makeX11PasteKeys(std::shared_ptr<X11Connection> display, KeyEventTaps& taps) {
    if (!display)
        return {};
    // The cast gives null for taps of another kind, and events are then posted unannounced.
    return {
        .keys = std::make_unique<X11SessionKeys>(display, dynamic_cast<X11KeyEventTaps*>(&taps)),
        .layout = std::make_unique<X11KeyboardLayout>(display),
    };
}

} // namespace velnor
