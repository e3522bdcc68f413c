/*
 * Runs the application's quit path on mock time: whether a quit goes through at once, asks the
 * user or is forced, and in which order the services stop. The sequence under test gets callbacks
 * that record replies, activations and step names in the fixture for later comparison. When
 * applicationShouldTerminate returns terminateLater, the decision comes through the reply callback
 * once the scheduler has advanced. applicationWillTerminate then does the teardown, and two of its
 * callbacks check midway what has stopped and what still lives.
 */
#include "App/Shell/QuitGate.hpp"
#include "App/Shell/ShellServicesFixture.hpp"
#include "App/Shell/TerminationSequence.hpp"
#include "Detection/MicActivityMonitor.hpp"
#include "Platform/Sim/ScriptedCurrentAppleEvent.hpp"
#include "Platform/Sim/SimulatedAudioProcessList.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Reply = TerminationSequence::TerminateReply;

class TerminationTest : public ShellServices {
protected:
    // Runs what is still queued while the members exist; they are destroyed only after this body.
    ~TerminationTest() override { rig.scheduler.runUntilIdle(); }

    // A failed ASSERT leaves only this helper; the calling test goes on.
    void startRecording() {
        run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
        ASSERT_TRUE(state().isRecording());
    }
    // Mock time runs until the application got `count` replies, 6 s at most.
    void waitForReply(std::size_t count = 1) {
        // `count` is the total in `replies`, not the number of new ones. 600 steps of 10 ms make
        // the 6 s. Running out of time fails nothing here, so the caller has to check the replies.
        for (int step = 0; step < 600 && replies.size() < count; ++step)
            rig.scheduler.advance(10ms);
    }
    // One "true" or "false" per logged quit, in the order of the events. `at` throws when the
    // field is missing, which fails the test.
    std::vector<std::string> quitLogs() {
        std::vector<std::string> logged;
        for (const auto& event : events("quitDuringRecording"))
            logged.push_back(event.context->at("systemInitiated"));
        return logged;
    }
    std::function<void()> step(std::string name) {
        // The name is captured by copy, since the callback runs long after this function returned.
        return [this, name] { steps.push_back(name); };
    }

    sim::SimulatedAudioProcessList processes;
    CaptureLogSink monitorLog;
    MicActivityMonitor monitor{{processes, rig.scheduler.makeExecutor("com.velnor.test.mic-monitor"),
                                rig.scheduler, rig.scheduler, &monitorLog},
                               4242};
    sim::ScriptedCurrentAppleEvent appleEvent;
    // Read through a lambda at the time of the quit, so a test can change it between quits.
    bool poweringOff = false;
    int activations = 0;
    std::vector<bool> replies;
    std::vector<std::string> steps;
    std::vector<double> dictationWaits;
    // Declared last and so destroyed first: its callbacks and references point into the members
    // above.
    TerminationSequence termination{{
        .mainQueue = rig.scheduler,
        .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
        .alerts = alerts,
        .appleEvent = appleEvent,
        .isSystemPoweringOff = [this] { return poweringOff; },
        .activate = [this] { ++activations; },
        .replyToApplicationShouldTerminate = [this](bool terminate) { replies.push_back(terminate); },
        .shutDownDictation =
            [this](double wait) {
                steps.push_back("shutDownDictation");
                dictationWaits.push_back(wait);
            },
        .removeObservers = step("removeObservers"),
        .stopPermissionsLiveUpdates = step("stopPermissionsLiveUpdates"),
        .detector = detector,
        .monitor = &monitor,
        .pollWorker = pollWorker,
        // The services before this step are stopped by now.
        .installUpdateOnQuitIfSafe =
            [this] {
                steps.push_back("installUpdateOnQuitIfSafe");
                EXPECT_FALSE(detector.isRunning());
                EXPECT_FALSE(pollWorker.isScheduled());
                // The hot keys are still registered at this step and go before
                // cancelSubscriptions. The count of 1 needs a test that registered exactly one
                // shortcut before terminating.
                EXPECT_EQ(hotKeys.registrationCount(), 1u);
            },
        .stopUpdateController = step("stopUpdateController"),
        .stopCrashReporter = step("stopCrashReporter"),
        .unregisterCrashSubscriber = step("unregisterCrashSubscriber"),
        .endCrashReporterCleanly = step("endCrashReporterCleanly"),
        .stopTimer = step("stopTimer"),
        .hotKeys = hotKeyManager,
        .cancelSubscriptions =
            [this] {
                steps.push_back("cancelSubscriptions");
                EXPECT_EQ(hotKeys.registrationCount(), 0u);
                // The processing queue is shut down only after this step; the test finds it
                // shutting down once termination has returned.
                EXPECT_FALSE(coordinator->processingQueue().isShuttingDown());
            },
        .logger = SystemLog("com.velnor.app", "AppDelegate", &systemLog),
    }};
};

