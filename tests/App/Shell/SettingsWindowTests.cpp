// The settings window on the simulated desktop in mock time, against the loopback test server: opened
// from the status menu, its tabs over the application's own services.

#include "App/Shell/AppDelegateFixture.hpp"
#include "App/Shell/DeviceTokenBootstrap.hpp"
#include "App/Shell/SettingsWindowController.hpp"
#include "App/Shell/StatusMenu.hpp"
#include "App/Shell/UpdateCrashWiring.hpp"
#include "Detection/CallDetector.hpp"
#include "Diagnostics/DiagnosticsExporter.hpp"
#include "Dictation/DictationController.hpp"
#include "Dictation/DictationHotkeyMonitor.hpp"
#include "Onboarding/SetupWizardWindowController.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Platform/HttpTransport.hpp"
#include "Platform/Menu.hpp"
#include "Platform/Sim/SimulatedNotificationCenter.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Async.hpp"
#include "Views/SettingsView.hpp"
#include "Views/ShortcutsSection.hpp"
#include "Views/UpdatesSection.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Ids = ConnectionTab::Ids;

// The platform's request time-out on the test's clock for the polls: a poll without an answer within its
// idle time-out fails with timedOut, as the host's transport fails it on the wall clock. The wait runs on
// the scheduler (the transport's callers may run where no timer can be set); other requests pass as
// they are.
class ClockedPollTimeouts final : public HttpTransport {
public:
    // Both arguments are kept as references, so the inner transport and the clock must outlive
    // this object.
    ClockedPollTimeouts(HttpTransport& inner, Executor& clock)
        : inner_(inner)
        , clock_(clock) {}

    Task<HttpResponse> send(HttpRequest request) override {
        // Read before the request is moved into the inner transport below.
        const Duration limit = request.idleTimeout;
        // A poll with a limit of zero or less gets no timer and goes straight through, since a
        // timer for it would fire at once and fail the request.
        if (request.url.path() != "/api/v1/poll" || limit <= Duration::zero())
            co_return co_await inner_.send(std::move(request));
        co_await resumeOn(clock_);
        std::vector<Task<HttpResponse>> racers;
        // The request and the timer race, and the first to finish decides: an answer within the
        // limit is returned, otherwise the error thrown by expire() reaches the caller.
        racers.push_back(inner_.send(std::move(request)));
        racers.push_back(expire(limit));
        co_return co_await firstOf(std::move(racers));
    }

private:
    // Has the type of a response only to fit into the race. It ends by throwing and yields no
    // value.
    static Task<HttpResponse> expire(Duration limit) {
        co_await sleepFor(limit);
        throw UrlError(UrlErrorCode::timedOut, "no answer within the time-out on the test clock");
    }

    HttpTransport& inner_;
    Executor& clock_;
};

// Starts the application with a paired device and works its settings window through the menu item
// and the drawn view tree, as a user would. launch() comes first, as the helpers take the delegate
// it returns, and openFromMenu() has to run before window(), view(), node(), text() or press().
class SettingsWindow : public DelegateApp {
protected:
    // The wait is checked with EXPECT because the ASSERT macros cannot be used in a function that
    // returns a value.
    AppDelegate& launch() {
        build();
        AppDelegate& delegate = makePairedDelegate();
        delegate.applicationDidFinishLaunching();
        // Tests start after the first poll attempt, so the polls they count and the reachability
        // they read are not mixed with those of the start.
        EXPECT_TRUE(settle([&] { return environment->pollWorker().hasAttemptedPoll().get(); }, 5s));
        return delegate;
    }

