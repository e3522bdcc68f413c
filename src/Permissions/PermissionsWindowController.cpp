#include "Permissions/PermissionsWindowController.hpp"

#include "Permissions/PermissionsModel.hpp"

#include <chrono>

namespace velnor {

PermissionsWindowController::PermissionsWindowController(PermissionsModel& model,
                                                         std::function<void()> activate)
    : model_(model)
    , activate_(std::move(activate)) {}

void PermissionsWindowController::show() {
    if (!window_) {
        window_ = std::make_unique<ShellWindow>(title, ShellWindow::Size{520, 560});
        // Nobody looks at the readings of a closed window.
        window_->setOnWillClose([&model = model_] { model.stopLiveUpdates(); });
    }
    model_.startLiveUpdates(std::chrono::seconds(1));
    model_.refresh();
    window_->show();
    if (activate_)
        activate_();
}

} // namespace velnor
