/*
 * Takes SleepWakeHandling through sleeps, wakes, screen locks and power-off on simulated system
 * sources. A sleep announcement reaches it through SystemSleepGate, which holds back the answer
 * while a recording is being stopped; the stop leaves a pending notice. The wake takes that
 * notice, sweeps for orphaned recordings, polls after 3 s and after 5 s decides from the call, the
 * settings and any block whether to inform, offer or restart. Time moves when a test advances it,
 * so the checks sit on either side of those delays.
 */
#include "App/Shell/ShellServicesFixture.hpp"
#include "App/Shell/SleepWakeHandling.hpp"
#include "App/Shell/SystemSleepGate.hpp"
#include "Platform/Sim/SimulatedSessionState.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Origin = CallSessionPolicy::RecordingOrigin;

class SleepWakeTest : public ShellServices {
protected:
    struct Sweep {
        ProcessingQueue* queue;
        std::set<std::string> excluded;
    };

    // The hooks must be set up before a test injects an event, or nothing would answer the sleep
    // or see the wake.
    SleepWakeTest() {
        handling.setupSleepHandling();
        handling.setupWakeHandling();
        handling.setupScreenLockHandling();
        pollWorker.ensureScheduled();
    }

    void startRecording() {
        run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
        ASSERT_TRUE(state().isRecording());
    }
    // The system announces sleep; mock time runs until it got its answer (8 s at most, then 1 s more).
    void sleepAndWaitForTheAnswer() {
        const auto sleep = power.injectWillSleep();
        const MonotonicTime announced = rig.scheduler.monotonicNow();
        // 900 steps of 10 ms reach 9 s, one past the gate's limit, so a late answer is still
        // caught and then fails the time check below.
        for (int step = 0; step < 900 && power.answerCount(sleep) == 0; ++step)
            rig.scheduler.advance(10ms);
        // The extra second would bring out a second answer to the same sleep; exactly one is
        // allowed.
        pass(1s);
        ASSERT_EQ(power.answerCount(sleep), 1u);
        EXPECT_LE(power.answers().back().at - announced, SystemSleepGate::grace);
    }
    // A sleep that stopped the running recording (started here unless one runs): its job is queued.
    void sleepDuringRecording() {
        if (!state().isRecording())
            startRecording();
        // Jobs of earlier recordings may still be in the queue, so their ids are set aside and do
        // not count as this sleep's job.
        std::set<Uuid> before;
        for (const ProcessingJob& job : jobs())
            before.insert(job.id);
        std::set<Uuid> queued;
        // Ids are gathered as the list changes, because a job could finish and leave the queue
        // before the answer is checked. The subscription ends with this function, as do the sets
        // it refers to.
        Subscription watch =
            coordinator->processingQueue().jobs().observe([&](const std::vector<ProcessingJob>& list) {
                for (const ProcessingJob& job : list)
                    if (!before.contains(job.id))
                        queued.insert(job.id);
            });
        sleepAndWaitForTheAnswer();
        EXPECT_EQ(state(), State::idle());
        EXPECT_EQ(queued.size(), 1u);
        EXPECT_EQ(events("stopRequested").back().context->at("reason"), "sleep");
        EXPECT_TRUE(handling.pendingSleepStopNotice());
    }
    // The wake, its extra poll and sweep, and the recovery 5 s later.
    void wakeAndRecover() {
        power.injectWake();
        pass(6s);
    }
    // One entry for each logged decision, in order, so a test can compare the whole course of
    // several wakes at once.
    std::vector<std::string> wakeDecisions() {
        std::vector<std::string> actions;
        for (const auto& event : events("wakeAfterSleepStop"))
            actions.push_back(event.context->at("action") + " callActive=" + event.context->at("callActive"));
        return actions;
    }
    // Throws when there is no such banner, which fails the test instead of reading past the end.
    std::vector<std::string> argsOf(std::string_view banner, std::size_t index = 0) const {
        return notifications.callsNamed(banner).at(index).args;
    }

    sim::SimulatedSystemPower power{rig.scheduler};
    sim::SimulatedSessionState session{rig.scheduler};
    SystemSleepGate gate{power, rig.scheduler};
    std::vector<Sweep> sweeps;
    int sweepFinds = 0;
    int quietWindowChanges = 0;
    int updateWakes = 0;
    // Comes after the gate, the sources and the counters, which its callbacks and references use
    // until it is destroyed.
    SleepWakeHandling handling{{
        .mainQueue = rig.scheduler,
        .clock = rig.scheduler,
        .sleepGate = gate,
        .power = power,
        .session = session,
        .settings = *settings,
        .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
        .pollWorker = pollWorker,
        .detector = detector,
        .callSession = callSession,
        .commands = commands,
        .notifications = notifications,
        .sweepOrphans = [this](ProcessingQueue& queue, std::set<std::string> excluded, Date) -> Task<int> {
            // Stands in for the real sweep: it notes what it was told to leave alone and reports
            // sweepFinds as the number recovered.
            sweeps.push_back({&queue, std::move(excluded)});
            co_return sweepFinds;
        },
        .wokeFromSleep = [this] { ++updateWakes; },
        .quietWindowSourceChanged = [this] { ++quietWindowChanges; },
        .logger = SystemLog("com.velnor.app", "AppDelegate", &systemLog),
    }};
};

