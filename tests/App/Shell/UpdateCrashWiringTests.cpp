/*
 * Runs the crash-reporting and update wiring against recording doubles in mock time and checks
 * what reaches the crash reporter, update controller, menu items, alerts and banners. The
 * fixture's makeWiring hands the wiring callbacks that read fixture fields, so a test changes a
 * field or publishes an assessment on the controller and then reads counters or titles. Work
 * posted to the main queue waits until rig.scheduler is turned, which is why many checks follow
 * runUntilIdle or advance. Update tests call setupUpdates first, since the controller pointer is
 * filled by the factory callback.
 */
#include "App/RecordingControlFixture.hpp"
#include "App/Shell/ScriptedAlertPresenter.hpp"
#include "App/Shell/UpdateCrashWiring.hpp"
#include "Notifications/FakeNotificationCenter.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Platform/Menu.hpp"
#include "Platform/Sim/FixedSystemInformation.hpp"
#include "Platform/Sim/SimulatedSessionState.hpp"
#include "Services/Server/UpdateFeedFetching.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Updates/UpdateCrashLoopGuard.hpp"
#include "Updates/UpdatePolicy.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// Gives the base CrashReporter a sender to be built with. It answers an empty response and records
// nothing, so a test cannot assert on sending through it.
class UnusedSender final : public DiagnosticsSending {
public:
    Task<DiagnosticsResponse> sendDiagnostics(std::string, std::string, std::optional<std::string>,
                                              std::optional<std::string>,
                                              std::optional<std::vector<std::uint8_t>>,
                                              std::optional<std::string>) override {
        co_return DiagnosticsResponse{};
    }
};

// Answers one feed.
class FixedFeed final : public UpdateFeedFetching {
public:
    // Public so that a test can fill it after the wiring has been built: the wiring is given the
    // address of the object, and a fetch copies the value held when its body runs.
    UpdateFeed feed;
    Task<UpdateFeed> fetchVersionFeed(std::string) override { co_return feed; }
};

// Counts what the wiring asks of the crash reporter.
class RecordingCrashReporter final : public CrashReporter {
public:
    // The queue and the session marker both live under the folder passed in, so the fixture's
    // temporary folder keeps the files of one test apart from those of another.
    RecordingCrashReporter(Executor& main, const std::filesystem::path& folder, DiagnosticsSending& sender)
        : CrashReporter({.mainQueue = main, .system = system, .bundle = BundleInfo("/", {})},
                        std::make_unique<DiagnosticsReportQueue>(folder / "queue"),
                        std::make_unique<SessionMarker>(folder), sender) {}

    // Joins both values with a space, so "1.4.0" and "57" are recorded as "1.4.0 57". The answer
    // is previousCrashed, false unless a test sets it.
    bool launch(const std::string& version, const std::string& build) override {
        launched.push_back(version + " " + build);
        return previousCrashed;
    }
    void startDraining(Duration interval) override { drainIntervals.push_back(interval); }
    // The count rises when the coroutine body runs, so a test turns the scheduler before it reads
    // drains.
    Task<int> drain() override {
        ++drains;
        co_return 0;
    }
    void purge() override { ++purges; }

    bool previousCrashed = false;
    std::vector<std::string> launched;
    std::vector<Duration> drainIntervals;
    int drains = 0;
    int purges = 0;
    // Static because the constructor passes it to the base class, which is built before the
    // non-static members; an ordinary member would not exist yet at that point.
    inline static const sim::FixedSystemInformation system;
};

// Counts the commands the wiring gives the update controller.
class RecordingUpdateController final : public UpdateController {
public:
    using UpdateController::UpdateController;
    // The four overrides replace commands only. Published values such as assessment, staged and
    // installWhenIdle stay those of the base class, so a test sets them directly and the wiring
    // reacts as to a real controller.
    void start() override { ++starts; }
    Task<void> installUpdate() override {
        ++installs;
        co_return;
    }
    // Keeps the flag instead of a count, so a test can tell a roll-back chosen by the user (false)
    // from an automatic one (true).
    Task<void> rollback(bool automatic) override {
        rollbacks.push_back(automatic);
        co_return;
    }
    void busyStateChanged() override { ++busyChanges; }

    int starts = 0;
    int installs = 0;
    std::vector<bool> rollbacks;
    int busyChanges = 0;
};

