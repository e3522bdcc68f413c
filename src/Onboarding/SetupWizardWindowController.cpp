/*
 * Joins the wizard's view to a window: the window takes its content from the view's body, and each
 * new revision of the view marks that content as changed. Closing informs the flow and then takes
 * the view off screen.
 */
#include "Onboarding/SetupWizardWindowController.hpp"

#include "Onboarding/PairingFlow.hpp"

namespace velnor {

SetupWizardWindowController::SetupWizardWindowController(std::shared_ptr<PairingFlow> flow,
                                                         SetupWizardView::Dependencies dependencies,
                                                         std::function<void()> onComplete, bool drawn)
    : view_(flow, std::move(dependencies), std::move(onComplete))
    , window_(std::string(title), contentSize, true, drawn) {
    window_.setContent([this] { return view_.body(); });
    redraws_ = view_.revision().observe([this](std::uint64_t) { window_.contentChanged(); });
    // The flow's own tasks may outlive the window; the hook must not keep it.
    window_.setOnWillClose([this, weak = std::weak_ptr<PairingFlow>(flow)] {
        if (auto held = weak.lock())
            held->windowClosed();
        view_.disappear();
    });
}

SetupWizardWindowController::~SetupWizardWindowController() {
    // Ends the redraw callback, which captures this, before the members are destroyed.
    redraws_.reset();
}

void SetupWizardWindowController::show() {
    window_.show();
    // Repeating this while open changes nothing in the view; after a close it starts the view
    // again.
    view_.appear();
}

} // namespace velnor
