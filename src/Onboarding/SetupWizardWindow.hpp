#pragma once

#include "Platform/ShellWindow.hpp"

#include <functional>
#include <memory>

namespace velnor {

class PairingFlow;

// The setup wizard's window: "Настройка Velnor", 480 by 380 points, closable, over one pairing flow.
// Closing it stops the flow's wait for an approval; finishing the wizard runs `onComplete`. The
// drawing layer renders the flow's steps into it; where nothing draws it (`drawn` false), the wizard
// runs without being on screen. Main queue only.
class SetupWizardWindow {
public:
    static constexpr const char* title = "Настройка Velnor";
    static constexpr ShellWindow::Size contentSize{480, 380};

    SetupWizardWindow(std::shared_ptr<PairingFlow> flow, std::function<void()> onComplete, bool drawn = true);
    SetupWizardWindow(const SetupWizardWindow&) = delete;
    SetupWizardWindow& operator=(const SetupWizardWindow&) = delete;

    ShellWindow& window() { return window_; }
    const ShellWindow& window() const { return window_; }
    PairingFlow& flow() const { return *flow_; }
    bool isVisible() const { return window_.isVisible(); }

private:
    std::shared_ptr<PairingFlow> flow_;
    ShellWindow window_;
};

} // namespace velnor
