/*
 * Checks the launch-at-login model against a simulated login item service. Control enters in two
 * ways: applyDefaultIfNeeded tries to register once per user and remembers that in the settings,
 * and setEnabled carries out the user's own choice. Either way the displayed status comes from the
 * service and not from what was requested. They differ on failure: the default attempt only logs
 * it, while the switch also shows an error text. The fixture keeps the service so that a test can
 * prepare failures and inspect the calls made.
 */
#include "Platform/Sim/SimulatedLoginItemService.hpp"
#include "Services/Settings/LaunchAtLogin.hpp"
#include "Support/Fixtures/CaptureLogs.hpp"
#include "Support/Fixtures/SettingsRig.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

using Status = LoginItemStatus;
using Failure = sim::SimulatedLoginItemService::Failure;

// Code 2 is a real refusal, unlike codes 1 and 3 of the same domain, which the switch treats as
// "nothing to change".
const Failure kDenied{"SMAppServiceErrorDomain", 2, "Операция запрещена."};

class LaunchAtLoginTest : public ::testing::Test {
protected:
    // Replaces both the service and the model, so a reference from an earlier call is no longer
    // valid. The model shares ownership of the service, and the fixture's pointer lets the test
    // steer that same object.
    LaunchAtLogin& make(Status initial) {
        service = std::make_shared<sim::SimulatedLoginItemService>(initial);
        model.emplace(service);
        return *model;
    }

    // The order of these members matters: the running scope and the settings rig both refer to the
    // scheduler, so it must be built before them and destroyed after them.
    ManualScheduler scheduler;
    Executor::RunningScope onMain{&scheduler};
    CaptureLogs logs;
    testing::SettingsRig rig{scheduler};
    std::shared_ptr<sim::SimulatedLoginItemService> service;
    std::optional<LaunchAtLogin> model;
};

