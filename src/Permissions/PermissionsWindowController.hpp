#pragma once

#include "Permissions/PermissionKind.hpp"
#include "Platform/ShellWindow.hpp"
#include "Platform/ViewNode.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// Posted without payload on the default notification centre: asks the shell to open the permissions
// window.
inline constexpr std::string_view velnorOpenPermissionsWindow = "velnorOpenPermissionsWindow";

class Executor;
class PermissionsModel;

// The permissions window over the application's one model: built on first show and kept, live
// updates every second while it is on screen, brought forward after the user answered a system
// prompt, and the reset confirmation asked as an alert. Main queue only; what it hands out holds it
// weakly.
class PermissionsWindowController {
public:
    static constexpr std::string_view title = "Разрешения Velnor";
    static constexpr ShellWindow::Size size{480, 520};

    // Asks the user; the answer is the index of the button chosen.
    using Confirm = std::function<Task<std::size_t>(std::string title, std::string message,
                                                    std::vector<std::string> buttons)>;

    // The model outlives this. `activate` brings the application to the front; none does nothing.
    // Without `confirm` a reset is never confirmed.
    PermissionsWindowController(PermissionsModel& model, Executor& mainQueue,
                                std::function<void()> activate = {}, Confirm confirm = {});
    ~PermissionsWindowController();
    PermissionsWindowController(const PermissionsWindowController&) = delete;
    PermissionsWindowController& operator=(const PermissionsWindowController&) = delete;

    // Builds the window once; a window that was not on screen loses its old notice; starts live
    // updates, re-reads and brings it and the application to the front.
    void show();
    void close();
    bool isVisible() const { return window_ && window_->isVisible(); }
    // None until first shown.
    ShellWindow* window() const { return window_.get(); }

    // What the window shows now, and a count that moves whenever that may have changed.
    ViewNode content();
    PublishedView<std::uint64_t> contentRevision() { return PublishedView<std::uint64_t>(revision_); }

private:
    using Weak = LifetimeToken<PermissionsWindowController>::Weak;

    void build();
    void confirmReset(PermissionKind kind);
    static Task<void> askConfirmation(Weak weak, PermissionKind kind);
    void changed() { revision_.set(revision_.get() + 1); }

    PermissionsModel& model_;
    Executor& mainQueue_;
    std::function<void()> activate_;
    Confirm confirm_;
    std::unique_ptr<ShellWindow> window_;
    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
    bool confirming_ = false;
    LifetimeToken<PermissionsWindowController> self_{this};
};

} // namespace velnor
