// The launch's device-token step on mock time: the real settings store over a scripted token store,
// the real server client against the in-process server, the real poll worker and pairing flow.

#include "App/Shell/DeviceTokenBootstrap.hpp"
#include "App/Shell/ScriptedAlertPresenter.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Onboarding/PairingSettings.hpp"
#include "Onboarding/SetupWizardWindowController.hpp"
#include "Platform/Menu.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Services/Delivery/PollWorkerRig.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using polltest::ScriptedServer;
using Step = PairingFlow::Step;

constexpr std::int32_t interactionNotAllowed = -25308;
constexpr const char* serverAddress = "https://velnor.example.com";

// The poll worker's mock-time rig, its client pointed elsewhere until the bootstrap configures it.
class TokenBootstrap : public polltest::MockTimeWorkerTest {
protected:
    explicit TokenBootstrap(std::string address = serverAddress, bool wizardDrawn = true)
        : settings(UserDefaults("token-bootstrap-tests", std::make_shared<InMemoryDefaultsStore>()),
                   std::move(address), store, false, client, scheduler, tokenQueue, scheduler)
        , wizardDrawn(wizardDrawn) {
        client.configure(*Url::parse("https://stale.example.com"), std::string("stale-token"));
        bootstrap.observeReauthorization();
        bootstrap.observeKeychainState();
    }
    ~TokenBootstrap() override { scheduler.runUntilIdle(); }

    // The bootstrap, and what it set going, to the end without moving time.
    void launch() {
        bootstrap.startDeviceTokenBootstrap();
        scheduler.runUntilIdle();
    }
    void paired(std::string name, bool setupCompleted) {
        store->loads.push_back(KeychainLoadResult::found("token-1"));
        settings.userName().set(std::move(name));
        settings.setupCompleted().set(setupCompleted);
    }
    std::size_t loads() const { return static_cast<std::size_t>(std::ranges::count(store->calls, "load")); }
    SetupWizardWindowController* wizard() const { return bootstrap.onboardingWindowController(); }
    std::size_t appDelegateLines(std::string_view fragment) const {
        return static_cast<std::size_t>(
            std::ranges::count_if(logs.sink.entries(), [&](const LogEntry& entry) {
                return entry.category == "AppDelegate" && entry.revealed.find(fragment) != std::string::npos;
            }));
    }

    Executor::RunningScope onMainQueue{&scheduler};
    std::shared_ptr<tokentest::ScriptedTokenStore> store = std::make_shared<tokentest::ScriptedTokenStore>();
    Executor& tokenQueue = scheduler.makeExecutor("com.velnor.token-io");
    SettingsManager settings;
    SettingsManagerPairingSettings pairingSettings{settings};
    ClientDiagnostics diagnostics;
    sim::RecordingWorkspace workspace;
    ScriptedAlertPresenter alerts;
    std::shared_ptr<MenuItem> retryItem =
        MenuItem::make("Повторить доступ к Связке ключей", [](MenuItem&) {});
    std::shared_ptr<MenuItem> pairingItem = MenuItem::make("Требуется привязка", [](MenuItem&) {});
    int menuUpdates = 0;
    int autoShowsArmed = 0;
    int activations = 0;
    bool userBusy = false;
    bool wizardDrawn;
    DeviceTokenBootstrap bootstrap{{
        .mainQueue = scheduler,
        .settings = settings,
        .serverClient = client,
        .pollWorker = worker,
        .notificationCenter = rig.center,
        .notifications = rig.banners,
        .alerts = alerts,
        .pairingSettings = pairingSettings,
        .pairing = {scheduler, scheduler.makeExecutor("com.velnor.test.pairing"), worker, diagnostics,
                    workspace},
        .deviceName = [] { return std::string("Test-Mac"); },
        .keychainRetryItem = retryItem,
        .pairingRequiredItem = pairingItem,
        .updateUI = [this] { ++menuUpdates; },
        .isUserBusy = [this] { return userBusy; },
        .schedulePermissionsAutoShow = [this] { ++autoShowsArmed; },
        .activate = [this] { ++activations; },
        .wizardDrawn = wizardDrawn,
    }};
};

TEST_F(TokenBootstrap, APairedSetUpMacArmsThePermissionsCheckAndPollsWithItsToken) {
    paired("Анна", true);
    launch();
    EXPECT_EQ(client.deviceToken(), std::optional<std::string>("token-1"));
    EXPECT_EQ(client.currentServerURL(), serverAddress);
    EXPECT_EQ(autoShowsArmed, 1);
    EXPECT_EQ(wizard(), nullptr);
    EXPECT_TRUE(worker.isScheduled());
    EXPECT_EQ(server.polls(), 1u);
    EXPECT_FALSE(bootstrap.tokenBootstrapInFlight());
    EXPECT_TRUE(retryItem->isHidden());
}

