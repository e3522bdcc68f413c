#pragma once

#include "Platform/ShellWindow.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace velnor {

// Posted without payload on the default notification centre: asks the shell to open the permissions
// window.
inline constexpr std::string_view velnorOpenPermissionsWindow = "velnorOpenPermissionsWindow";

class PermissionsModel;

// The permissions window over the model: built on first show, re-reading every second while it is
// on screen. Main queue only.
class PermissionsWindowController {
public:
    static constexpr const char* title = "Разрешения";

    // `activate` brings the application to the front; none does nothing. The model outlives this.
    explicit PermissionsWindowController(PermissionsModel& model, std::function<void()> activate = {});
    PermissionsWindowController(const PermissionsWindowController&) = delete;
    PermissionsWindowController& operator=(const PermissionsWindowController&) = delete;

    // Builds the window if needed, starts live updates, re-reads, brings it and the application to the
    // front.
    void show();
    bool isVisible() const { return window_ && window_->isVisible(); }
    // None until first shown.
    ShellWindow* window() const { return window_.get(); }

private:
    PermissionsModel& model_;
    std::function<void()> activate_;
    std::unique_ptr<ShellWindow> window_;
};

} // namespace velnor
