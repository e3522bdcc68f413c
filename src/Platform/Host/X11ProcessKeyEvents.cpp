/*
 * Types UTF-16 text into the active window with XTest key events, provided that window belongs to
 * the requested process. postUnicode() decodes the text on the caller's thread, then has the
 * connection's thread check the window and run State::type(), which reloads the keymap and finds a
 * key for each character. A character the layout lacks gets a borrowed key, an empty keycode
 * remapped to it. Borrowed keys keep their symbols between calls, so they can be reused, until the
 * destructor queues restore().
 */
#include "Platform/Host/X11ProcessKeyEvents.hpp"

#include "Platform/Host/X11ActiveWindow.hpp"
#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11Keymap.hpp"

#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <xcb/xtest.h>

namespace velnor {

namespace {

// The key symbol that types `scalar`: Latin-1 has its own, every other character its Unicode one.
std::optional<std::uint32_t> keySymFor(char32_t scalar) {
    if (scalar == U'\t')
        return XK_Tab;
    if (scalar == U'\n' || scalar == U'\r')
        return XK_Return;
    // In these ranges the symbol equals the character: U+00E9 is 0xE9.
    if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF))
        return static_cast<std::uint32_t>(scalar);
    // What is left below 0x100 are control characters, which have no key here; lone surrogates and
    // values past Unicode's end are refused as well.
    if (scalar < 0x100 || (scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF)
        return std::nullopt;
    // X11 names other characters by adding 0x01000000 to the code point: U+0416 becomes
    // 0x01000416.
    return 0x01000000u | static_cast<std::uint32_t>(scalar);
}

// The scalars of UTF-16 text; a lone surrogate gives U+D800..U+DFFF itself, which no key types.
std::vector<char32_t> scalarsOf(std::u16string_view units) {
    std::vector<char32_t> scalars;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        // The bound on i + 1 comes before the read of the next unit, so a high surrogate at the
        // end of the text is kept as a lone one.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            scalars.push_back(0x10000 + ((char32_t(unit) - 0xD800) << 10) +
                              (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else {
            scalars.push_back(unit);
        }
    }
    return scalars;
}

} // namespace

// Touched on the connection's thread only, but for the count.
struct X11ProcessKeyEvents::State {
    X11Keymap keymap;
    // Keys with no symbol when typing began, and the symbol each holds now (0: none), least recently
    // used first.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> spares;
    bool sparesFound = false;
    // Atomic because the connection's thread adds to it while callers read it from theirs.
    std::atomic<std::size_t> skipped{0};

