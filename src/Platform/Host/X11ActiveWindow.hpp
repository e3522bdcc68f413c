#pragma once

#include <cstdint>
#include <optional>
#include <xcb/xcb.h>

namespace velnor {

class X11Connection;

// The window that has the keyboard and its process: the window manager's _NET_ACTIVE_WINDOW, else (no
// window manager, or it names none) the top-level window holding the input focus. The process is the
// window's _NET_WM_PID, none when the client does not set it. On the connection's thread only.
struct X11ActiveWindow {
    xcb_window_t window = XCB_WINDOW_NONE;
    std::optional<std::int32_t> pid;

    static std::optional<X11ActiveWindow> read(X11Connection& x, xcb_connection_t* c);
};

} // namespace velnor
