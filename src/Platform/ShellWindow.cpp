/*
 * Keeps one process-wide list of live windows and tells subscribers about them. Constructing a
 * window adds it to the list and calls the `made` handlers; destroying it removes it and then
 * calls the `destroyed` ones. Showing, raising and closing change the window's own state and then
 * raise a revision number; observers get no value and read the getters instead. A close runs the
 * any-window hooks first, then the window's own, and only then clears the shown state.
 */
#include "Platform/ShellWindow.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace velnor {

namespace {

// The application's window list and who follows it; main executor only, as the windows are.
struct Registry {
    struct Watcher {
        std::function<void(ShellWindow&)> made;
        std::function<void(ShellWindow&)> destroyed;
    };
    std::vector<ShellWindow*> windows;
    std::map<std::uint64_t, Watcher> watchers;
    std::map<std::uint64_t, std::function<void(ShellWindow&)>> willClose;
    std::uint64_t nextID = 0;
};

Registry& registry() {
    static Registry shared;
    return shared;
}

// Handlers are called from a copy, so one that adds or drops a subscription does not disturb the
// loop. A handler dropped during a round is still called in that round.
template <typename Map> std::vector<typename Map::mapped_type> copies(const Map& map) {
    std::vector<typename Map::mapped_type> values;
    for (const auto& [id, value] : map)
        values.push_back(value);
    return values;
}

} // namespace

ShellWindow::ShellWindow(std::string title, Size contentSize, bool closable, bool drawn, bool minimisable)
    : title_(std::move(title))
    , contentSize_(contentSize)
    , closable_(closable)
    , drawn_(drawn)
    , minimisable_(minimisable) {
    registry().windows.push_back(this);
    for (const auto& watcher : copies(registry().watchers))
        watcher.made(*this);
}

ShellWindow::~ShellWindow() {
    auto& windows = registry().windows;
    windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
    for (const auto& watcher : copies(registry().watchers))
        watcher.destroyed(*this);
}

void ShellWindow::show() {
    shown_ = true;
    orderFront();
}

void ShellWindow::orderFront() {
    ++frontRequests_;
    changed();
}

void ShellWindow::close() {
    // A second close does nothing. The test is on shown_, not isVisible(), so a window that is
    // shown but not drawn still runs its hooks.
    if (!shown_)
        return;
    for (const auto& hook : copies(registry().willClose))
        hook(*this);
    if (onWillClose_)
        onWillClose_();
    shown_ = false;
    changed();
}

Subscription ShellWindow::observe(std::function<void()> onChange) {
    return revision_.observe([onChange = std::move(onChange)](std::uint64_t) { onChange(); });
}

void ShellWindow::setContent(std::function<ViewNode()> content) {
    content_ = std::move(content);
    contentChanged();
}

Subscription ShellWindow::observeContent(std::function<void()> onChange) {
    return contentRevision_.observe([onChange = std::move(onChange)](std::uint64_t) { onChange(); });
}

void ShellWindow::changed() {
    revision_.set(revision_.get() + 1);
}

std::vector<ShellWindow*> ShellWindow::all() {
    return registry().windows;
}

ShellWindow* ShellWindow::firstTitled(std::string_view title) {
    for (ShellWindow* window : registry().windows)
        if (window->title() == title)
            return window;
    return nullptr;
}

Subscription ShellWindow::observeWindows(std::function<void(ShellWindow&)> made,
                                         std::function<void(ShellWindow&)> destroyed) {
    const std::uint64_t id = ++registry().nextID;
    // `made` is copied, not moved, because it is called below for the windows that already exist.
    registry().watchers[id] = {made, std::move(destroyed)};
    for (ShellWindow* window : registry().windows)
        made(*window);
    return Subscription([id] { registry().watchers.erase(id); });
}

Subscription ShellWindow::observeAnyWillClose(std::function<void(ShellWindow&)> onWillClose) {
    // Ids come from the counter that observeWindows() also uses; it only grows, so a subscription
    // erases its own entry.
    const std::uint64_t id = ++registry().nextID;
    registry().willClose[id] = std::move(onWillClose);
    return Subscription([id] { registry().willClose.erase(id); });
}

} // namespace velnor