    // Runs once, before the first map(): later a borrowed key has a symbol and would no longer
    // look empty.
    void findSpares() {
        sparesFound = true;
        const std::size_t count = keymap.perKeycode ? keymap.symbols.size() / keymap.perKeycode : 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto keycode = static_cast<std::uint8_t>(keymap.minKeycode + i);
            const auto first = keymap.symbols.begin() + std::ptrdiff_t(i * keymap.perKeycode);
            if (std::all_of(first, first + keymap.perKeycode,
                            [](std::uint32_t symbol) { return symbol == 0; }))
                spares.emplace_back(keycode, 0);
        }
    }

    // Changes the server's mapping, which all clients share, not the local keymap copy. Symbol 0
    // empties the key again.
    void map(xcb_connection_t* c, std::uint8_t keycode, std::uint32_t symbol) {
        std::vector<std::uint32_t> symbols(keymap.perKeycode, 0);
        // Both levels, so Shift or Caps Lock held by the user change nothing.
        for (std::size_t level = 0; level < std::min<std::size_t>(2, symbols.size()); ++level)
            symbols[level] = symbol;
        xcb_change_keyboard_mapping(c, 1, keycode, keymap.perKeycode, symbols.data());
    }

    // A borrowed key for `symbol`, not one already used in this chunk; none when all are.
    std::optional<std::uint8_t> borrow(xcb_connection_t* c, std::uint32_t symbol, std::size_t usedInChunk) {
        // A key that already holds the symbol is taken first, which saves a remapping and works
        // even when the chunk has used every spare.
        auto held = std::find_if(spares.begin(), spares.end(),
                                 [&](const auto& spare) { return spare.second == symbol; });
        // Keys used in this chunk have moved to the back, so while there are more spares than used
        // ones the front key is free. Remapping a used one could change characters already sent,
        // since clients look up the symbol when they handle the event. With two spares, a third
        // new symbol gets none.
        if (held == spares.end()) {
            // The least recently used one that this chunk has not used.
            if (spares.size() <= usedInChunk)
                return std::nullopt;
            held = spares.begin();
            map(c, held->first, symbol);
            held->second = symbol;
        }
        // Copied first, because erase() invalidates the iterator; the move to the back marks the
        // key as the most recently used.
        const auto spare = *held;
        spares.erase(held);
        spares.push_back(spare);
        return spare.first;
    }

    // Empties the borrowed keys that hold a symbol; the flush sends the requests, as no reply is
    // awaited here.
    void restore(xcb_connection_t* c) {
        for (auto& [keycode, symbol] : spares)
            if (symbol != 0) {
                map(c, keycode, 0);
                symbol = 0;
            }
        xcb_flush(c);
    }

    void key(xcb_connection_t* c, std::uint8_t type, std::uint8_t keycode) {
        xcb_test_fake_input(c, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    void type(xcb_connection_t* c, const std::vector<char32_t>& scalars) {
        // Reloaded for each chunk, so a layout changed since the last one is followed.
        keymap.load(c);
        if (!sparesFound)
            findSpares();
        const auto shift = keymap.keycodeFor(XK_Shift_L);
        std::size_t borrowedInChunk = 0;
        std::vector<std::uint32_t> borrowedSymbols;
        for (const char32_t scalar : scalars) {
            const auto symbol = keySymFor(scalar);
            if (!symbol) {
                ++skipped;
                continue;
            }
            std::optional<std::uint8_t> keycode;
            bool shifted = false;
            // The reloaded keymap also shows keys borrowed earlier. Such a symbol skips
            // keycodeFor() and goes through borrow(), so that its key is counted as used and moved
            // to the back.
            if (const auto own = std::find_if(spares.begin(), spares.end(),
                                              [&](const auto& spare) { return spare.second == *symbol; });
                own == spares.end())
                keycode = keymap.keycodeFor(*symbol);
            if (keycode) {
                // The key was found by either level, so a different first symbol means this one is
                // on the shifted level: for 'A' the key's own symbol is 'a'. With no Shift key to
                // press, a borrowed key serves instead, as it needs none.
                shifted = keymap.symbolOf(*keycode) != *symbol;
                if (shifted && !shift)
                    keycode.reset();
            }
            if (!keycode) {
                // A symbol repeated within the chunk gets the same key and must count once: "жшж"
                // uses two spares, not three.
                const bool again = std::find(borrowedSymbols.begin(), borrowedSymbols.end(), *symbol) !=
                                   borrowedSymbols.end();
                keycode = borrow(c, *symbol, borrowedInChunk);
                if (keycode && !again) {
                    ++borrowedInChunk;
                    borrowedSymbols.push_back(*symbol);
                }
            }
            if (!keycode) {
                ++skipped;
                continue;
            }
            // Shift is pressed and released around each character, so it does not carry over to
            // the next one.
            if (shifted)
                key(c, XCB_KEY_PRESS, *shift);
            key(c, XCB_KEY_PRESS, *keycode);
            key(c, XCB_KEY_RELEASE, *keycode);
            if (shifted)
                key(c, XCB_KEY_RELEASE, *shift);
        }
        // Waits until the server has taken the events, so the next chunk's check sees them sent.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
};

X11ProcessKeyEvents::X11ProcessKeyEvents(std::shared_ptr<X11Connection> display)
    : display_(std::move(display))
    , state_(std::make_shared<State>()) {}

X11ProcessKeyEvents::~X11ProcessKeyEvents() {
    // The lambda holds its own reference to the state, which therefore outlives this object until
    // the keys are restored on the connection's thread.
    if (display_)
        display_->post([state = state_](xcb_connection_t* c) {
            if (c)
                state->restore(c);
        });
}

std::size_t X11ProcessKeyEvents::skippedCharacters() const {
    return state_->skipped;
}

// Returns whether the process had the active window when checked, not whether each character was
// typed; those without a key add to skippedCharacters().
bool X11ProcessKeyEvents::postUnicode(std::int32_t pid, std::u16string_view units, bool down) {
    if (!display_)
        return false;
    static const SystemLog log("com.velnor.app", "X11Typing");
    const std::size_t skippedBefore = state_->skipped;
    const auto posted = display_->call<bool>(
        [display = display_.get(), state = state_, pid, scalars = scalarsOf(units),
         down](xcb_connection_t* c) {
            // Checked on the connection's thread right before typing, because XTest events go to
            // whichever window has the focus and cannot be addressed to a process.
            const auto active = X11ActiveWindow::read(*display, c);
            if (!active || active->pid != pid)
                return false;
            // type() sends both press and release on the down call, so the up call types nothing
            // and just reports whether the process is still active.
            if (down)
                state->type(c, scalars);
            return true;
        },
        std::chrono::seconds(1));
    if (const std::size_t skipped = state_->skipped - skippedBefore; skipped > 0)
        log.notice("typing: skipped %d characters without a key", static_cast<std::int64_t>(skipped));
    // No result from the call, as when the second runs out, counts as not posted.
    return posted.value_or(false);
}

} // namespace velnor