TEST_F(LaunchAtLoginTest, TheDefaultIsTriedOncePerUserWhateverComesOfIt) {
    struct Case {
        const char* name;
        bool appliedBefore;
        bool allowed;
        Status initial;
        bool asksApproval;
        std::optional<Failure> failure;
        std::vector<std::string> calls;
        bool appliedAfter;
        Status shown;
        const char* event; // the structured-log record, if any
    };
    // The applied flag ends up true in every allowed case, including a failed registration and an
    // item that was already on. Only "not allowed" leaves it false, so that a later launch can
    // still try. An item that is enabled or awaiting approval isn't registered again.
    const std::vector<Case> cases = {
        {"first launch registers",
         false,
         true,
         Status::off,
         false,
         {},
         {"register"},
         true,
         Status::enabled,
         "loginItemDefault"},
        {"first launch asks approval",
         false,
         true,
         Status::off,
         true,
         {},
         {"register"},
         true,
         Status::requiresApproval,
         "loginItemDefault"},
        {"unavailable is tried too",
         false,
         true,
         Status::unavailable,
         false,
         {},
         {"register"},
         true,
         Status::enabled,
         "loginItemDefault"},
        {"a failure is logged only",
         false,
         true,
         Status::off,
         false,
         kDenied,
         {"register"},
         true,
         Status::off,
         "loginItemDefaultFailed"},
        {"already enabled", false, true, Status::enabled, false, {}, {}, true, Status::enabled, nullptr},
        {"already waiting",
         false,
         true,
         Status::requiresApproval,
         false,
         {},
         {},
         true,
         Status::requiresApproval,
         nullptr},
        {"applied before: the user's off stays",
         true,
         true,
         Status::off,
         false,
         {},
         {},
         true,
         Status::off,
         nullptr},
        {"not allowed: left for a later launch",
         false,
         false,
         Status::off,
         false,
         {},
         {},
         false,
         Status::off,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps the applied flag of one case from suppressing the attempt
        // in the next.
        testing::SettingsRig launch(scheduler);
        launch.settings.setLaunchAtLoginDefaultApplied(c.appliedBefore);
        auto& login = make(c.initial);
        service->setRegisterAsksApproval(c.asksApproval);
        if (c.failure)
            service->failNext(*c.failure);
        // The log capture is shared by all cases, so the number of events so far marks where this
        // case begins; the earlier ones are cut off below.
        const auto before = logs.events().size();

        login.applyDefaultIfNeeded(launch.settings, c.allowed);

        EXPECT_EQ(service->calls(), c.calls);
        EXPECT_EQ(launch.settings.launchAtLoginDefaultApplied(), c.appliedAfter);
        EXPECT_EQ(login.status().get(), c.shown);
        // Holds for the failed case too: the user didn't ask for this registration, so no error is
        // shown for it.
        EXPECT_EQ(login.errorText().get(), std::nullopt);
        auto events = logs.events();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        if (!c.event) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // Must stop the test on a mismatch, because the checks below read the first element.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, c.event);
        if (c.failure)
            EXPECT_EQ(events[0].level, VelLog::Level::warn);
        else
            EXPECT_EQ(events[0].context->at("status"), toString(c.shown));
    }
    // The three come from the plain first launch, the one that asks for approval and the one that
    // starts as unavailable; waiting for approval still counts as registered.
    EXPECT_EQ(logs.lines("login item: registered by default"), 3u);
    EXPECT_EQ(logs.lines("login item: default registration failed: Операция запрещена."), 1u);
    EXPECT_EQ(logs.lines("login item: already enabled — default not needed"), 1u);
    EXPECT_EQ(logs.lines("login item: already requiresApproval — default not needed"), 1u);
}

TEST_F(LaunchAtLoginTest, AFailedDefaultIsNotTriedAgainAtTheNextLaunch) {
    auto& login = make(Status::off);
    service->failNext(kDenied);
    login.applyDefaultIfNeeded(rig.settings, true);
    // The next launch reads the same suite.
    testing::SettingsRig nextLaunch(scheduler, rig.defaultsStore);
    // The prepared failure is used up by now, so a second attempt would succeed and show up both
    // as another call and as an enabled status. The flag saved in the shared store is what
    // prevents it.
    login.applyDefaultIfNeeded(nextLaunch.settings, true);
    EXPECT_EQ(service->calls(), std::vector<std::string>{"register"});
    EXPECT_EQ(login.status().get(), Status::off);
}

TEST_F(LaunchAtLoginTest, TheSwitchShowsOnlyRealFailuresAndAlwaysReadsTheStatusBack) {
    struct Case {
        const char* name;
        Status initial;
        bool on;
        std::optional<Failure> failure;
        Status shown;
        std::optional<std::string> error;
    };
    // Errors are filtered by domain and code together. Codes 1 and 3 of the service's own domain
    // mean the item is already in the wanted state and stay silent, but code 1 of another domain
    // is shown. After a refusal the switch goes back to the status the service reports, so
    // "refused on" shows off.
    const std::vector<Case> cases = {
        {"on", Status::off, true, {}, Status::enabled, {}},
        {"off", Status::enabled, false, {}, Status::off, {}},
        {"unavailable can still be switched on", Status::unavailable, true, {}, Status::enabled, {}},
        {"no change 1",
         Status::enabled,
         true,
         Failure{"SMAppServiceErrorDomain", 1, "Уже."},
         Status::enabled,
         {}},
        {"no change 3", Status::off, false, Failure{"SMAppServiceErrorDomain", 3, "Нет."}, Status::off, {}},
        {"refused on", Status::off, true, kDenied, Status::off,
         "Не удалось включить автозапуск: Операция запрещена."},
        {"refused off", Status::enabled, false, kDenied, Status::enabled,
         "Не удалось выключить автозапуск: Операция запрещена."},
        {"code 1 of another domain", Status::off, true, Failure{"NSCocoaErrorDomain", 1, "Сбой."},
         Status::off, "Не удалось включить автозапуск: Сбой."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& login = make(c.initial);
        if (c.failure)
            service->failNext(*c.failure);
        // The status the switch follows changes behind the model's back, as in the system's settings.
        service->setStatus(c.initial);
        // Counts from earlier cases are still in the log, so the check compares against this
        // starting number.
        const auto before = logs.count("loginItemFailed");

        login.setEnabled(c.on);

        EXPECT_EQ(login.status().get(), c.shown);
        EXPECT_EQ(login.errorText().get(), c.error);
        EXPECT_EQ(logs.count("loginItemFailed"), before + (c.error ? 1u : 0u));
    }
    const auto failed = logs.named("loginItemFailed");
    // Two refusals and the foreign code 1 make three; the second record belongs to "refused off",
    // which is why its "enable" is "false".
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[1].context->at("enable"), "false");
    EXPECT_EQ(logs.lines("login item: unregister failed: Операция запрещена."), 1u);
}

TEST_F(LaunchAtLoginTest, AnErrorLivesUntilTheNextChange) {
    auto& login = make(Status::off);
    service->failNext(kDenied);
    login.setEnabled(true);
    ASSERT_TRUE(login.errorText().get());
    // Rereading the status isn't a change by the user, so the message must survive it.
    login.refresh();
    EXPECT_TRUE(login.errorText().get());
    // The failure applied to one call only, so this attempt succeeds and clears the message.
    login.setEnabled(true);
    EXPECT_EQ(login.errorText().get(), std::nullopt);
    EXPECT_TRUE(login.isOn());
    EXPECT_FALSE(login.needsApproval());
}

TEST_F(LaunchAtLoginTest, WithoutAServiceNothingRealIsTouched) {
    // Without a service the model keeps the status itself: it starts off and follows both the
    // default and the switch.
    LaunchAtLogin inert;
    EXPECT_EQ(inert.status().get(), Status::off);
    inert.applyDefaultIfNeeded(rig.settings, true);
    EXPECT_EQ(inert.status().get(), Status::enabled);
    inert.setEnabled(false);
    EXPECT_EQ(inert.status().get(), Status::off);
}

} // namespace
} // namespace velnor
