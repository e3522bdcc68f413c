#include "Platform/ShellWindow.hpp"

#include <utility>

namespace velnor {

ShellWindow::ShellWindow(std::string title, Size contentSize, bool closable, bool drawn)
    : title_(std::move(title))
    , contentSize_(contentSize)
    , closable_(closable)
    , drawn_(drawn) {}

void ShellWindow::show() {
    shown_ = true;
    orderFront();
}

void ShellWindow::orderFront() {
    ++frontRequests_;
    changed();
}

void ShellWindow::close() {
    if (!shown_)
        return;
    if (onWillClose_)
        onWillClose_();
    shown_ = false;
    changed();
}

Subscription ShellWindow::observe(std::function<void()> onChange) {
    return revision_.observe([onChange = std::move(onChange)](std::uint64_t) { onChange(); });
}

void ShellWindow::changed() {
    revision_.set(revision_.get() + 1);
}

} // namespace velnor
