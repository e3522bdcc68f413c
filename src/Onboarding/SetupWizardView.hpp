#pragma once

#include "Onboarding/PairingFlow.hpp"
#include "Platform/ShellWindow.hpp"
#include "Platform/ViewNode.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;
class PermissionsModel;
class SettingsManager;

// The setup wizard's content: a header, a divider and the view of the flow's current step, each a
// column of texts and buttons that call the flow. It owns the flow and, from its first appearance,
// the window's own permissions model, shown as the permissions step. It also runs what the steps do
// when they come on screen: the permissions step copies the dictation switch, brings the wizard back
// to the front after a system prompt and keeps the readings live; the done step reads them again.
// Main queue only.
class SetupWizardView {
public:
    static constexpr std::string_view windowTitle = "Настройка Velnor";
    static constexpr ShellWindow::Size contentSize{480, 380};

    // Ids of the nodes a user works with.
    struct Ids {
        static constexpr std::string_view nameField = "wizard.name";
        static constexpr std::string_view nameContinue = "wizard.name.continue";
        static constexpr std::string_view openBot = "wizard.bot.continue";
        static constexpr std::string_view codeField = "wizard.code";
        static constexpr std::string_view connect = "wizard.code.connect";
        static constexpr std::string_view cancel = "wizard.waiting.cancel";
        static constexpr std::string_view backToPermissions = "wizard.done.back";
        static constexpr std::string_view start = "wizard.done.start";
        static constexpr std::string_view retry = "wizard.failed.retry";
        static constexpr std::string_view step = "wizard.step";
    };

    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        // Builds the window's own permissions model (not the permissions window's), the first time the
        // view comes on screen.
        std::function<std::unique_ptr<PermissionsModel>()> makePermissions;
        // Activates the application ignoring other applications.
        std::function<void()> activate;
    };

    SetupWizardView(std::shared_ptr<PairingFlow> flow, Dependencies dependencies,
                    std::function<void()> onComplete);
    ~SetupWizardView();
    SetupWizardView(const SetupWizardView&) = delete;
    SetupWizardView& operator=(const SetupWizardView&) = delete;

    PairingFlow& flow() const { return *flow_; }
    std::shared_ptr<PairingFlow> sharedFlow() const { return flow_; }
    // None before the first appearance.
    PermissionsModel* permissionsModel() const { return permissions_.get(); }

    // The view comes on screen: the flow completes through onComplete, and the server's public
    // configuration is fetched again.
    void appear();
    // It leaves the screen: the step it shows leaves with it.
    void disappear();

    // What it shows now, and a count that moves whenever that may have changed.
    ViewNode body();
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

    // Activates the application and raises the first window titled as the wizard, if there is one.
    void bringWizardToFront();

private:
    using Weak = LifetimeToken<SetupWizardView>::Weak;

    ViewNode stepView();
    ViewNode enterNameStep();
    ViewNode openBotStep();
    ViewNode enterCodeStep();
    ViewNode pairingStep();
    ViewNode waitingApprovalStep();
    ViewNode permissionsStep();
    ViewNode doneStep();
    ViewNode failedStep(const std::string& message);

    // Runs what a step does when it comes on screen and when it leaves.
    void stepChanged(PairingFlow::Step::Kind kind);
    void watchPermissions();
    void changed() { revision_.set(revision_.get() + 1); }

    std::shared_ptr<PairingFlow> flow_;
    Dependencies deps_;
    std::function<void()> onComplete_;
    std::unique_ptr<PermissionsModel> permissions_;
    bool onScreen_ = false;
    std::optional<PairingFlow::Step::Kind> shownStep_;
    TaskHandle<void> configFetch_;
    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
    LifetimeToken<SetupWizardView> self_{this};
};

} // namespace velnor
