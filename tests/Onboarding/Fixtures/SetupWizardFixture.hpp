#pragma once

// The setup wizard's window over the real settings store, server client, poll worker and pairing flow,
// on mock time, with a scripted permissions model for each window it opens. The view tests drive it
// against the loopback test server; the render tests draw it.

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Onboarding/PairingSettings.hpp"
#include "Onboarding/SetupWizardWindowController.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Services/Delivery/PollWorkerRig.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Fixtures/PermissionsRig.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/ManualScheduler.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor::testing {

class SetupWizardFixture : public ::testing::Test {
protected:
    using Step = PairingFlow::Step;

    // The settings store names `serverAddress` as its server; the client starts at an address that is
    // refused before anything is sent.
    explicit SetupWizardFixture(std::string serverAddress)
        : settings(UserDefaults("setup-wizard-tests", std::make_shared<InMemoryDefaultsStore>()),
                   std::move(serverAddress), store, false, client, scheduler, tokenQueue, scheduler) {}
    ~SetupWizardFixture() override {
        wizard.reset();
        scheduler.runUntilIdle();
    }

    // Opens the wizard over `pairing` as the shell does: at `startAt`, or from the start of a set-up
    // that is then not complete; each window reads `answer` as its permissions.
    void openWizard(PairingSettings& pairing, std::optional<Step> startAt, bool nameOnly,
                    std::function<void()> onComplete) {
        wizard.reset();
        PairingFlow::Environment environment{scheduler, background, pollWorker, diagnostics, workspace};
        auto flow = PairingFlow::create(client, pairing, environment, [] { return std::string("Test-Mac"); });
        flow->setNameOnly(nameOnly);
        if (startAt)
            flow->step().set(*startAt);
        else
            settings.setupCompleted().set(false);
        SetupWizardView::Dependencies dependencies{
            .mainQueue = scheduler,
            .settings = settings,
            .makePermissions =
                [this] {
                    auto& made = *rigs.emplace_back(std::make_unique<PermissionsRig>(scheduler, false));
                    made.answer = answer;
                    return std::move(made.model);
                },
            .activate = [this] { ++activations; },
        };
        wizard = std::make_unique<SetupWizardWindowController>(std::move(flow), std::move(dependencies),
                                                               std::move(onComplete));
        wizard->show();
    }

    // The permissions model of the newest window.
    PermissionsRig& rig() { return *rigs.back(); }

    ManualScheduler scheduler;
    Executor::RunningScope onMain{&scheduler};
    Executor& background = scheduler.makeExecutor("background");
    Executor& tokenQueue = scheduler.makeExecutor("com.velnor.token-io");
    Executor& clientQueue = scheduler.makeExecutor("com.velnor.app.ServerClient");
    CurlHttpTransport transport;
    ServerClient client{AppConstants::unusableServerURL(),
                        std::nullopt,
                        transport,
                        scheduler,
                        clientQueue,
                        ServerClient::Options{.appVersion = std::string("3.1.4 (159)")}};
    std::shared_ptr<tokentest::ScriptedTokenStore> store = std::make_shared<tokentest::ScriptedTokenStore>();
    SettingsManager settings;
    polltest::PollWorkerRig pollRig{scheduler, client};
    PollWorker& pollWorker = pollRig.makeWorker();
    ClientDiagnostics diagnostics;
    sim::RecordingWorkspace workspace;
    PermissionsSnapshot answer = PermissionsRig::allGranted();
    std::vector<std::unique_ptr<PermissionsRig>> rigs;
    std::unique_ptr<SetupWizardWindowController> wizard;
    int activations = 0;
};

} // namespace velnor::testing
