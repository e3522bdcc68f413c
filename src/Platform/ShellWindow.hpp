#pragma once

#include "Platform/ViewNode.hpp"
#include "Support/Published.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// One of the shell's own windows (the setup wizard, the permissions window, the settings) as the
// desktop sees it: a title, a content size, its buttons, whether it is on screen, and the content it
// shows. Its owner shows, raises and closes it; the drawn window follows, and a close by its close
// button comes back through close(). A window that nothing draws takes the same requests but is never
// on screen. The application's windows are listed in the order they were made, as the desktop lists
// them. Main executor only.
class ShellWindow {
public:
    struct Size {
        double width = 0;
        double height = 0;
        bool operator==(const Size&) const = default;
    };

    ShellWindow(std::string title, Size contentSize, bool closable = true, bool drawn = true,
                bool minimisable = false);
    ~ShellWindow();
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    const std::string& title() const { return title_; }
    Size contentSize() const { return contentSize_; }
    bool isClosable() const { return closable_; }
    bool isMinimisable() const { return minimisable_; }

    bool isDrawn() const { return drawn_; }
    // Shown and drawn.
    bool isVisible() const { return shown_ && drawn_; }
    // How many times it was brought to the front; the drawing layer raises and activates it on each.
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

    // What the window shows: built anew by the drawing layer after each contentChanged().
    void setContent(std::function<ViewNode()> content);
    ViewNode content() const { return content_ ? content_() : ViewNode{}; }
    void contentChanged() { contentRevision_.set(contentRevision_.get() + 1); }
    [[nodiscard]] Subscription observeContent(std::function<void()> onChange);

    // The application's windows, oldest first, and the first of them with `title`.
    static std::vector<ShellWindow*> all();
    static ShellWindow* firstTitled(std::string_view title);
    // Told of every window made and destroyed from now on, and (`made`) of the existing ones at once;
    // the drawing layer follows the windows through it.
    [[nodiscard]] static Subscription observeWindows(std::function<void(ShellWindow&)> made,
                                                     std::function<void(ShellWindow&)> destroyed);
    // Told before any window closes.
    [[nodiscard]] static Subscription observeAnyWillClose(std::function<void(ShellWindow&)> onWillClose);

private:
    void changed();

    std::string title_;
    Size contentSize_;
    bool closable_;
    bool drawn_;
    bool minimisable_;
    bool shown_ = false;
    std::uint64_t frontRequests_ = 0;
    std::function<void()> onWillClose_;
    std::function<ViewNode()> content_;
    Published<std::uint64_t> revision_{0};
    Published<std::uint64_t> contentRevision_{0};
};

} // namespace velnor