    void openFromMenu(AppDelegate& delegate) {
        delegate.statusMenu().items().settingsItem->perform();
        clock().runUntilIdle();
    }
    // Valid only once the window has been opened: the controller has none before the first
    // opening, and closing it keeps the same object.
    ShellWindow& window(AppDelegate& delegate) {
        ShellWindow* shown = delegate.settingsWindow().window();
        EXPECT_TRUE(shown);
        return *shown;
    }
    SettingsView& view(AppDelegate& delegate) { return *delegate.settingsWindow().view(); }
    // The content is stored in `drawn` so that the returned pointer has something to point into.
    // The next call of node() or text() replaces it, so use the pointer before then. Null means
    // that the tab on screen has no such node.
    const ViewNode* node(AppDelegate& delegate, std::string_view id) {
        drawn = window(delegate).content();
        return findNode(drawn, id);
    }
    // A missing node gives a marker instead of a null access, so a failed comparison shows that
    // the node was not there.
    std::string text(AppDelegate& delegate, std::string_view id) {
        const ViewNode* found = node(delegate, id);
        return found ? found->text : std::string("<absent>");
    }
    // Runs the work that is ready after the press. A request to the server can still be under way
    // on return, and the check tests rely on that to see the busy state.
    bool press(AppDelegate& delegate, std::string_view id) {
        const bool pressed = pressNode(window(delegate).content(), id);
        clock().runUntilIdle();
        return pressed;
    }
    std::size_t configRequests() { return server.requests("GET", "/api/v1/public-config").size(); }
    std::size_t pairingBanners() {
        std::size_t count = 0;
        for (const auto& banner : environment->desktopNotificationCenter()->delivered())
            count += banner.request.identifier == "requires-pairing";
        return count;
    }
    // Null until the wizard is first opened, which tests use to show that nothing opened it. After
    // it is closed the controller remains, so later checks ask isVisible().
    SetupWizardWindowController* wizard(AppDelegate& delegate) {
        return delegate.deviceTokenBootstrap().onboardingWindowController();
    }

    ViewNode drawn;
};

TEST_F(SettingsWindow, TheMenuOpensTheGeneralTabAndTheWindowKeepsItsTabAndRefreshesOnEachShowing) {
    AppDelegate& delegate = launch();
    EXPECT_EQ(delegate.settingsWindow().window(), nullptr);
    // Leaves the requests of the launch time to arrive, so the baseline contains them and the
    // increase by one belongs to the opening of the window.
    pass(2s);
    const std::size_t before = configRequests();
    openFromMenu(delegate);
    ShellWindow& shown = window(delegate);
    EXPECT_EQ(&shown, ShellWindow::firstTitled("Настройки Velnor"));
    EXPECT_TRUE(shown.isVisible());
    EXPECT_TRUE(shown.isClosable());
    EXPECT_TRUE(shown.isMinimisable());
    EXPECT_EQ(shown.contentSize(), (ShellWindow::Size{560, 480}));
    EXPECT_EQ(view(delegate).selectedTab(), "general");
    // The general tab's form, not an empty page.
    EXPECT_EQ(text(delegate, GeneralTab::Ids::version), "2.4.1 (сборка 318)");
    EXPECT_EQ(node(delegate, GeneralTab::Ids::userName)->text, "Анна");
    EXPECT_TRUE(node(delegate, DictationSettingsSection::Ids::keyField));
    // The application's update controller gives the tab its updates section.
    ASSERT_TRUE(delegate.updateCrash().updateController());
    EXPECT_TRUE(node(delegate, UpdatesSection::Ids::autoCheck));
    ASSERT_TRUE(settle([&] { return configRequests() == before + 1; }, 5s));

    // Brought forward while on screen: no new refresh.
    const auto fronts = shown.frontRequests();
    openFromMenu(delegate);
    EXPECT_GT(shown.frontRequests(), fronts);
    // A refresh takes time to reach the server. Without this second, an unchanged count would only
    // show that the request had not arrived yet.
    pass(1s);
    EXPECT_EQ(configRequests(), before + 1);

    // Leaves the default tab before closing, so the tab found on reopening can only be the one
    // that was kept.
    ASSERT_TRUE(chooseIn(shown.content(), SettingsView::tabsId, "connection"));
    shown.close();
    EXPECT_FALSE(shown.isVisible());
    openFromMenu(delegate);
    // Compares addresses: reopening shows the same window object and does not build a second one.
    EXPECT_EQ(delegate.settingsWindow().window(), &shown);
    EXPECT_TRUE(shown.isVisible());
    EXPECT_EQ(view(delegate).selectedTab(), "connection");
    EXPECT_EQ(shown.content().selection, "connection");
    EXPECT_TRUE(settle([&] { return configRequests() == before + 2; }, 5s));

    // The status line's and the notices' way in is the same entry.
    shown.close();
    delegate.statusMenu().openSettings();
    EXPECT_TRUE(shown.isVisible());
}