TEST_F(SleepWakeTest, ARecordingAtSleepIsStoppedAndQueuedAndTheWakeWithoutACallOnlyTells) {
    sleepDuringRecording();
    EXPECT_EQ(systemLines("System going to sleep — closing the recording before we let it"), 1u);

    const std::size_t pollsBefore = serverPolls();
    power.injectWake();
    // Just short of the 3 s delay; the 200 ms further down carry the time past it to 3.1 s.
    pass(2900ms);
    EXPECT_EQ(updateWakes, 1);
    EXPECT_EQ(serverPolls(), pollsBefore) << "the extra poll waits 3 s";
    EXPECT_FALSE(handling.pendingSleepStopNotice());
    ASSERT_EQ(sweeps.size(), 1u);
    EXPECT_EQ(sweeps[0].queue, &coordinator->processingQueue());
    // The recording was closed before the sleep, so nothing is being written that the sweep would
    // have to spare.
    EXPECT_TRUE(sweeps[0].excluded.empty());
    EXPECT_EQ(banners("notifyRecordingStoppedForSleep"), 0u) << "the recovery waits 5 s";
    pass(200ms);
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return serverPolls() > pollsBefore; }, serverCallBound));

    pass(2s);
    EXPECT_EQ(wakeDecisions(), std::vector<std::string>{"inform callActive=false"});
    ASSERT_EQ(banners("notifyRecordingStoppedForSleep"), 1u);
    // Without a call there is nothing to record, so the banner comes without the offer.
    EXPECT_EQ(argsOf("notifyRecordingStoppedForSleep"), std::vector<std::string>{"false"});

    // The recording stopped for sleep still reaches the server.
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return !server.transcripts().empty() && jobs().empty(); },
                                       serverCallBound));

    // The next wake has nothing to recover.
    wakeAndRecover();
    // The sweep runs on each wake, but the sleep notice was used up by the first one.
    EXPECT_EQ(sweeps.size(), 2u);
    EXPECT_EQ(banners("notifyRecordingStoppedForSleep"), 1u);
}

TEST_F(SleepWakeTest, IdleSleepIsAllowedAtOnceAndItsWakeShowsNoSleepBanner) {
    const auto sleep = power.injectWillSleep();
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(power.answerCount(sleep), 1u);

    // Idle sleep is never vetoed, even while a meeting records.
    startRecording();
    const auto idle = power.injectCanSleep();
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(power.answerCount(idle), 1u);
    EXPECT_TRUE(state().isRecording());

    sweepFinds = 2;
    // No sleep was announced for this recording, so it runs on through the wake and leaves no
    // notice.
    wakeAndRecover();
    ASSERT_EQ(sweeps.size(), 1u);
    EXPECT_EQ(sweeps[0].excluded.size(), 1u) << "the recording being written is left alone";
    EXPECT_EQ(systemLines("post-wake sweep recovered 2 recording(s)"), 1u);
    EXPECT_EQ(argsOf("notifyOrphanRecordingsRecovered"), std::vector<std::string>{"2"});
    EXPECT_EQ(banners("notifyRecordingStoppedForSleep"), 0u);
    EXPECT_TRUE(wakeDecisions().empty());
    run(coordinator->stopRecording("manual"));
}

TEST_F(SleepWakeTest, APausedRecordingIsStoppedLikeARunningOne) {
    startRecording();
    run(coordinator->togglePause());
    ASSERT_TRUE(coordinator->isPaused().get());
    sleepAndWaitForTheAnswer();
    EXPECT_EQ(state(), State::idle());
    EXPECT_TRUE(handling.pendingSleepStopNotice());
}