// Meant for literals that parse: the result is dereferenced without a check.
Url url(std::string_view text) {
    return *Url::parse(text);
}

// 64 hexadecimal digits, the length of a SHA-256 digest written as text.
const std::string digest(64, 'a');

// The build is always 57, the same as the running one, so only the version string sets an offer
// apart from the running 1.4.0.
UpdateOffer offer(std::string version, std::string notes = "", bool mandatory = false) {
    return {AppVersionInfo{std::move(version), 57}, url("https://example.org/v.zip"), digest,
            std::move(notes), mandatory};
}

// The wiring with the real coordinator on the simulated capture stack, a recording crash reporter and
// update controller, and the notification manager on the in-memory centre, all on mock time.
class UpdateCrashWiringTest : public RecordingControl {
protected:
    // A constructor parameter, not a field for the test body to set, because the wiring is built
    // while the fixture is being constructed and reads the flag then.
    explicit UpdateCrashWiringTest(bool customServer = true)
        : customServerBuild(customServer) {}

    // Can be called more than once in a test. Both menu items are shared between the wirings, so
    // they are hidden first and a new wiring does not inherit what an earlier one showed.
    std::unique_ptr<UpdateCrashWiring> makeWiring() {
        updateItem->setHidden(true);
        rollbackItem->setHidden(true);
        return std::make_unique<UpdateCrashWiring>(UpdateCrashWiring::Dependencies{
            .mainQueue = rig.scheduler,
            .settings = *settings,
            .serverDiagnosticsEnabled = serverDiagnostics,
            .diagnostics = clientDiagnostics,
            .crashReporter = crashReporter,
            .pendingTranscripts = transcriptQueue,
            .pendingAudioUploads = audioQueue,
            .sensitiveWords =
                [](const std::optional<std::string>& userName) {
                    return std::vector<std::string>{userName.value_or("<none>"), "Студия"};
                },
            .bundle = BundleInfo("/Applications/Velnor.app",
                                 BundleInfo::Dictionary{{"CFBundleShortVersionString", std::string("1.4.0")},
                                                        {"CFBundleVersion", std::string("57")}}),
            .isCustomServerBuild = customServerBuild,
            .defaults = defaults,
            .subscribeSystemCrashes = {},
            .notifications = notifications,
            .bannerActions = manager.get(),
            .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
            .isDictationRecording = [this] { return dictating; },
            .isProcessingClips = [this] { return processingClips; },
            .observeDictationBusy =
                [this](std::function<void()> changed) {
                    // Kept so that a test can play the part of the dictation and report a change.
                    // The returned Subscription carries the closure that clears it again.
                    dictationChanged = std::move(changed);
                    return Subscription([this] { dictationChanged = nullptr; });
                },
            .hasActiveCall = [this] { return callActive; },
            .isDrainingQueues = [this] { return draining; },
            .session = session,
            .makeUpdateController =
                [this](UpdateController::Dependencies deps) -> std::unique_ptr<UpdateController> {
                // Read when the wiring asks for a controller, so a test has to set the flag before
                // setupUpdates. On this branch the controller field stays null.
                if (realController)
                    return std::make_unique<UpdateController>(std::move(deps));
                auto made = std::make_unique<RecordingUpdateController>(std::move(deps));
                // A borrowed pointer: ownership moves to the wiring with the return, so it must
                // not be used after wiring.reset().
                controller = made.get();
                return made;
            },
            .alerts = alerts,
            .activate = [this] { ++activations; },
            .updateMenuItem = updateItem,
            .rollbackMenuItem = rollbackItem,
            .logger = SystemLog("com.velnor.app", "AppDelegate", &systemLog),
            .updateFeed = &feed,
            .folders = &home.folders(),
            .temporaryFolder = home.path() / "tmp",
        });
    }