// A capture pauses the dictation key and the global shortcuts; closing the window ends it and lifts both.
TEST_F(SettingsWindow, AKeyCaptureEndsWhenTheWindowClosesAndLeavesTheKeysLive) {
    AppDelegate& delegate = launch();
    // Each call also checks that the global shortcuts are in the same state as the dictation key,
    // so one answer stands for both.
    const auto paused = [&] {
        const bool monitor = delegate.dictationController().monitor().isPaused();
        EXPECT_EQ(delegate.hotKeys().isSuspended(), monitor);
        return monitor;
    };
    struct Capture {
        std::string tab;
        std::string field;
    };
    for (const Capture& capture :
         {Capture{"general", std::string(DictationSettingsSection::Ids::keyField)},
          Capture{"recording", ShortcutsSection::Ids::field(ShortcutAction::record)}}) {
        SCOPED_TRACE(capture.tab);
        openFromMenu(delegate);
        ASSERT_TRUE(chooseIn(window(delegate).content(), SettingsView::tabsId, capture.tab));
        // Confirms a live start for each pass. In the second one it also shows that the first
        // capture left nothing paused.
        ASSERT_FALSE(paused());
        ASSERT_TRUE(press(delegate, capture.field));
        EXPECT_TRUE(paused());
        window(delegate).close();
        clock().runUntilIdle();
        EXPECT_FALSE(paused());
    }
}

