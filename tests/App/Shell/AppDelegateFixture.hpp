#pragma once

// The application's graph with its delegate on the simulated Mac in mock time: the scheduler is the
// main queue and the clock, the bundle names the loopback test server, and the synthetic speech model
// is in the bundle's resources with the model probe program beside the executable.

#include "App/AppEnvironment.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "App/Shell/ScriptedAlertPresenter.hpp"
#include "Platform/Sim/ScriptedDialogs.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/ServerFixture.hpp"
#include "Support/Fixtures/SimulatedPlatform.hpp"
#include "Transcription/SpeechTestSupport.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class DelegateApp : public ::testing::Test {
protected:
    DelegateApp() { server.start(); }

    // Requests still on their way to the loopback server are let end first: their answers go to the
    // graph's queues.
    ~DelegateApp() override {
        if (environment) {
            environment->pollWorker().stop();
            clock().runUntil([] { return false; }, std::chrono::milliseconds(300));
        }
        environment.reset();
    }

    // Builds the graph; the bundle carries version keys unless told otherwise, and `extraInfo`. Banners
    // land in the simulated desktop centre, where the test answers them.
    void build(bool versionKeys = true, BundleInfo::Dictionary extraInfo = {}) {
        BundleInfo::Dictionary info = std::move(extraInfo);
        info["CFBundleIdentifier"] = std::string(SimulatedPlatform::bundleIdentifier);
        info["VelnorServerURL"] = server.baseURL().toString();
        if (versionKeys) {
            info["CFBundleShortVersionString"] = std::string("2.4.1");
            info["CFBundleVersion"] = std::string("318");
        }
        simulated.bundle = BundleInfo(simulated.home.path() / "Velnor.app", info);
        std::filesystem::create_directories(simulated.bundle.resourcesPath());
        speechtest::installInBundle(simulated.bundle);
        environment = std::make_unique<AppEnvironment>(simulated.platform(), clock(),
                                                       AppEnvironment::Options{.testHost = true,
                                                                               .runComponent = "run-test",
                                                                               .desktopNotifications = true});
    }

    // The delegate with its components; each launch step is recorded by name, and those in `skipped`
    // are left out. A roll-back ends the launch at crash reporting.
    AppDelegate& makeDelegate(std::vector<std::string> skipped = {}) {
        return environment->makeDelegate(AppDelegateOptions{
            .alerts = alerts,
            .launchStep =
                [this, skipped = std::move(skipped)](std::string_view step) {
                    steps.emplace_back(step);
                    if (step == "setupCrashReporting")
                        return rollBack;
                    return std::find(skipped.begin(), skipped.end(), step) != skipped.end();
                },
            .refreshPermissions = [this] { ++permissionRefreshes; },
            .pasteboard = nullptr,
            .dialogs = dialogs,
            .exitEventLoop = [this] { ++eventLoopExits; },
            .drawsSetupWizard = drawsSetupWizard,
        });
    }

    // The delegate of a user who paired with the test server and finished the set-up ("Анна", the
    // device token stored), not launched yet.
    AppDelegate& makePairedDelegate(std::vector<std::string> skipped = {}) {
        AppDelegate& delegate = makeDelegate(std::move(skipped));
        SettingsManager& settings = delegate.settings();
        auto stored = spawn(clock(), settings.storeDeviceToken("device-token"));
        EXPECT_TRUE(settle([&] { return stored.isDone(); }, std::chrono::seconds(5)));
        settings.userName().set("Анна");
        settings.setupCompleted().set(true);
        return delegate;
    }

    ManualScheduler& clock() { return simulated.clock; }

    // Moves mock time on in small steps, giving work on real threads (the server, the recogniser, the
    // folder checks) time to answer, until `done` holds or `mockLimit` has passed. Real threads run
    // slower than mock time on a loaded or sanitised build, so at the limit what they still have in hand
    // may finish, with no timer fired.
    template <class Pred> bool settle(Pred done, Duration mockLimit) {
        using namespace std::chrono_literals;
        advanceInSteps(done, mockLimit);
        return done() || clock().runUntil(done, 10s);
    }
    void pass(Duration duration) {
        advanceInSteps([] { return false; }, duration);
    }
    // Long stretches of mock time in whole seconds, for waits with no work on real threads.
    void skip(Duration duration) {
        using namespace std::chrono_literals;
        for (Duration gone{}; gone < duration; gone += 1s)
            clock().advance(1s);
    }
    template <class Pred> void advanceInSteps(Pred done, Duration mockLimit) {
        using namespace std::chrono_literals;
        for (Duration gone{}; !done() && gone < mockLimit; gone += 20ms) {
            clock().advance(20ms);
            clock().runUntil(done, 2ms);
        }
    }

    std::vector<VelLog::Event> events(std::string_view event) {
        EXPECT_TRUE(environment->log().flush(std::chrono::seconds(30)));
        auto all = readLogEvents(*environment->log().file());
        std::erase_if(all, [&](const VelLog::Event& e) { return e.event != event; });
        return all;
    }

    testserver::TestServer server;
    SimulatedPlatform simulated;
    Executor::RunningScope onMain{&simulated.clock};
    std::unique_ptr<AppEnvironment> environment;
    std::vector<std::string> steps;
    std::shared_ptr<ScriptedAlertPresenter> alerts = std::make_shared<ScriptedAlertPresenter>();
    // The panels; none scripted: each is cancelled.
    std::shared_ptr<sim::ScriptedDialogs> dialogs = std::make_shared<sim::ScriptedDialogs>();
    bool rollBack = false;
    // As the application sets it: false, nothing draws the wizard there.
    bool drawsSetupWizard = true;
    int permissionRefreshes = 0;
    int eventLoopExits = 0;
};

} // namespace velnor
