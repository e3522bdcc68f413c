#pragma once

#include "Onboarding/SetupWizardView.hpp"
#include "Platform/ShellWindow.hpp"

#include <functional>
#include <memory>

namespace velnor {

class PairingFlow;

// The setup wizard's window: "Настройка Velnor", 480 by 380 points, closable only, showing the wizard's
// view over one pairing flow. Closing it stops the flow's wait for an approval (and any wait a pairing
// still under way would start); finishing the wizard runs `onComplete`. Where nothing draws it
// (`drawn` false) the wizard runs without being on screen. Main queue only.
class SetupWizardWindowController {
public:
    static constexpr std::string_view title = SetupWizardView::windowTitle;
    static constexpr ShellWindow::Size contentSize = SetupWizardView::contentSize;

    SetupWizardWindowController(std::shared_ptr<PairingFlow> flow, SetupWizardView::Dependencies dependencies,
                                std::function<void()> onComplete, bool drawn = true);
    ~SetupWizardWindowController();
    SetupWizardWindowController(const SetupWizardWindowController&) = delete;
    SetupWizardWindowController& operator=(const SetupWizardWindowController&) = delete;

    // Shows the window and brings it to the front; the view comes on screen.
    void show();
    ShellWindow& window() { return window_; }
    const ShellWindow& window() const { return window_; }
    SetupWizardView& view() { return view_; }
    PairingFlow& flow() const { return view_.flow(); }
    bool isVisible() const { return window_.isVisible(); }

private:
    SetupWizardView view_;
    ShellWindow window_;
    Subscription redraws_;
};

} // namespace velnor