    bool customServerBuild;
    bool realController = false;
    FixedFeed feed;
    TempHome home;
    Published<bool> serverDiagnostics{true};
    ClientDiagnostics clientDiagnostics;
    TempFolder crashFolder;
    UnusedSender unusedSender;
    std::shared_ptr<RecordingCrashReporter> crashReporter =
        std::make_shared<RecordingCrashReporter>(rig.scheduler, crashFolder.path(), unusedSender);
    // The in-memory store starts empty for every test, and the notification manager gets another
    // one, so its throttle data cannot mix with the update keys.
    UserDefaults defaults{"update-wiring-tests", std::make_shared<InMemoryDefaultsStore>()};
    FakeNotificationCenter center;
    std::shared_ptr<NotificationManager> manager = NotificationManager::create(
        {center, UserDefaults("velnor-tests-notif-throttle", std::make_shared<InMemoryDefaultsStore>()),
         rig.scheduler, rig.scheduler});
    sim::SimulatedSessionState session{rig.scheduler};
    ScriptedAlertPresenter alerts;
    bool dictating = false;
    bool processingClips = false;
    bool callActive = false;
    bool draining = false;
    std::function<void()> dictationChanged;
    int activations = 0;
    RecordingUpdateController* controller = nullptr;
    std::shared_ptr<MenuItem> updateItem = MenuItem::make("");
    std::shared_ptr<MenuItem> rollbackItem = MenuItem::make("");
    // Has to stay the last member. Members are initialised in declaration order, so makeWiring
    // finds everything it hands over already built, and they are destroyed in reverse, so the
    // wiring goes before the objects it uses.
    std::unique_ptr<UpdateCrashWiring> wiring = makeWiring();
};

// Reporting is on only while both the user's setting and the server's permission are true. A
// change of that combined answer to off purges once, and a change to on drains once.
TEST_F(UpdateCrashWiringTest, TheCrashReportSettingPurgesAndDrains) {
    settings->sendCrashReports().set(true);
    EXPECT_FALSE(wiring->setupCrashReporting());
    EXPECT_EQ(crashReporter->launched, (std::vector<std::string>{"1.4.0 57"}));
    // One periodic drain is started, every 900 s, which is 15 minutes.
    EXPECT_EQ(crashReporter->drainIntervals, (std::vector<Duration>{900s}));
    EXPECT_TRUE(clientDiagnostics.isEnabled());
    EXPECT_TRUE(crashReporter->isEnabled());

    // The value current at launch, and the same value again, do nothing.
    settings->sendCrashReports().set(true);
    serverDiagnostics.set(true);
    // Gives any wrongly posted drain or purge the chance to run; without this turn the zero counts
    // below would prove nothing.
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(crashReporter->drains, 0);
    EXPECT_EQ(crashReporter->purges, 0);

    settings->sendCrashReports().set(false);
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(crashReporter->purges, 1) << "turning it off purges";
    EXPECT_FALSE(clientDiagnostics.isEnabled());
    EXPECT_FALSE(crashReporter->isEnabled());

    settings->sendCrashReports().set(true);
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(crashReporter->drains, 1) << "turning it on drains at once";
    EXPECT_TRUE(clientDiagnostics.isEnabled());

    // The server's permission off disables client reports even with the setting on.
    serverDiagnostics.set(false);
    rig.scheduler.runUntilIdle();
    EXPECT_FALSE(clientDiagnostics.isEnabled());
    EXPECT_FALSE(crashReporter->isEnabled());
    // One purge for the setting going off and one for the server's permission going off. Drains
    // stay at 1, as reporting came on again only once.
    EXPECT_EQ(crashReporter->purges, 2);
    EXPECT_EQ(crashReporter->drains, 1);
}

TEST_F(UpdateCrashWiringTest, ProvidersOfTheCrashReporter) {
    settings->userName().set("Анна Петрова");
    settings->dictationEnabled().set(true);
    wiring->setupCrashReporting();
    // Nothing has been put into the transcript or audio queue, so there is no oldest upload to
    // name.
    EXPECT_EQ(crashReporter->oldestPendingUpload(), std::nullopt);
    EXPECT_EQ(
        crashReporter->extraContext(),
        (CrashReporter::Context{{"engine", "gigaam"}, {"dictationEngine", "gigaam"}, {"dictation", "true"}}));
    // The fixture's callback echoes the name it is given, so the first word proves that the
    // userName setting reaches it.
    EXPECT_EQ(crashReporter->sensitiveWords(), (std::vector<std::string>{"Анна Петрова", "Студия"}));

    // Once the shell is gone the providers answer neutrally.
    wiring.reset();
    // The fixture holds its own shared pointer to the reporter, which therefore outlives the
    // wiring. The callbacks installed in it must cope with being called after the wiring has been
    // destroyed.
    EXPECT_FALSE(crashReporter->isEnabled());
    EXPECT_TRUE(crashReporter->extraContext().empty());
}

