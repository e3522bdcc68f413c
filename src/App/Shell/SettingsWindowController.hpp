#pragma once

#include "Platform/ShellWindow.hpp"
#include "Support/Published.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class SettingsView;

// The settings window: its content is built on the first opening, with the tab asked for then, and
// kept with the window for the life of the application, closed or not. Every opening shows the window
// in front; one that finds it off screen lets the content refresh what it shows. Main queue only.
class SettingsWindowController {
public:
    static constexpr std::string_view title = "Настройки Velnor";

    // Builds the content with its first tab.
    using MakeView = std::function<std::unique_ptr<SettingsView>(const std::string& tab)>;

    // `activate` brings the application to the front; none does nothing. `drawn`: whether this build
    // puts the window on screen.
    SettingsWindowController(MakeView makeView, std::function<void()> activate, bool drawn = true);
    ~SettingsWindowController();
    SettingsWindowController(const SettingsWindowController&) = delete;
    SettingsWindowController& operator=(const SettingsWindowController&) = delete;

    void openToTab(const std::string& tab);

    // None until first opened.
    ShellWindow* window() const { return window_.get(); }
    SettingsView* view() const { return view_.get(); }

private:
    MakeView makeView_;
    std::function<void()> activate_;
    bool drawn_;
    std::unique_ptr<SettingsView> view_;
    std::unique_ptr<ShellWindow> window_;
    // Shown and not closed since: a further opening only brings it forward.
    bool onScreen_ = false;
    std::vector<Subscription> subscriptions_;
};

} // namespace velnor