TEST_F(TerminationTest, AQuitWhileIdleTerminatesAtOnceWithoutAsking) {
    EXPECT_EQ(termination.applicationShouldTerminate(), Reply::terminateNow);
    // Draining the queue shows that no alert was merely delayed.
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(quitLogs().empty());
    EXPECT_FALSE(TerminationSequence::applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(TerminationTest, TheUserStopsTheRecordingAndQuitsOrKeepsRecording) {
    startRecording();
    EXPECT_EQ(termination.applicationShouldTerminate(), Reply::terminateLater);
    pass(1s);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(
        alerts.shown[0],
        (Alert{.style = Alert::Style::warning,
               .message = "Идёт запись встречи",
               .informativeText = "Если выйти сейчас, запись остановится и будет обработана как обычно.",
               .buttons = {"Остановить запись и выйти", "Продолжить запись"}}));
    EXPECT_EQ(activations, 1);
    // "Продолжить запись".
    EXPECT_EQ(replies, std::vector<bool>{false});
    EXPECT_TRUE(state().isRecording());
    EXPECT_TRUE(events("stopRequested").empty());

    // An answer is an index into the buttons: 0 picks "Остановить запись и выйти". The first quit
    // had no scripted answer and ended with the last button.
    alerts.answers = {0};
    EXPECT_EQ(termination.applicationShouldTerminate(), Reply::terminateLater);
    // The first quit's `false` is still in `replies`, so the second reply makes two.
    waitForReply(2);
    EXPECT_EQ(replies, (std::vector<bool>{false, true}));
    EXPECT_EQ(state(), State::idle());
    EXPECT_EQ(jobs().size(), 1u) << "the stopped recording was handed to processing";
    EXPECT_EQ(events("stopRequested").at(0).context->at("reason"), "quit");
    // Both quits are logged, including the one after which the recording went on.
    EXPECT_EQ(quitLogs(), (std::vector<std::string>{"false", "false"}));
    pass(10s);
    EXPECT_EQ(replies.size(), 2u) << "one reply per quit";
}

TEST_F(TerminationTest, AQuitBySystemShutdownDoesNotAskAndIsRepliedToWithinFiveSeconds) {
    // A start that never settles: the stop is deferred and the reply comes at the time limit.
    systemAudio.hold = true;
    auto start = spawn(rig.scheduler, coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(coordinator->isStartingRecording());

    struct Case {
        const char* name;
        std::optional<CurrentAppleEvent::Descriptor> event;
        bool poweringOff;
        bool asks;
    };
    // Three quit reasons skip the alert, and so does an announced power-off without any event. No
    // event, no reason or a different code still asks.
    const Case cases[] = {
        {"no event", std::nullopt, false, true},
        {"shut down", CurrentAppleEvent::Descriptor{QuitReason::shutDown}, false, false},
        {"restart", CurrentAppleEvent::Descriptor{QuitReason::restart}, false, false},
        {"log out", CurrentAppleEvent::Descriptor{QuitReason::reallyLogOut}, false, false},
        {"log out that still asks ('logo')", CurrentAppleEvent::Descriptor{0x6C6F676F}, false, true},
        {"an event without a reason", CurrentAppleEvent::Descriptor{std::nullopt}, false, true},
        {"after a power-off was announced", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        appleEvent.set(c.event);
        poweringOff = c.poweringOff;
        const std::size_t alertsBefore = alerts.shown.size();
        // Emptied so that waitForReply waits for this case's reply. The alerts are not emptied, so
        // they are counted as a difference.
        replies.clear();
        EXPECT_EQ(termination.applicationShouldTerminate(), Reply::terminateLater);
        const MonotonicTime asked = rig.scheduler.monotonicNow();
        waitForReply();
        EXPECT_EQ(alerts.shown.size() - alertsBefore, c.asks ? 1u : 0u);
        // Asked: the alert's last button keeps recording.
        EXPECT_EQ(replies, std::vector<bool>{!c.asks});
        // A reply is noticed only after a full 10 ms step, so the measured wait may exceed the
        // limit by one step.
        EXPECT_LE(rig.scheduler.monotonicNow() - asked, TerminationSequence::quitTimeout + 10ms);
        EXPECT_EQ(quitLogs().back(), c.asks ? "false" : "true");
    }
    // Settles the start only after all the cases, so each of them quits while it is pending.
    systemAudio.answer(SystemAudioProbeResult::granted());
    pass(3s);
    EXPECT_TRUE(start.isDone());
    EXPECT_EQ(state(), State::idle()) << "the deferred stop ran once the start settled";
}

TEST_F(TerminationTest, TerminationStopsTheServicesInItsOrder) {
    // The services run and one shortcut is registered first, so the checks inside the callbacks
    // see real changes.
    detector.start();
    monitor.start();
    pollWorker.ensureScheduled();
    hotKeyManager.registerShortcut(ShortcutAction::record, defaultShortcut(ShortcutAction::record), [] {});
    rig.scheduler.runUntilIdle();

    // The scheduler is not run before the comparison, so all the recorded steps happened inside
    // this call.
    termination.applicationWillTerminate();
    EXPECT_EQ(steps,
              (std::vector<std::string>{"shutDownDictation", "removeObservers", "stopPermissionsLiveUpdates",
                                        "installUpdateOnQuitIfSafe", "stopUpdateController",
                                        "stopCrashReporter", "unregisterCrashSubscriber",
                                        "endCrashReporterCleanly", "stopTimer", "cancelSubscriptions"}));
    EXPECT_EQ(dictationWaits, std::vector<double>{3});
    EXPECT_TRUE(coordinator->processingQueue().isShuttingDown());
    EXPECT_FALSE(hotKeys.hasHandler());
    const auto all = events("appStop");
    ASSERT_EQ(all.size(), 1u);
    // A missing context and an empty one both pass: the event must carry no fields.
    EXPECT_FALSE(all[0].context.has_value() && !all[0].context->empty());
    // The monitor stops on its own queue, after termination returned.
    EXPECT_FALSE(monitorLog.contains("stopped"));
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(monitorLog.contains("stopped"));
}

} // namespace
} // namespace velnor