// The whole text has to be a number: "57a" gives no build rather than 57, and an empty text gives
// none rather than 0.
TEST(UpdateCrashWiringRules, BuildNumbers) {
    EXPECT_EQ(UpdateCrashWiring::buildNumber("57"), 57);
    EXPECT_EQ(UpdateCrashWiring::buildNumber("?"), std::nullopt);
    EXPECT_EQ(UpdateCrashWiring::buildNumber(""), std::nullopt);
    EXPECT_EQ(UpdateCrashWiring::buildNumber("57a"), std::nullopt);
}

// Marking healthy clears both the tracked version and the unhealthy count. It needs version and
// build to match the running 1.4.0 (57): a tracked 1.4.0 (58), or 1.4.0 without a build, is left
// as it was.
TEST_F(UpdateCrashWiringTest, TheHealthyMarkComesAfterSixtySecondsOnlyForTheRunningVersion) {
    struct Case {
        const char* name;
        std::optional<AppVersionInfo> tracked;
        bool markedHealthy;
    };
    const Case cases[] = {
        {"the running version", AppVersionInfo{"1.4.0", 57}, true},
        {"another build", AppVersionInfo{"1.4.0", 58}, false},
        {"without a build", AppVersionInfo{"1.4.0", std::nullopt}, false},
        {"another version", AppVersionInfo{"1.3.9", 57}, false},
        {"nothing tracked", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateCrashLoopGuardStore store(defaults);
        // The cases share one defaults store, so whatever an unmarked case left tracked is cleared
        // before the next one starts.
        store.markHealthy();
        if (c.tracked) {
            store.beginTracking(*c.tracked);
            // Written straight into the defaults so that the check at the end can tell a count
            // that was cleared from one that never existed.
            defaults.set(std::string(UpdateCrashLoopGuardStore::unhealthyCountKey),
                         DefaultsValue(std::int64_t{1}));
        }
        // Each case gets its own wiring and so its own 60 s. The fixture's wiring takes no part,
        // as setupCrashReporting is not called on it here.
        auto fresh = makeWiring();
        EXPECT_FALSE(fresh->setupCrashReporting());
        // 59 s and then 1 s pin the limit from both sides: untouched at 59 s, decided at 60 s.
        rig.scheduler.advance(59s);
        EXPECT_EQ(store.trackedVersion(), c.tracked) << "not before 60 s";
        rig.scheduler.advance(1s);
        // Something remains only if it was tracked and not marked. For the running version that is
        // true && !true, so nothing; for build 58 it is true && !false, so it stays.
        EXPECT_EQ(store.trackedVersion().has_value(), c.tracked && !c.markedHealthy);
        EXPECT_EQ(defaults.object(std::string(UpdateCrashLoopGuardStore::unhealthyCountKey)).has_value(),
                  c.tracked && !c.markedHealthy);
    }
}

TEST_F(UpdateCrashWiringTest, UpdateMenuTitles) {
    wiring->setupUpdates();
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->starts, 1);
    // No assessment has been published yet, so there is nothing to offer in either item.
    EXPECT_TRUE(updateItem->isHidden());
    EXPECT_TRUE(rollbackItem->isHidden());

    struct Case {
        const char* name;
        UpdateStatus status;
        bool installWhenIdle;
        // No title means that the item has to be hidden.
        std::optional<std::string> title;
    };
    // The third case shows that waiting for the recording wins over the mandatory wording. The
    // paused case has the same flag set and stays hidden, because the flag alone offers nothing.
    const Case cases[] = {
        {"normal", UpdateStatus::available(offer("1.5.0")), false, "⬆ Доступна версия 1.5.0…"},
        {"mandatory", UpdateStatus::available(offer("1.5.0", "", true)), false, "⬆ Важное обновление 1.5.0…"},
        {"after the recording", UpdateStatus::available(offer("1.5.0", "", true)), true,
         "Обновление 1.5.0 — после записи"},
        {"up to date", UpdateStatus::upToDate(), false, std::nullopt},
        {"paused", UpdateStatus::paused({"1.5.0", 57}), true, std::nullopt},
        {"not in the rollout", UpdateStatus::notInRollout({"1.5.0", 57}), false, std::nullopt},
        {"manual only", UpdateStatus::manualOnly({"1.5.0", 57}, UpdateStatus::ManualReason::noDownload),
         false, std::nullopt},
        {"unknown", UpdateStatus::unknown(), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->installWhenIdle().set(c.installWhenIdle);
        controller->assessment().set(UpdateAssessment{c.status});
        // Read without turning the scheduler: the menu has to follow the published values at once.
        EXPECT_EQ(updateItem->isHidden(), !c.title);
        if (c.title) {
            EXPECT_EQ(updateItem->title(), *c.title);
        }
    }

    // The status is up to date, so the roll-back item has to appear without any update on offer.
    controller->assessment().set(
        UpdateAssessment{UpdateStatus::upToDate(), true, RollbackOption::local({"1.3.2", 50})});
    wiring->refreshUpdateMenu();
    EXPECT_FALSE(rollbackItem->isHidden());
    EXPECT_EQ(rollbackItem->title(), "⚠ Версия отозвана — откатить на 1.3.2…")
        << "the version without its build";
    controller->assessment().set(UpdateAssessment{UpdateStatus::upToDate(), true, RollbackOption::none()});
    wiring->refreshUpdateMenu();
    EXPECT_TRUE(rollbackItem->isHidden());
}

// The controller publishes what the policy answers for a feed; the menu follows that answer.
TEST_F(UpdateCrashWiringTest, TheMenuShowsWhatThePolicyAnswersForAFeed) {
    wiring->setupUpdates();
    ASSERT_TRUE(controller);
    // Hides the fixture's member of the same name. This feed goes straight to the policy, and the
    // wiring does not fetch it.
    UpdateFeed feed;
    feed.latest = "1.5.0";
    feed.build = 60;
    // The running 1.4.0 is below this minimum and also on the blocked list further down. Together
    // they lead to the mandatory title and to the offer to return to 1.3.9.
    feed.min = "1.5.0";
    feed.source = "db";
    feed.rollout = UpdateFeed::Rollout{"1.5.0", 100};
    feed.url = "https://example.org/v.zip";
    // Upper-case digits must count as a digest too; if they were refused, the update would be
    // manual only and the item hidden.
    feed.sha256 = std::string(64, 'F');
    feed.blocked = {"1.4.0"};
    feed.rollback = UpdateFeed::RollbackTarget{"1.3.9", 41, "https://example.org/old.zip", digest};
    const auto server = Url::parse("https://example.org");
    const AppVersionInfo running{"1.4.0", 57};

    controller->assessment().set(UpdatePolicy::assess(feed, running, "abc", server, std::nullopt, true));
    wiring->refreshUpdateMenu();
    EXPECT_FALSE(updateItem->isHidden());
    EXPECT_EQ(updateItem->title(), "⬆ Важное обновление 1.5.0…");
    EXPECT_FALSE(rollbackItem->isHidden());
    EXPECT_EQ(rollbackItem->title(), "⚠ Версия отозвана — откатить на 1.3.9…");

    // Without a digest the update is manual only and the menu offers nothing to install.
    feed.sha256.reset();
    controller->assessment().set(UpdatePolicy::assess(feed, running, "abc", server, std::nullopt, true));
    EXPECT_TRUE(updateItem->isHidden());
}

// The real controller: a check the user starts publishes the offer, and the menu shows it.
TEST_F(UpdateCrashWiringTest, TheMenuShowsTheOfferTheRealControllerFound) {
    // Set before setupUpdates, which is when the factory callback reads it.
    realController = true;
    wiring = makeWiring();
    settings->serverURL().set("https://velnor.example.com");
    defaults.set("updates.autoCheck", false); // nothing is downloaded here
    feed.feed.latest = "1.5.0";
    feed.feed.build = 60;
    feed.feed.source = "db";
    feed.feed.rollout = UpdateFeed::Rollout{"1.5.0", 100};
    feed.feed.url = "https://velnor.example.com/v.zip";
    feed.feed.sha256 = digest;
    wiring->setupUpdates();
    // Asked of the wiring because the fixture's controller pointer is filled only for the
    // recording double.
    UpdateController* real = wiring->updateController();
    ASSERT_TRUE(real);
    EXPECT_TRUE(updateItem->isHidden());
    // The check is a coroutine, so it is queued on the mock scheduler; the turn on the next line
    // carries it through the fetch and on to the published offer.
    spawn(rig.scheduler, real->check());
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(real->statusLine(), "Доступна версия 1.5.0");
    EXPECT_FALSE(updateItem->isHidden());
    EXPECT_EQ(updateItem->title(), "⬆ Доступна версия 1.5.0…");
}

TEST_F(UpdateCrashWiringTest, UpdateAndRollbackAlerts) {
    wiring->setupUpdates();
    ASSERT_TRUE(controller);
    wiring->updateFromMenu();
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(alerts.shown.empty()) << "no offer, no alert";

    // Notes made only of white space count as no notes, so the alert text must come without its
    // "Что нового" part.
    controller->assessment().set(UpdateAssessment{UpdateStatus::available(offer("1.5.0", " \n\t "))});
    wiring->updateFromMenu();
    rig.scheduler.runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Доступна версия 1.5.0");
    EXPECT_EQ(alerts.shown[0].informativeText, "Velnor закроется, обновится и откроется снова.")
        << "blank notes leave out what is new";
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Обновить", "Позже"}));
    // No answer was scripted for this alert, which works as declining it.
    EXPECT_EQ(controller->installs, 0) << "\"Позже\" changes nothing";

    controller->assessment().set(UpdateAssessment{UpdateStatus::available(offer("1.5.0", "  Быстрее.\n"))});
    UpdateController::StagedUpdate staged;
    staged.target = {"1.5.0", 57};
    staged.resetsPermissions = true;
    controller->staged().set(staged);
    ASSERT_TRUE(controller->permissionsWarning());
    // The expected warning is taken from the controller, so the test checks that the alert repeats
    // that text and not a wording of its own.
    const std::string warning = *controller->permissionsWarning();
    // The index of the button: 0 is the first one, "Обновить".
    alerts.answers.push_back(0);
    wiring->updateFromMenu();
    rig.scheduler.runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), 2u);
    // Three parts separated by blank lines, in this order: the notes with outer white space
    // removed ("  Быстрее.\n" becomes "Быстрее."), what will happen, and the permissions warning.
    EXPECT_EQ(alerts.shown[1].informativeText,
              "Что нового: Быстрее.\n\nVelnor закроется, обновится и откроется снова.\n\n" + warning);
    EXPECT_EQ(controller->installs, 1);

    wiring->rollbackFromMenu();
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(alerts.shown.size(), 2u) << "no roll-back target, no alert";
    controller->assessment().set(
        UpdateAssessment{UpdateStatus::upToDate(), true,
                         RollbackOption::remote({"1.3.2", 50}, url("https://example.org/old.zip"), digest)});
    alerts.answers.push_back(0);
    wiring->rollbackFromMenu();
    rig.scheduler.runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), 3u);
    EXPECT_EQ(alerts.shown[2].message, "Откатить на 1.3.2?");
    EXPECT_EQ(alerts.shown[2].informativeText,
              "В текущей версии найдена ошибка. Velnor закроется и откроется в версии 1.3.2.");
    EXPECT_EQ(alerts.shown[2].buttons, (std::vector<std::string>{"Откатить", "Оставить"}));
    // False, because the user chose it from the menu.
    EXPECT_EQ(controller->rollbacks, (std::vector<bool>{false}));
    // One activation for each of the three alerts shown. The two calls that had nothing to offer
    // must not bring the application forward.
    EXPECT_EQ(activations, 3);
}