TEST_F(SettingsWindow, BotPairingOfferedByTheServerSwitchesTheConnectionTabAndTheWizard) {
    AppDelegate& delegate = launch();
    // Set after the launch, so the method can be learnt from the refresh that opening the window
    // makes.
    server.setPublicConfig(
        R"({"instance_mode":"corporate","max_pairing_enabled":true,"max_bot_link":"https://max.ru/velnor"})");
    openFromMenu(delegate);
    ASSERT_TRUE(settle([&] { return delegate.settings().pairingMethod().get() == PairingMethod::max; }, 5s));
    EXPECT_EQ(node(delegate, Ids::pairing)->label, "MAX");
    // Index 0 confirms the unpairing. Without it the presenter would pick the last button and no
    // wizard would open.
    alerts->answers.push_back(0);
    ASSERT_TRUE(press(delegate, Ids::unpair));
    ASSERT_TRUE(wizard(delegate));
    EXPECT_EQ(wizard(delegate)->flow().pairingMethod().get(), PairingMethod::max);
}

TEST_F(SettingsWindow, TheCheckShowsWhatThePollLearnt) {
    AppDelegate& delegate = launch();
    openFromMenu(delegate);
    ASSERT_TRUE(chooseIn(window(delegate).content(), SettingsView::tabsId, "connection"));
    // Presses the check, looks at its busy state before any waiting, then lets it end. The number
    // of polls must have grown, so the status cannot be left over from an earlier poll. True means
    // that the check ended within 30s and shows the given status.
    const auto checked = [&](std::string_view status) {
        const std::size_t polls = server.requests("GET", "/api/v1/poll").size();
        EXPECT_TRUE(press(delegate, Ids::check));
        EXPECT_EQ(text(delegate, Ids::check), "Проверка...");
        EXPECT_FALSE(node(delegate, Ids::check)->enabled);
        const bool ended = settle([&] { return !view(delegate).connectionTab().checking(); }, 30s);
        EXPECT_GT(server.requests("GET", "/api/v1/poll").size(), polls);
        return ended && text(delegate, Ids::statusText) == status;
    };
    EXPECT_TRUE(checked("Онлайн"));
    EXPECT_TRUE(node(delegate, Ids::lastPoll));
    EXPECT_EQ(node(delegate, Ids::statusDot)->tint, ViewNode::Tint::green);

    // Scripted only now, so the first check still gets the server's usual answer and the second
    // one shows the change from online to refused.
    server.script("GET", "/api/v1/poll", testserver::Answer::unauthorized(true));
    EXPECT_TRUE(checked("Требуется привязка"));
    EXPECT_TRUE(node(delegate, Ids::openWizard));
    EXPECT_EQ(node(delegate, Ids::hint)->tint, ViewNode::Tint::orange);
}

// A server that takes the request and never answers: the check runs until the request's time-out, then
// shows the server unreachable; nothing of the poll is kept.
TEST_F(SettingsWindow, TheCheckAgainstAStalledServerEndsWithTheRequestsTimeOut) {
    ClockedPollTimeouts timeouts(simulated.http, clock());
    // Has to be in place before launch() builds the application, which takes its transport from
    // here.
    simulated.transport = &timeouts;
    AppDelegate& delegate = launch();
    PollWorker& polls = environment->pollWorker();
    ASSERT_EQ(polls.reachability().get(), ServerReachability::online);
    const std::optional<Date> polledAt = polls.lastPolledAt().get();
    const std::size_t transcripts = server.transcripts().size();
    openFromMenu(delegate);
    ASSERT_TRUE(chooseIn(window(delegate).content(), SettingsView::tabsId, "connection"));

    // Set after the launch, whose poll had to succeed: the online status and the poll time noted
    // above are what the stalled check is compared with.
    server.script("GET", "/api/v1/poll", testserver::Answer::stalled());
    const std::size_t polled = server.requests("GET", "/api/v1/poll").size();
    ASSERT_TRUE(press(delegate, Ids::check));
    ASSERT_TRUE(settle([&] { return server.requests("GET", "/api/v1/poll").size() > polled; }, 2s));
    // Reaching the server took at most 2s, so this ends no later than one full time-out after the
    // press. The timer started no earlier than the press, so the check must still be running.
    pass(ServerClient::requestTimeout - 2s);
    EXPECT_TRUE(view(delegate).connectionTab().checking());
    EXPECT_EQ(text(delegate, Ids::check), "Проверка...");
    EXPECT_FALSE(node(delegate, Ids::check)->enabled);
    // The earlier status stays on show while the check runs and changes only with its result.
    EXPECT_EQ(text(delegate, Ids::statusText), "Онлайн");

    ASSERT_TRUE(settle([&] { return !view(delegate).connectionTab().checking(); }, 10s));
    EXPECT_EQ(text(delegate, Ids::check), "Проверить");
    EXPECT_EQ(text(delegate, Ids::statusText), "Недоступен (сеть)");
    EXPECT_EQ(text(delegate, Ids::hint), "Сервер не отвечает — проверьте интернет, VPN, DNS.");
    // The failed poll moves neither the time of the last poll nor the number of transcripts.
    EXPECT_EQ(polls.lastPolledAt().get(), polledAt);
    EXPECT_EQ(server.transcripts().size(), transcripts);

    // The graph goes before the transport it was given.
    environment->pollWorker().stop();
    // The condition is never true, so this runs for the whole 300ms and gives the stopped worker's
    // tasks time to end.
    clock().runUntil([] { return false; }, 300ms);
    // `timeouts` is a local and is destroyed when this body ends, before the members of the
    // fixture. The environment still refers to it, so it is released here.
    environment.reset();
}

TEST_F(SettingsWindow, UnpairAnsweredWithCancelChangesNothingAndConfirmedOpensTheWizard) {
    AppDelegate& delegate = launch();
    openFromMenu(delegate);
    // No answer is scripted, so the presenter takes the last button, which cancels.
    ASSERT_TRUE(press(delegate, Ids::unpair));
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "Отвязать устройство?");
    EXPECT_TRUE(delegate.settings().isPaired().get());
    EXPECT_EQ(wizard(delegate), nullptr);

    alerts->answers.push_back(0);
    ASSERT_TRUE(press(delegate, Ids::unpair));
    EXPECT_FALSE(delegate.settings().isPaired().get());
    ASSERT_TRUE(wizard(delegate));
    EXPECT_TRUE(wizard(delegate)->isVisible());
    EXPECT_FALSE(delegate.statusMenu().items().pairingRequiredMenuItem->isHidden());
    EXPECT_EQ(text(delegate, Ids::pair), "Подключить");
}