// Which wizard the launch opens: the case, then the expected start and name-only mode; the poll worker
// starts in every case.
struct WizardCase {
    const char* label;
    KeychainLoadResult load;
    std::string userName;
    bool setupCompleted;
    Step::Kind step;
    bool nameOnly;
    bool setupCompletedAfter;
};

class LaunchWizard : public TokenBootstrap, public ::testing::WithParamInterface<WizardCase> {};

TEST_P(LaunchWizard, OpensAtItsStepAndPollingStartsAnyway) {
    const WizardCase& c = GetParam();
    store->loads.push_back(c.load);
    settings.userName().set(c.userName);
    settings.setupCompleted().set(c.setupCompleted);
    launch();
    ASSERT_NE(wizard(), nullptr);
    EXPECT_TRUE(wizard()->isVisible());
    EXPECT_EQ(wizard()->window().title(), "Настройка Velnor");
    EXPECT_EQ(wizard()->flow().step().get().kind, c.step);
    EXPECT_EQ(wizard()->flow().isNameOnly(), c.nameOnly);
    EXPECT_EQ(settings.setupCompleted().get(), c.setupCompletedAfter);
    EXPECT_EQ(autoShowsArmed, 0);
    EXPECT_GE(activations, 1);
    EXPECT_TRUE(worker.isScheduled());
    EXPECT_EQ(client.hasDeviceToken(), c.load.isFound());
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchWizard,
                         ::testing::Values(WizardCase{"notPaired", KeychainLoadResult::notFound(), "Анна",
                                                      true, Step::Kind::enterName, false, false},
                                           WizardCase{"nameOfSpaces", KeychainLoadResult::found("t"), " \t ",
                                                      true, Step::Kind::enterName, true, false},
                                           // A line break is not trimmed: the name counts as set and setup
                                           // resumes at the permissions.
                                           WizardCase{"nameOfLineBreak", KeychainLoadResult::found("t"), "\n",
                                                      false, Step::Kind::permissions, false, false},
                                           WizardCase{"setupUnfinished", KeychainLoadResult::found("t"),
                                                      "Анна", false, Step::Kind::permissions, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(TokenBootstrap, AnUnreadableStoreHoldsEverythingBackUntilARetrySucceeds) {
    store->loads.push_back(KeychainLoadResult::unavailable(interactionNotAllowed));
    settings.userName().set("Анна");
    settings.setupCompleted().set(true);
    launch();
    EXPECT_EQ(settings.deviceTokenState().get(), DeviceTokenState::unavailable(interactionNotAllowed));
    EXPECT_EQ(wizard(), nullptr);
    EXPECT_EQ(autoShowsArmed, 0);
    EXPECT_FALSE(worker.isScheduled());
    scheduler.advance(PollWorker::interval * 2);
    EXPECT_EQ(server.polls(), 0u);
    EXPECT_FALSE(retryItem->isHidden());
    // Configured all the same, without a token.
    EXPECT_EQ(client.currentServerURL(), serverAddress);
    EXPECT_FALSE(client.hasDeviceToken());
    const auto events = logs.events("keychainUnavailable");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("status"), "-25308");
    EXPECT_EQ(appDelegateLines(
                  "device token: Keychain unavailable (OSStatus -25308) — wizard and polling held back"),
              1u);

    store->loads.push_back(KeychainLoadResult::found("token-1"));
    const int updatesBefore = menuUpdates;
    retryItem->setAction([this](MenuItem&) { bootstrap.retryKeychainAccess(); });
    retryItem->perform();
    scheduler.runUntilIdle();
    EXPECT_TRUE(retryItem->isHidden());
    EXPECT_GT(menuUpdates, updatesBefore);
    EXPECT_EQ(client.deviceToken(), std::optional<std::string>("token-1"));
    EXPECT_EQ(autoShowsArmed, 1);
    EXPECT_TRUE(worker.isScheduled());
    EXPECT_EQ(server.polls(), 1u);
}

TEST_F(TokenBootstrap, TwoQuickRetriesReadTheTokenOnce) {
    store->loads.push_back(KeychainLoadResult::unavailable(interactionNotAllowed));
    launch();
    ASSERT_EQ(loads(), 1u);
    store->loads.push_back(KeychainLoadResult::found("token-1"));
    bootstrap.retryKeychainAccess();
    bootstrap.retryKeychainAccess();
    scheduler.runUntilIdle();
    EXPECT_EQ(loads(), 2u);
    EXPECT_EQ(server.polls(), 1u);
    EXPECT_FALSE(bootstrap.tokenBootstrapInFlight());
    // A later press runs again.
    bootstrap.retryKeychainAccess();
    scheduler.runUntilIdle();
    EXPECT_EQ(loads(), 3u);
}

class BadAddress : public TokenBootstrap {
protected:
    BadAddress()
        : TokenBootstrap("https://[broken") {}
};

TEST_F(BadAddress, IsLoggedAndReplacedByTheUnusableAddressAndLaunchGoesOn) {
    paired("Анна", true);
    launch();
    EXPECT_EQ(appDelegateLines("Invalid server URL: https://[broken — requests will be refused"), 1u);
    EXPECT_EQ(client.currentServerURL(), AppConstants::unusableServerURLText);
    EXPECT_EQ(client.deviceToken(), std::optional<std::string>("token-1"));
    EXPECT_EQ(autoShowsArmed, 1);
    EXPECT_TRUE(worker.isScheduled());
}

TEST_F(TokenBootstrap, ADeviceRevokedWhileRunningIsForgottenAndTheWizardOpensOnce) {
    paired("Анна", true);
    server.answerAlways("GET", ScriptedServer::pollPath,
                        ScriptedServer::Reply{ScriptedServer::Reply::Kind::answer, 401,
                                              R"({"detail":"revoked"})",
                                              HttpHeaders{{"X-Velnor-Reason", "device_revoked"}}});
    launch();
    EXPECT_EQ(appDelegateLines("device revoked by the server — forgetting the token"), 1u);
    EXPECT_FALSE(settings.isPaired().get());
    EXPECT_EQ(settings.deviceTokenState().get(), DeviceTokenState::absent());
    EXPECT_EQ(std::ranges::count(store->calls, "remove"), 1);
    EXPECT_FALSE(client.hasDeviceToken());
    EXPECT_FALSE(pairingItem->isHidden());
    ASSERT_NE(wizard(), nullptr);
    EXPECT_TRUE(wizard()->isVisible());
    EXPECT_TRUE(bootstrap.hasAutoOpenedWizardThisLaunch());
}

TEST_F(TokenBootstrap, ReauthorizationOpensTheWizardOnceAndThenOnlyPostsTheBanner) {
    paired("Анна", true);
    launch();
    rig.center.post(std::string(velnorNeedsReauthorization));
    scheduler.runUntilIdle();
    EXPECT_EQ(appDelegateLines("needsReauthorization — opening the wizard"), 1u);
    EXPECT_FALSE(pairingItem->isHidden());
    ASSERT_NE(wizard(), nullptr);
    EXPECT_EQ(rig.banners.count("notifyRequiresPairing"), 0u);

    wizard()->window().close();
    rig.center.post(std::string(velnorNeedsReauthorization));
    scheduler.runUntilIdle();
    EXPECT_EQ(rig.banners.count("notifyRequiresPairing"), 1u);
    EXPECT_FALSE(wizard()->isVisible()) << "the user idle, but the wizard already opened by itself once";
}

TEST_F(TokenBootstrap, ReauthorizationWhileTheUserIsBusyPostsTheBannerAndSavesTheWizardForLater) {
    paired("Анна", true);
    launch();
    userBusy = true;
    rig.center.post(std::string(velnorNeedsReauthorization));
    scheduler.runUntilIdle();
    EXPECT_EQ(wizard(), nullptr);
    EXPECT_EQ(rig.banners.count("notifyRequiresPairing"), 1u);
    EXPECT_FALSE(bootstrap.hasAutoOpenedWizardThisLaunch());

    userBusy = false;
    rig.center.post(std::string(velnorNeedsReauthorization));
    scheduler.runUntilIdle();
    ASSERT_NE(wizard(), nullptr);
    EXPECT_EQ(rig.banners.count("notifyRequiresPairing"), 1u);
}

TEST_F(TokenBootstrap, TheUsersOwnRequestOpensTheWizardEveryTimeAndLeavesTheAutomaticOneDue) {
    paired("Анна", true);
    launch();
    for (const bool busy : {false, false, true}) {
        userBusy = busy;
        bootstrap.openPairingOnRequest();
        ASSERT_NE(wizard(), nullptr) << busy;
        EXPECT_TRUE(wizard()->isVisible()) << busy;
        EXPECT_FALSE(pairingItem->isHidden());
        wizard()->window().close();
    }
    EXPECT_EQ(rig.banners.count("notifyRequiresPairing"), 0u);
    EXPECT_FALSE(bootstrap.hasAutoOpenedWizardThisLaunch());
}

TEST_F(TokenBootstrap, ReopeningAVisibleWizardOnlyBringsItForward) {
    paired("Анна", false);
    launch();
    SetupWizardWindowController* first = wizard();
    ASSERT_NE(first, nullptr);
    const auto fronts = first->window().frontRequests();
    settings.setupCompleted().set(true);
    bootstrap.reopenOnboarding();
    EXPECT_EQ(wizard(), first);
    EXPECT_EQ(first->flow().step().get().kind, Step::Kind::permissions);
    EXPECT_GT(first->window().frontRequests(), fronts);
    EXPECT_TRUE(settings.setupCompleted().get());
}

TEST_F(TokenBootstrap, ReopeningAClosedWizardStartsAFreshOneFromTheFirstStep) {
    paired("Анна", false);
    launch();
    wizard()->window().close();
    ASSERT_NE(wizard(), nullptr) << "kept after a close by the user";
    settings.setupCompleted().set(true);
    bootstrap.reopenOnboarding();
    ASSERT_NE(wizard(), nullptr);
    EXPECT_TRUE(wizard()->isVisible());
    EXPECT_EQ(wizard()->flow().step().get().kind, Step::Kind::enterName);
    EXPECT_FALSE(settings.setupCompleted().get());
}

// A build that draws no wizard: it still opens and runs, but nothing counts it as on screen, and the
// log says why nothing shows.
class UndrawnWizard : public TokenBootstrap {
protected:
    UndrawnWizard()
        : TokenBootstrap(serverAddress, /*wizardDrawn=*/false) {}
};

TEST_F(UndrawnWizard, IsNeverOnScreenAndReopeningStartsAFreshOne) {
    paired("Анна", false);
    launch();
    ASSERT_NE(wizard(), nullptr);
    EXPECT_EQ(wizard()->flow().step().get().kind, Step::Kind::permissions);
    EXPECT_FALSE(bootstrap.isWizardVisible());
    EXPECT_EQ(appDelegateLines("setup wizard: not drawn in this build"), 1u);

    bootstrap.reopenOnboarding();
    ASSERT_NE(wizard(), nullptr);
    EXPECT_EQ(wizard()->flow().step().get().kind, Step::Kind::enterName);
    EXPECT_FALSE(bootstrap.isWizardVisible());
    EXPECT_EQ(appDelegateLines("setup wizard: not drawn in this build"), 2u);
}

TEST_F(TokenBootstrap, ClosingTheWizardStopsWaitingForTheApproval) {
    launch();
    server.answerAlways("POST", "/api/v1/pair", ScriptedServer::Reply::json(200, R"({"status":"pending"})"));
    PairingFlow& flow = wizard()->flow();
    flow.userName().set("Анна");
    flow.submitName();
    flow.updateCode("123456");
    flow.submitCode();
    scheduler.runUntilIdle();
    ASSERT_EQ(flow.step().get().kind, Step::Kind::waitingApproval);
    ASSERT_TRUE(flow.hasPollTask());
    wizard()->window().close();
    EXPECT_FALSE(flow.hasPollTask());
    const auto requestsBefore = server.all().size();
    scheduler.advance(PairingFlow::approvalPollInterval * 3);
    for (std::size_t i = requestsBefore; i < server.all().size(); ++i)
        EXPECT_EQ(server.all()[i].path.find("/api/v1/pair/"), std::string::npos) << server.all()[i].path;
}

TEST_F(TokenBootstrap, FinishingTheWizardClosesAndForgetsIt) {
    paired("Анна", false);
    launch();
    wizard()->flow().completeSetup();
    EXPECT_FALSE(wizard()->isVisible());
    scheduler.runUntilIdle();
    EXPECT_EQ(wizard(), nullptr);
    EXPECT_TRUE(settings.setupCompleted().get());
}

TEST_F(TokenBootstrap, TheSetupRequiredAlertSaysWhatIsMissingAndOpensTheWizard) {
    paired("Анна", true);
    launch();
    bootstrap.notifySetupRequired(true);
    scheduler.runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0], (Alert{Alert::Style::informational,
                                      "Требуется привязка",
                                      "Устройство не привязано. Откройте настройку и введите код привязки, "
                                      "который выдаст администратор.",
                                      {"Открыть мастер настройки"}}));
    ASSERT_NE(wizard(), nullptr);
    EXPECT_TRUE(wizard()->isVisible());

    bootstrap.notifySetupRequired(false);
    scheduler.runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message, "Настройка не завершена");
    EXPECT_EQ(alerts.shown[1].informativeText,
              "Чтобы записывать встречи, завершите настройку: введите имя и код привязки, который выдаст "
              "администратор.");
}

} // namespace
} // namespace velnor