TEST_F(SleepWakeTest, ASleepDuringAStartWaitsForItToSettleAndIsStillAnsweredInTime) {
    // The system audio probe stays unanswered, which keeps the start pending for as long as the
    // test wants.
    systemAudio.hold = true;
    auto start = spawn(rig.scheduler, coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(coordinator->isStartingRecording());

    // The start never settles: the hook gives up waiting at 6 s, within the gate's 8 s.
    sleepAndWaitForTheAnswer();
    // The hook itself answered after giving up; the gate's own time limit was not needed.
    EXPECT_TRUE(events("sleepGraceExpired").empty());
    EXPECT_TRUE(handling.pendingSleepStopNotice());

    // The start then goes ahead and the deferred stop ends it.
    systemAudio.answer(SystemAudioProbeResult::granted());
    pass(3s);
    EXPECT_TRUE(start.isDone());
    EXPECT_EQ(state(), State::idle());
}

TEST_F(SleepWakeTest, TheRecoveryFollowsTheCallTheSettingsAndWhatMayRecord) {
    detector.setWatched(CallService::zoom, true);
    detector.start();
    openZoomCall();
    // Long enough for the detector's ticks to get past the start hysteresis and report the meeting
    // window as a call.
    pass(6s);
    ASSERT_TRUE(detector.activeCall().has_value());

    // Automatic recording off: the user is offered a new recording.
    settings->autoRecordEnabled().set(false);
    sleepDuringRecording();
    wakeAndRecover();
    EXPECT_EQ(argsOf("notifyRecordingStoppedForSleep", 0), std::vector<std::string>{"true"});

    // Automatic recording on but no model: two banners, the second with the reason.
    settings->autoRecordEnabled().set(true);
    sleepDuringRecording();
    // Taken away after the sleep, since the recording that the sleep stops could not have started
    // without a model.
    modelAvailable = false;
    wakeAndRecover();
    modelAvailable = true;
    // A call is active, but recording is blocked, so the banner makes no offer that could not be
    // kept.
    EXPECT_EQ(argsOf("notifyRecordingStoppedForSleep", 1), std::vector<std::string>{"false"});
    ASSERT_EQ(banners("notifyRecordingFailed"), 1u);
    EXPECT_EQ(argsOf("notifyRecordingFailed").at(0), "Zoom");
    EXPECT_EQ(argsOf("notifyRecordingFailed").at(1), "модель не загружена");
    EXPECT_EQ(argsOf("notifyRecordingFailed").at(2), "false");

    // Nothing in the way: a new recording starts for the call, so that the call's end stops it.
    sleepDuringRecording();
    wakeAndRecover();
    // The restart begins at the 5 s mark and needs more time to get going.
    pass(2s);
    ASSERT_TRUE(state().isRecording());
    EXPECT_EQ(callSession.origin(), Origin::autoStarted("us.zoom.xos"));
    EXPECT_EQ(argsOf("notifyRecordingResumedAfterSleep"), std::vector<std::string>{"Zoom"});
    EXPECT_EQ(notifications.callsNamed("withdrawPrompt").back().args,
              std::vector<std::string>{"recordingStarted"});

    // A recording that already runs when the recovery looks (started by hand meanwhile): nothing.
    sleepDuringRecording();
    // The resumed recording was still running, so the helper above stopped that one rather than
    // starting another.
    power.injectWake();
    pass(1s);
    startRecording();
    // One second and the start's own time have passed already; five more take the recovery past
    // its 5 s mark.
    pass(5s);
    // Still the two banners from the first two rounds: neither the resumed nor the manual
    // recording added one.
    EXPECT_EQ(banners("notifyRecordingStoppedForSleep"), 2u);
    run(coordinator->stopRecording("manual"));

    // The restart fails: the sleep banner with the offer and the failure's own text.
    sleepDuringRecording();
    // Denied after the sleep, so that the restart fails and not the recording before it.
    systemAudio.verdict = SystemAudioProbeResult::denied();
    wakeAndRecover();
    pass(2s);
    EXPECT_EQ(state(), State::idle());
    EXPECT_EQ(argsOf("notifyRecordingStoppedForSleep", 2), std::vector<std::string>{"true"});
    ASSERT_EQ(banners("notifyRecordingFailed"), 2u);
    EXPECT_EQ(events("resumeAfterSleepFailed").at(0).context->at("error"), "RecordingError");
    EXPECT_EQ(systemLines("resume after sleep failed: "), 1u);

    // The last round is logged as resumeRecording although it failed: the decision is written
    // before the attempt.
    EXPECT_EQ(wakeDecisions(),
              (std::vector<std::string>{"offerRecord callActive=true",
                                        "blocked(\"модель не загружена\") callActive=true",
                                        "resumeRecording callActive=true", "nothing callActive=true",
                                        "resumeRecording callActive=true"}));
}

TEST_F(SleepWakeTest, LockUnlockAndPowerOffReachTheirObservers) {
    EXPECT_FALSE(handling.isScreenLocked());
    session.setScreenLocked(true);
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(handling.isScreenLocked());
    session.setScreenLocked(false);
    rig.scheduler.runUntilIdle();
    // One change for the lock and one for the unlock.
    EXPECT_EQ(quietWindowChanges, 2);

    EXPECT_FALSE(handling.isSystemPoweringOff());
    power.injectPowerOff();
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(handling.isSystemPoweringOff());
}

} // namespace
} // namespace velnor
