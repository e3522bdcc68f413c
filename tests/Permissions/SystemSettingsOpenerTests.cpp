/*
 * Tests how a settings pane gets opened when System Settings may already be running. The opener
 * asks the running copies to quit, polls until they are gone or its time is up, pauses to settle,
 * and then opens the pane's link. OpenerRig runs this on simulated applications and mock time,
 * noting each wait and collecting the opened links, so a test can check both the outcome and the
 * waits that led to it. The last test swaps the simulation for real scripts and real time, to see
 * a failed link reach the log.
 */
#include "Permissions/SystemSettingsOpener.hpp"
#include "Platform/Host/XdgWorkspace.hpp"
#include "Platform/SettingsApplications.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Platform/Sim/SimulatedSystemSettings.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Pane = SystemSettingsPane;

// The live opener on the simulated Mac's System Settings and mock time; every wait it makes is noted.
struct OpenerRig {
    // Called while opener is being initialised, so settings, workspace and sleeps have to be
    // declared before it.
    SystemSettingsOpener::Environment environment() {
        auto live = SystemSettingsOpener::Environment::live(settings, workspace);
        // The wrapper needs its own copy of the original sleep: live is a local whose sleep is
        // replaced on the next line, so calling through live would not reach the original.
        auto sleep = live.sleep;
        live.sleep = [this, sleep](Duration duration) {
            // Noted when the wait is asked for, not when it ends, so an interrupted wait is still
            // listed.
            sleeps.push_back(duration);
            return sleep(duration);
        };
        return live;
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> links;
        for (const Url& url : workspace.openedURLs())
            links.push_back(url.toString());
        return links;
    }
    // Tells polls from the settle pause by length alone, 100 ms against 500 ms; changing either
    // default means changing this filter.
    std::vector<Duration> polls() const {
        std::vector<Duration> found;
        for (Duration d : sleeps)
            if (d == 100ms)
                found.push_back(d);
        return found;
    }
    std::string link(Pane pane) const { return std::string(settingsPaneAddress(pane)); }

    ManualScheduler scheduler;
    sim::SimulatedSystemSettings settings{scheduler};
    sim::RecordingWorkspace workspace;
    std::vector<Duration> sleeps;
    // Stays last so that it is destroyed first, while the objects its environment was built from
    // still exist.
    std::unique_ptr<SystemSettingsOpener> opener =
        std::make_unique<SystemSettingsOpener>(environment(), scheduler);
};