TEST_F(UpdateCrashWiringTest, BannerAnswersReachTheController) {
    wiring->setupUpdates();
    ASSERT_TRUE(controller);
    (*manager->onUpdateNow.get())();
    (*manager->onRollbackNow.get())();
    (*manager->onUpdateLater.get())();
    EXPECT_EQ(controller->installs, 0) << "they hop to the main queue";
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(controller->installs, 1);
    EXPECT_EQ(controller->rollbacks, (std::vector<bool>{false}));
    // The "later" answer leaves its trace in the log only; the counts above show a single install
    // and a single roll-back from the other two answers.
    EXPECT_EQ(systemLines("update banner snoozed 24h by the user"), 1u);

    // The dictation's changes re-evaluate the quiet moment.
    ASSERT_TRUE(dictationChanged);
    dictationChanged();
    EXPECT_EQ(controller->busyChanges, 1);
}

TEST_F(UpdateCrashWiringTest, BusyForUpdate) {
    wiring->setupUpdates();
    ASSERT_TRUE(controller);
    EXPECT_FALSE(wiring->isBusyForUpdate());
    EXPECT_FALSE(controller->isBusy());
    // Each flag is raised alone and lowered again, so each is shown to be enough by itself.
    for (bool* flag : {&dictating, &processingClips, &callActive}) {
        *flag = true;
        EXPECT_TRUE(wiring->isBusyForUpdate());
        *flag = false;
    }

    // Null means that the recording started without an error.
    ASSERT_TRUE(startFailure() == nullptr);
    EXPECT_TRUE(controller->isBusy()) << "a recording";
    run(coordinator->stopRecording("manual"));
    // Stopping is not enough to be idle: the recording becomes a job, and the wiring stays busy
    // until the job list is empty.
    EXPECT_TRUE(rig.scheduler.runUntil([&] { return jobs().empty(); }, serverCallBound));
    EXPECT_FALSE(wiring->isBusyForUpdate());

    // A finished recording still being processed keeps the update away.
    recogniser.scripts[mic] = {{}, nullptr, true, 0};
    recogniser.scripts[system] = {{}, nullptr, true, 0};
    stateWith(1);
    coordinator->processingQueue().enqueue(job);
    // Waits for the recogniser to signal that it has stalled, so that the next check falls in the
    // middle of the processing and not before it.
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return recogniser.stalled.try_acquire(); }, serverCallBound));
    EXPECT_TRUE(wiring->isBusyForUpdate());
    // The stalled job leaves the list only after mock time has moved on, here by 20 minutes 30
    // seconds.
    rig.scheduler.advance(1230s);
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return jobs().empty(); }, serverCallBound));
    EXPECT_FALSE(wiring->isBusyForUpdate());

    // A drain of the delivery queues keeps only an install away, not the user's own work.
    const auto uploadsInFlight = controller->dependencies().uploadsInFlight;
    draining = true;
    EXPECT_TRUE(uploadsInFlight());
    EXPECT_FALSE(wiring->isBusyForUpdate());
    draining = false;
    EXPECT_FALSE(uploadsInFlight());

    const auto isBusy = controller->isBusy;
    wiring.reset();
    EXPECT_TRUE(isBusy()) << "busy once the shell is gone";
    // The two callbacks fall back differently: busy answers true, which holds an update off, while
    // uploads in flight answers false.
    EXPECT_FALSE(uploadsInFlight());
}

