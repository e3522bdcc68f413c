/*
 * Finds the window the user is working in and, where the window tells it, its process id. The
 * window manager's _NET_ACTIVE_WINDOW is asked first; without a usable answer the input focus is
 * taken and followed up to its top-level window. The result is empty when neither gives a window.
 */
#include "Platform/Host/X11ActiveWindow.hpp"

#include "Platform/Host/X11Connection.hpp"

#include <cstdlib>
#include <cstring>

namespace velnor {

namespace {

std::optional<std::uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type) {
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr);
    std::optional<std::uint32_t> value;
    // A missing property comes back with format 0, and one of another type with no value, so both
    // give an empty result.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        std::uint32_t read = 0;
        std::memcpy(&read, xcb_get_property_value(reply), sizeof read);
        value = read;
    }
    std::free(reply);
    return value;
}

// The window and its ancestors up to the child of the root, innermost first.
std::optional<xcb_window_t> topLevelOf(xcb_connection_t* c, xcb_window_t window, xcb_window_t root) {
    // A deep tree is a broken one; stop rather than loop.
    for (int depth = 0; depth < 64 && window != XCB_WINDOW_NONE && window != root; ++depth) {
        // With focus in window 30, inside 20, inside 10 under the root, the loop climbs to 10 and
        // returns it.
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree)
            return std::nullopt;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == root || parent == XCB_WINDOW_NONE)
            return window;
        window = parent;
    }
    return std::nullopt;
}

} // namespace

std::optional<X11ActiveWindow> X11ActiveWindow::read(X11Connection& x, xcb_connection_t* c) {
    const xcb_atom_t pidAtom = x.atom(c, "_NET_WM_PID");
    std::optional<xcb_window_t> window;
    if (const auto active = cardinal(c, x.root(), x.atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        active && *active != XCB_WINDOW_NONE)
        window = *active;
    if (!window) {
        auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        const xcb_window_t focused = focus ? focus->focus : xcb_window_t(XCB_WINDOW_NONE);
        std::free(focus);
        // None and PointerRoot name no window.
        if (focused == XCB_WINDOW_NONE || focused == XCB_INPUT_FOCUS_POINTER_ROOT)
            return std::nullopt;
        window = topLevelOf(c, focused, x.root());
        if (!window)
            return std::nullopt;
    }
    X11ActiveWindow result{*window, std::nullopt};
    // A window without a usable process id is still returned, with pid left empty.
    if (const auto pid = cardinal(c, *window, pidAtom, XCB_ATOM_CARDINAL); pid && *pid > 0)
        result.pid = static_cast<std::int32_t>(*pid);
    return result;
}

} // namespace velnor