TEST_F(SettingsWindow, EveryPressOfPairOpensTheWizardEvenDuringACall) {
    AppDelegate& delegate = launch();
    openFromMenu(delegate);
    alerts->answers.push_back(0);
    ASSERT_TRUE(press(delegate, Ids::unpair));
    ASSERT_TRUE(wizard(delegate));
    // Closed so that a visible wizard after the next press can only come from that press.
    wizard(delegate)->window().close();

    ASSERT_TRUE(press(delegate, Ids::pair));
    ASSERT_TRUE(wizard(delegate));
    EXPECT_TRUE(wizard(delegate)->isVisible());
    wizard(delegate)->window().close();

    const auto zoom = simulated.workspace.launch("us.zoom.xos");
    simulated.workspace.showTitles(zoom, {"Zoom Workplace", "Zoom Meeting"});
    ASSERT_TRUE(settle([&] { return delegate.callDetector().activeCall().has_value(); }, 15s));
    // Makes sure that the application counts the user as busy. Otherwise the press below would
    // prove nothing about a call.
    ASSERT_TRUE(delegate.isUserBusy());
    ASSERT_TRUE(press(delegate, Ids::pair));
    EXPECT_TRUE(wizard(delegate)->isVisible());
    // The wizard itself came up during the call, with no pairing notification in its place.
    EXPECT_EQ(pairingBanners(), 0u);
}

TEST_F(SettingsWindow, TheExportWritesAZipOfTheManifestAndTheScrubbedLogs) {
    AppDelegate& delegate = launch();
    fs::create_directories(simulated.bundle.bundlePath() / "Contents" / "MacOS");
    // The simulated bundle has no archive tool of its own, so a link to the built one is put where
    // the exporter looks for it. The folder is made first, because creating a link does not create
    // its parent.
    fs::create_symlink(VELNOR_ARCHIVE_TOOL, DiagnosticsExporter::bundledArchiveTool(simulated.bundle));
    openFromMenu(delegate);
    const fs::path target = simulated.home.path() / "Downloads" / "diag.zip";
    fs::create_directories(target.parent_path());

    // Cancelled: no line, no file.
    ASSERT_TRUE(press(delegate, DiagnosticsSection::Ids::exportArchive));
    ASSERT_TRUE(settle([&] { return !node(delegate, DiagnosticsSection::Ids::exportStatus); }, 5s));
    EXPECT_FALSE(node(delegate, DiagnosticsSection::Ids::revealExport));

    dialogs->answerSave(target);
    ASSERT_TRUE(press(delegate, DiagnosticsSection::Ids::exportArchive));
    ASSERT_TRUE(settle(
        [&] { return text(delegate, DiagnosticsSection::Ids::exportStatus) == "Сохранено: diag.zip"; }, 60s))
        << text(delegate, DiagnosticsSection::Ids::exportStatus);
    EXPECT_EQ(dialogs->saveRequests().back().startFolder, simulated.home.path() / "Downloads");
    // Lists the archive with the system's unzip in a real child process, so its format is checked
    // by a program other than the one that wrote it.
    PosixChildProcesses processes;
    const ChildProcessResult listing =
        processes.run({.executable = "/usr/bin/unzip", .arguments = {"-l", target.string()}});
    EXPECT_EQ(listing.exitStatus, 0) << listing.output;
    EXPECT_NE(listing.output.find("manifest.json"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("velnor.log"), std::string::npos) << listing.output;

    // A place that cannot be written (its folder is a file, which stops root too): the red line, and the
    // earlier archive stays the one to reveal.
    const fs::path notAFolder = simulated.home.path() / "notes.txt";
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // export tries to use it as a folder.
    std::ofstream(notAFolder) << "x";
    dialogs->answerSave(notAFolder / "diag.zip");
    ASSERT_TRUE(press(delegate, DiagnosticsSection::Ids::exportArchive));
    ASSERT_TRUE(settle(
        [&] { return text(delegate, DiagnosticsSection::Ids::exportStatus).starts_with("Ошибка: "); }, 60s))
        << text(delegate, DiagnosticsSection::Ids::exportStatus);
    EXPECT_EQ(node(delegate, DiagnosticsSection::Ids::exportStatus)->tint, ViewNode::Tint::red);
    // The failed export must leave the file that stands in its way as it was, not replace it with
    // a folder.
    EXPECT_TRUE(fs::is_regular_file(notAFolder));

    ASSERT_TRUE(press(delegate, DiagnosticsSection::Ids::revealExport));
}

} // namespace
} // namespace velnor
