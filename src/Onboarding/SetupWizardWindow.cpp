#include "Onboarding/SetupWizardWindow.hpp"

#include "Onboarding/PairingFlow.hpp"

namespace velnor {

SetupWizardWindow::SetupWizardWindow(std::shared_ptr<PairingFlow> flow, std::function<void()> onComplete,
                                     bool drawn)
    : flow_(std::move(flow))
    , window_(title, contentSize, true, drawn) {
    flow_->setOnComplete(std::move(onComplete));
    // The flow's own tasks may outlive the window; the hook must not keep it.
    window_.setOnWillClose([weak = std::weak_ptr<PairingFlow>(flow_)] {
        if (auto flow = weak.lock())
            flow->cancelPolling();
    });
}

} // namespace velnor
