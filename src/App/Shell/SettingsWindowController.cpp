/*
 * Builds the settings window lazily and brings it forward on each opening. The content view, the
 * window and the link between them are made together in the first call and then reused; a change
 * of the view's revision makes the window ask for the body again.
 */
#include "App/Shell/SettingsWindowController.hpp"

#include "Views/SettingsView.hpp"

namespace velnor {

SettingsWindowController::SettingsWindowController(MakeView makeView, std::function<void()> activate,
                                                   bool drawn)
    : makeView_(std::move(makeView))
    , activate_(std::move(activate))
    , drawn_(drawn) {}

SettingsWindowController::~SettingsWindowController() {
    // The window goes first: its drawing may still ask for the content.
    subscriptions_.clear();
    window_.reset();
}

void SettingsWindowController::openToTab(const std::string& tab) {
    if (!window_) {
        view_ = makeView_(tab);
        window_ = std::make_unique<ShellWindow>(std::string(title),
                                                ShellWindow::Size{SettingsView::width, SettingsView::height},
                                                true, drawn_, true);
        window_->setOnWillClose([this] {
            onScreen_ = false;
            view_->disappear();
        });
        window_->setContent([this] { return view_->body(); });
        subscriptions_.push_back(
            view_->revision().observe([this](std::uint64_t) { window_->contentChanged(); }));
    }
    // The flag is read before it is set, so appear() runs only when the window was off screen:
    // open, open, close, open gives appear, nothing, disappear, appear.
    const bool appearing = !onScreen_;
    onScreen_ = true;
    window_->show();
    if (activate_)
        activate_();
    if (appearing)
        view_->appear();
}

} // namespace velnor