TEST(SystemSettingsOpenerTest, EachPaneHasItsLink) {
    const std::pair<Pane, const char*> rows[] = {
        {Pane::accessibility,
         "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
        {Pane::microphone, "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
        {Pane::systemAudio, "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
        {Pane::automation, "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"},
        {Pane::notifications, "x-apple.systempreferences:com.apple.preference.notifications"},
    };
    for (const auto& [pane, link] : rows) {
        EXPECT_EQ(settingsPaneAddress(pane), link);
        EXPECT_EQ(settingsPaneURL(pane).toString(), link);
    }
    // The other tests calculate with these defaults: 2 s for quitting, a poll each 100 ms and 500
    // ms to settle.
    EXPECT_EQ(SystemSettingsOpener::Timing{}, (SystemSettingsOpener::Timing{2s, 100ms, 500ms}));
}

TEST(SystemSettingsOpenerTest, WithoutARunningSystemSettingsThePaneOpensAtOnce) {
    OpenerRig rig;
    rig.opener->open(Pane::microphone);
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(rig.opened(), std::vector{rig.link(Pane::microphone)});
    // With nothing to close, even the settle pause is skipped.
    EXPECT_TRUE(rig.sleeps.empty());

    auto closing = spawn(rig.scheduler, rig.opener->closeRunningSettings());
    rig.scheduler.runUntilIdle();
    // False means that no copy was running; the test with two copies gets true.
    EXPECT_FALSE(closing.get());
}

TEST(SystemSettingsOpenerTest, ASystemSettingsThatQuitsAtOnceCostsOnlyTheSettlePause) {
    OpenerRig rig;
    // The argument is how long the copy takes to quit once asked; std::nullopt makes one that does
    // not quit.
    auto running = rig.settings.launch(Duration::zero());
    rig.opener->open(Pane::accessibility);
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(rig.opened().empty()); // still settling
    // Running until idle does not move the clock to a later timer, so the 500 ms pause has to be
    // passed explicitly.
    rig.scheduler.advance(1s);
    EXPECT_EQ(rig.opened(), std::vector{rig.link(Pane::accessibility)});
    // The copy was gone at the first look, so there is no 100 ms poll in the list.
    EXPECT_EQ(rig.sleeps, std::vector<Duration>{500ms});
    EXPECT_TRUE(running->isTerminated());
}

// Killing it would throw away whatever the user was doing there; it is asked, given its time, and the
// pane opens anyway.
TEST(SystemSettingsOpenerTest, ASystemSettingsThatWillNotQuitIsLeftRunningAndThePaneStillOpens) {
    OpenerRig rig;
    auto stubborn = rig.settings.launch(std::nullopt);
    rig.opener->open(Pane::systemAudio);
    rig.scheduler.advance(5s);
    EXPECT_EQ(rig.opened(), std::vector{rig.link(Pane::systemAudio)});
    // 2 s at 100 ms a poll gives 20; after that the opener stops waiting.
    EXPECT_EQ(rig.polls().size(), 20u);
    // The settle pause still comes last, although the copy is running.
    EXPECT_EQ(rig.sleeps.back(), 500ms);
    EXPECT_FALSE(stubborn->isTerminated());
    EXPECT_EQ(stubborn->terminateRequests(), 1);
    EXPECT_EQ(stubborn->forceTerminations(), 0);
}

TEST(SystemSettingsOpenerTest, TheWaitEndsWhenEveryCopyHasQuit) {
    OpenerRig rig;
    auto quick = rig.settings.launch(250ms);
    auto slow = rig.settings.launch(450ms);
    auto closing = spawn(rig.scheduler, rig.opener->closeRunningSettings());
    rig.scheduler.advance(5s);
    EXPECT_TRUE(closing.get());
    EXPECT_TRUE(quick->isTerminated());
    EXPECT_TRUE(slow->isTerminated());
    // Polls end at 100, 200, 300, 400 and 500 ms. The slow copy quits at 450 ms, so the fifth poll
    // is the first to find both gone; the quick one leaving at 250 ms does not end the wait.
    EXPECT_EQ(rig.polls().size(), 5u);
    EXPECT_EQ(quick->forceTerminations() + slow->forceTerminations(), 0);
}

TEST(SystemSettingsOpenerTest, OfRequestsInQuickSuccessionOnlyTheNewestOpensItsPane) {
    OpenerRig rig;
    // Quitting takes 1 s, so the copy is still there when the second request comes at 300 ms and
    // is asked again, which makes two terminate requests.
    auto running = rig.settings.launch(1s);
    rig.opener->open(Pane::microphone);
    rig.scheduler.advance(300ms);
    rig.opener->open(Pane::automation);
    rig.scheduler.advance(10s);
    EXPECT_EQ(rig.opened(), std::vector{rig.link(Pane::automation)});
    EXPECT_EQ(running->terminateRequests(), 2);
}

TEST(SystemSettingsOpenerTest, ACancelledWaitDoesNotAbortTheRequest) {
    OpenerRig rig;
    // This copy does not quit, so what ends the wait is the cancellation and not the application.
    rig.settings.launch(std::nullopt);
    auto cancel = std::make_shared<CancelState>();
    auto request = spawn(rig.scheduler, rig.opener->perform(Pane::notifications), cancel);
    rig.scheduler.advance(250ms);
    cancel->cancel();
    // The clock stays at 250 ms, so the pane opens without the rest of the 2 s being waited out.
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(request.isDone());
    EXPECT_EQ(rig.opened(), std::vector{rig.link(Pane::notifications)});
}

TEST(SystemSettingsOpenerTest, AnOpenerGoneWhileARequestWaitsOpensNothing) {
    OpenerRig rig;
    rig.settings.launch(std::nullopt);
    rig.opener->open(Pane::microphone);
    rig.scheduler.advance(300ms);
    // At 300 ms the request is still polling. The 5 s that follow would be enough for the whole
    // wait and the pause, so an empty list shows that the request was dropped.
    rig.opener.reset();
    rig.scheduler.advance(5s);
    EXPECT_TRUE(rig.opened().empty());
}

// On a Linux desktop the pane's link goes to the desktop's opener, which finds no handler for it and
// says so only by its exit status, once it has ended; that is logged. An opener that succeeds logs
// nothing.
TEST(SystemSettingsOpenerTest, OnALinuxDesktopALinkTheOpenerCannotHandleIsLogged) {
    TempHome home;
    // Writes an executable script that appends the link it is given to the file "asked" and ends
    // with the chosen status.
    const auto opener = [&](const std::string& name, int status) {
        const std::filesystem::path script = home.root() / name;
        atomicReplace(script,
                      "#!/bin/sh\necho \"$1\" >> '" + (home.root() / "asked").string() + "'\nexit " +
                          std::to_string(status) + "\n",
                      0755);
        return script.string();
    };
    CaptureLogSink sink;
    // Installed after the sink it points to, so it is undone before that sink is destroyed.
    ScopedDefaultLogSink scoped(sink);
    ManualScheduler scheduler;
    // No settings application is listed as running, so both requests open their link without any
    // mock time passing.
    NoSettingsApplications applications;
    const std::string failing = opener("unhandled", 3);
    XdgWorkspace handled(XdgWorkspace::Programs{.opener = opener("handled", 0)});
    XdgWorkspace unhandled(XdgWorkspace::Programs{.opener = failing});
    SystemSettingsOpener first(SystemSettingsOpener::Environment::live(applications, handled), scheduler);
    SystemSettingsOpener second(SystemSettingsOpener::Environment::live(applications, unhandled), scheduler);

    first.open(Pane::notifications);
    scheduler.runUntilIdle();
    second.open(Pane::microphone);
    scheduler.runUntilIdle();
    // The opener runs as a real process, reaped by a thread of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Mock time cannot hurry a real process, so this waits on the steady clock. The deadline turns
    // a missing log entry into a failed expectation instead of a hang.
    while (!sink.contains("could not open") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The failing script writes its line before it exits, so the line is there once the exit
    // status is logged. The other script may still be running, so its line is not checked.
    const std::string asked = readFile(home.root() / "asked");
    EXPECT_NE(asked.find(std::string(settingsPaneAddress(Pane::microphone)) + "\n"), std::string::npos);
    EXPECT_EQ(sink.texts("Workspace"),
              std::vector<std::string>{failing + " could not open " +
                                       std::string(settingsPaneAddress(Pane::microphone)) +
                                       " (exit status 3)"});
}

} // namespace
} // namespace velnor
