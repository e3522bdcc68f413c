#pragma once

#include "Platform/AccessibilityWindows.hpp"
#include "Platform/NSWorkspaceLike.hpp"

#include <memory>

namespace velnor {

class X11Connection;

// The running applications and their window titles on an X11 desktop, as the window manager lists
// them: the managed windows (_NET_CLIENT_LIST), each window's process (_NET_WM_PID) and class
// (WM_CLASS), and its title (_NET_WM_NAME, else WM_NAME). A process with a window is a running
// application; it gets the bundle identifier of a known meeting application or browser by its window
// class or executable (LinuxAppIdentity), none otherwise.
//
// X11 has no permission to read other clients' windows, so the process is always trusted. The
// outcomes of a read: no display (the server went away) is apiDisabled, a server that does not answer
// within the time-out is cannotComplete, a window that closes while it is read is left out, and a
// title that is not valid UTF-8 or is longer than kMaxTitleBytes comes back repaired and cut.
class X11Desktop final : public NSWorkspaceLike, public AccessibilityWindows {
public:
    static constexpr std::size_t kMaxTitleBytes = 64 * 1024;

    explicit X11Desktop(std::shared_ptr<X11Connection> connection);

    // Empty when the display is gone or does not answer within a second.
    std::vector<RunningAppLike> runningApps() const override;
    bool isProcessTrusted() const override;
    WindowList copyWindowTitles(std::int32_t pid, Duration timeout) override;

private:
    std::shared_ptr<X11Connection> connection_;
};

} // namespace velnor