class UpdateCrashWiringWithoutFixedServer : public UpdateCrashWiringTest {
protected:
    // The flag goes through the base constructor because that is where the wiring is built.
    UpdateCrashWiringWithoutFixedServer()
        : UpdateCrashWiringTest(false) {}
};

TEST_F(UpdateCrashWiringWithoutFixedServer, NoGuardNoControllerNoItems) {
    UpdateCrashLoopGuardStore store(defaults);
    // Exactly the running version, which the guard would clear after 60 s if it were in use. The
    // 61 s below go past that limit, so a version still tracked proves that it is not.
    store.beginTracking(AppVersionInfo{"1.4.0", 57});
    EXPECT_FALSE(wiring->setupCrashReporting());
    wiring->setupUpdates();
    rig.scheduler.advance(61s);
    EXPECT_TRUE(store.trackedVersion()) << "the guard is never consulted";
    EXPECT_EQ(wiring->updateController(), nullptr);
    EXPECT_EQ(controller, nullptr);
    EXPECT_TRUE(updateItem->isHidden());
    EXPECT_TRUE(rollbackItem->isHidden());
    // Without a controller the banner answers get no handlers, so there is nothing for the
    // notification manager to call.
    EXPECT_EQ(manager->onUpdateNow.get(), nullptr);
    EXPECT_EQ(manager->onRollbackNow.get(), nullptr);
    EXPECT_EQ(manager->onUpdateLater.get(), nullptr);
}

} // namespace
} // namespace velnor
