#pragma once

#include "Support/Published.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace velnor {

// One of the shell's own windows (the setup wizard, the permissions window) as the desktop sees it:
// a title, a content size, whether it is on screen. Its owner shows, raises and closes it; the drawn
// window follows, and a close by its close button comes back through close(). A window that nothing
// draws in this build takes the same requests but is never on screen. Main executor only.
class ShellWindow {
public:
    struct Size {
        double width = 0;
        double height = 0;
        bool operator==(const Size&) const = default;
    };

    ShellWindow(std::string title, Size contentSize, bool closable = true, bool drawn = true);
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    const std::string& title() const { return title_; }
    Size contentSize() const { return contentSize_; }
    bool isClosable() const { return closable_; }

    bool isDrawn() const { return drawn_; }
    // Shown and drawn.
    bool isVisible() const { return shown_ && drawn_; }
    // How many times it was brought to the front; the drawing layer raises it on each.
    std::uint64_t frontRequests() const { return frontRequests_; }

    // Puts it on screen and in front of the other windows.
    void show();
    void orderFront();
    // Takes it off screen; the will-close hook runs first, once per close of a visible window. The hook
    // must not destroy the window.
    void close();
    void setOnWillClose(std::function<void()> onWillClose) { onWillClose_ = std::move(onWillClose); }

    // Called after every change of visibility or order.
    [[nodiscard]] Subscription observe(std::function<void()> onChange);

private:
    void changed();

    std::string title_;
    Size contentSize_;
    bool closable_;
    bool drawn_;
    bool shown_ = false;
    std::uint64_t frontRequests_ = 0;
    std::function<void()> onWillClose_;
    Published<std::uint64_t> revision_{0};
};

} // namespace velnor
