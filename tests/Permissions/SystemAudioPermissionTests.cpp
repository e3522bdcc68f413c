/*
 * Exercises the shared system audio permission and its probe together, on simulated hardware and
 * mock time. A test stages refusals or stalls on the simulated audio, starts a check and runs the
 * scheduler; the probe runs on its queue, its answer goes back to the waiting callers, and a
 * granted or denied verdict is kept and announced through the notification center. ProbeRig counts
 * probes and announcements, which is how the tests tell a fresh answer from a stored one. Staging
 * has to come before the scheduler runs, because that is when the probe reaches the hardware.
 */
#include "Permissions/SystemAudioPermission.hpp"
#include "Permissions/SystemAudioProbe.hpp"
#include "Platform/Audio/CoreAudioTapAPI.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/CaptureLogs.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/NotificationCenter.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Result = SystemAudioProbeResult;
using Reason = SystemAudioProbeResult::Reason;
using Operation = TapHardwareModel::Operation;

constexpr std::int32_t ownPID = 4242;

// The shared permission as the root builds it, on the simulated hardware and mock time.
struct ProbeRig {
    ProbeRig() {
        audio.addProcess(ownPID, sim::AudioSignal::silence());
        // The callback keeps a pointer to this rig, so a rig has to stay where it was built.
        changes = center.addObserver(std::string(systemAudioPermissionDidChange), nullptr,
                                     [this](const Notification&) { ++changeCount; });
    }

    std::unique_ptr<SystemAudioPermission> makePermission() { return makePermission(probeQueue); }
    // Taking the queue as a parameter lets a test hold the probe back on a scheduler that it runs
    // itself.
    std::unique_ptr<SystemAudioPermission> makePermission(Executor& queue) {
        auto probe = std::make_unique<SystemAudioProbe>(
            [this] {
                // Counted inside the closure, when a probe really runs, so a check that joins a
                // running probe or is answered from the store adds nothing.
                ++probes;
                // The 10 s separates slow failures from quick ones: a refusal after 12 s becomes
                // timedOut, one after 1 s stays failed.
                return SystemAudioProbeRunner::perform(api, ownPID, 10s, scheduler);
            },
            queue, scheduler);
        return std::make_unique<SystemAudioPermission>(std::move(probe), center, true);
    }

    TaskHandle<Result> check(Duration timeout) { return spawn(scheduler, permission->check(timeout)); }
    // The simulated audio shares this scheduler, so a staged 12 s stall passes in mock time within
    // the run, and the check is expected to be done when the run ends.
    Result checkNow(Duration timeout = 5s) {
        auto handle = check(timeout);
        scheduler.runUntilIdle();
        EXPECT_TRUE(handle.isDone());
        return handle.get();
    }
    // These counters show what exists now, whereas createdTaps() still includes taps that are
    // already gone.
    void expectNothingLeft() const {
        EXPECT_EQ(audio.liveTaps(), 0);
        EXPECT_EQ(audio.aggregateDevices(), 0);
        EXPECT_EQ(audio.ioProcs(), 0);
    }

    CaptureLogs logs;
    ManualScheduler scheduler;
    std::unique_ptr<sim::SimulatedAudioHardware> hardware = sim::SimulatedAudioHardware::typicalMac();
    sim::SimulatedCoreAudio audio{*hardware, scheduler};
    SystemCoreAudioTapAPI api{audio};
    Executor& probeQueue = scheduler.makeExecutor(std::string(SystemAudioProbe::queueLabel));
    NotificationCenter center;
    Subscription changes;
    int changeCount = 0;
    int probes = 0;
    // Has to stay the last member: makePermission() uses the scheduler, api, probeQueue and
    // center, which must be built before it and are destroyed after it.
    std::unique_ptr<SystemAudioPermission> permission = makePermission();
};

TEST(SystemAudioProbeTest, TheDescriptionWriteStatusDecidesTheVerdictAndNothingIsLeftBehind) {
    // The event tells apart rows with equal results: unknown(failed) is logged as systemAudioProbe
    // when the write itself answered, and as systemAudioProbeFailed when an earlier step was
    // refused.
    struct Row {
        const char* name;
        std::function<void(sim::SimulatedCoreAudio&)> stage;
        Result expected;
        const char* event;
    };
    const Row rows[] = {
        {"write answers 0", [](auto&) {}, Result::granted(), "systemAudioProbe"},
        {"permission refused", [](auto& a) { a.setPermissionDenied(true); }, Result::denied(),
         "systemAudioProbe"},
        {"write answers '!hog'",
         [](auto& a) { a.failNext(Operation::setTapDescription, 1, AudioHardwareStatus::permissionRefused); },
         Result::denied(), "systemAudioProbe"},
        {"write answers another status",
         [](auto& a) { a.failNext(Operation::setTapDescription, 1, AudioHardwareStatus::illegalOperation); },
         Result::unknown(Reason::failed), "systemAudioProbe"},
        {"late write still classified", [](auto& a) { a.stallNext(Operation::setTapDescription, 12s); },
         Result::granted(), "systemAudioProbe"},
        {"tap refused at once",
         [](auto& a) { a.failNext(Operation::createProcessTap, 1, AudioHardwareStatus::illegalOperation); },
         Result::unknown(Reason::failed), "systemAudioProbeFailed"},
        {"aggregate refused at once",
         [](auto& a) {
             a.failNext(Operation::createAggregateDevice, 1, AudioHardwareStatus::illegalOperation);
         },
         Result::unknown(Reason::failed), "systemAudioProbeFailed"},
        {"I/O procedure refused at once",
         [](auto& a) { a.failNext(Operation::createIOProc, 1, AudioHardwareStatus::illegalOperation); },
         Result::unknown(Reason::failed), "systemAudioProbeFailed"},
        {"aggregate refused after 12 s",
         [](auto& a) {
             // The stall and the refusal hit the same call: it takes 12 s and then fails, which is
             // past the 10 s limit.
             a.stallNext(Operation::createAggregateDevice, 12s);
             a.failNext(Operation::createAggregateDevice, 1, AudioHardwareStatus::illegalOperation);
         },
         Result::unknown(Reason::timedOut), "systemAudioProbeUnanswered"},
        {"tap refused after 1 s",
         [](auto& a) {
             // The same pairing with 1 s stays under the limit, so the refusal counts as an
             // ordinary failure.
             a.stallNext(Operation::createProcessTap, 1s);
             a.failNext(Operation::createProcessTap, 1, AudioHardwareStatus::illegalOperation);
         },
         Result::unknown(Reason::failed), "systemAudioProbeFailed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new rig for each row keeps armed failures, kept verdicts and captured logs from
        // leaking into the next one.
        ProbeRig rig;
        row.stage(rig.audio);
        // The caller's 60 s must outlast the 12 s stalls. With a shorter wait the caller's own
        // time-out would answer, and the late write would look like timedOut instead of granted.
        EXPECT_EQ(rig.checkNow(60s), row.expected);
        EXPECT_EQ(rig.logs.count(row.event), 1u);
        rig.expectNothingLeft();
    }
}

TEST(SystemAudioProbeTest, ASlowFailureIsLoggedWithItsWholeSecondsAndAQuickOneWithItsError) {
    ProbeRig rig;
    rig.audio.stallNext(Operation::createProcessTap, 12s);
    // Two refusals but one stall: the first check fails after 12 s, the second at once.
    rig.audio.failNext(Operation::createProcessTap, 2, AudioHardwareStatus::illegalOperation);
    EXPECT_EQ(rig.checkNow(60s), Result::unknown(Reason::timedOut));
    auto unanswered = rig.logs.named("systemAudioProbeUnanswered");
    ASSERT_EQ(unanswered.size(), 1u);
    EXPECT_EQ(unanswered[0].context->at("seconds"), "12");

    EXPECT_EQ(rig.checkNow(), Result::unknown(Reason::failed));
    auto failed = rig.logs.named("systemAudioProbeFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(failed[0].context->at("error").empty()) << failed[0].context->at("error");
}

TEST(SystemAudioProbeTest, TheVerdictIsLoggedWithTheDescribedStatus) {
    ProbeRig rig;
    rig.audio.setPermissionDenied(true);
    rig.checkNow();
    auto probes = rig.logs.named("systemAudioProbe");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].context->at("result"), "denied");
    // The number is the status read as four ASCII characters: '!hog' is 0x21686F67, which is
    // 560492391.
    EXPECT_EQ(probes[0].context->at("status"), "код 560492391 '!hog'");
}

TEST(SystemAudioProbeTest, TheAggregateIsAPrivateOneOverTheTapUnderTheCheckPrefix) {
    TapDescription tap;
    tap.uuid = "6F1C0C5E-0000-4000-8000-000000000001";
    const auto first = SystemAudioProbeRunner::aggregateDescription(tap, "Velnor System Audio Check");
    // Built twice from the same tap to show that the uid differs from call to call while the
    // prefix stays.
    const auto second = SystemAudioProbeRunner::aggregateDescription(tap, "Velnor System Audio Check");
    const std::string uid = *plistValue(first, "uid")->asString();
    EXPECT_TRUE(uid.starts_with("com.velnor.app.tap-check-"));
    EXPECT_NE(uid, *plistValue(second, "uid")->asString());
    EXPECT_EQ(*plistValue(first, "name")->asString(), "Velnor System Audio Check");
    EXPECT_EQ(*plistValue(first, "private")->asBool(), true);
    EXPECT_EQ(*plistValue(first, "stacked")->asBool(), false);
    EXPECT_EQ(*plistValue(first, "tapautostart")->asBool(), true);
    EXPECT_TRUE(plistValue(first, "subdevices")->asArray()->empty());
    const auto& taps = *plistValue(first, "taps")->asArray();
    ASSERT_EQ(taps.size(), 1u);
    // Compares the whole dictionary, so an extra key in the tap entry fails here too.
    EXPECT_EQ(*taps[0].asDictionary(),
              (AudioPlistDictionary{{"drift", {true}}, {"uid", {std::string(tap.uuid)}}}));
}

TEST(SystemAudioPermissionTest, OneProbeServesEveryWaiterEachWithItsOwnTimeOut) {
    ProbeRig rig;
    // The write takes 3 s, between the two time-outs: the 1 s caller gives up and the 10 s caller
    // gets the verdict.
    rig.audio.stallNext(Operation::setTapDescription, 3s);
    auto impatient = rig.check(1s);
    auto patient = rig.check(10s);
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(impatient.isDone());
    ASSERT_TRUE(patient.isDone());
    EXPECT_EQ(impatient.get(), Result::unknown(Reason::timedOut));
    EXPECT_EQ(patient.get(), Result::granted());
    EXPECT_EQ(rig.probes, 1);
    // The one that gave up did not stop the verdict from being kept.
    EXPECT_EQ(rig.permission->known(), Result::granted());
    // The answer came at 3 s, so the patient caller's 10 s timer must have been withdrawn rather
    // than left to fire.
    EXPECT_EQ(rig.scheduler.pendingTimers(), 0u);
}

TEST(SystemAudioPermissionTest, ACallerThatJoinsAfterAnotherGaveUpGetsTheProbesAnswer) {
    ProbeRig rig;
    rig.audio.stallNext(Operation::setTapDescription, 30s);
    // Declared outside the callback, which fills it in by reference while the scheduler runs.
    TaskHandle<Result> late;
    auto first = rig.check(1s);
    // Joins at 2 s, while the probe still runs.
    rig.scheduler.postAfter(2s, [&] { late = rig.check(70s); });
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(first.get(), Result::unknown(Reason::timedOut));
    ASSERT_TRUE(late.isDone());
    EXPECT_EQ(late.get(), Result::granted());
    EXPECT_EQ(rig.probes, 1);
}

TEST(SystemAudioPermissionTest, ARecordingIsAnsweredFromTheStoredVerdictWithoutProbing) {
    ProbeRig rig;
    rig.permission->setRecording(true);
    EXPECT_TRUE(rig.permission->isRecording());
    // With no verdict kept there is nothing to answer from, so the reason given is the recording
    // itself.
    EXPECT_EQ(rig.checkNow(), Result::unknown(Reason::recording));
    EXPECT_EQ(rig.probes, 0);

    rig.permission->setRecording(false);
    rig.audio.setPermissionDenied(true);
    EXPECT_EQ(rig.checkNow(), Result::denied());
    rig.permission->setRecording(true);
    rig.audio.setPermissionDenied(false);
    // The hardware would grant by now; getting denied shows that the answer comes from the store.
    EXPECT_EQ(rig.checkNow(), Result::denied());
    EXPECT_EQ(rig.probes, 1);
    EXPECT_EQ(rig.audio.createdTaps(), 1);
}

TEST(SystemAudioPermissionTest, TheChangeIsAnnouncedOnlyWhenTheStoredVerdictChanges) {
    ProbeRig rig;
    rig.audio.setPermissionDenied(true);
    EXPECT_EQ(rig.checkNow(), Result::denied());
    EXPECT_EQ(rig.changeCount, 1);
    EXPECT_EQ(rig.checkNow(), Result::denied());
    EXPECT_EQ(rig.changeCount, 1);

    // Unknown answers keep the verdict and say nothing.
    rig.audio.failNext(Operation::createProcessTap, 1, AudioHardwareStatus::illegalOperation);
    EXPECT_EQ(rig.checkNow(), Result::unknown(Reason::failed));
    EXPECT_EQ(rig.permission->known(), Result::denied());
    EXPECT_EQ(rig.changeCount, 1);

    // The scheduler does not run between this call and the expectations, so the new verdict and
    // its announcement must both be in place when it returns.
    rig.permission->noteObservedSound();
    EXPECT_EQ(rig.permission->known(), Result::granted());
    EXPECT_EQ(rig.changeCount, 2);
    rig.permission->noteObservedSound();
    EXPECT_EQ(rig.changeCount, 2);

    // Dropping a kept verdict counts as a change as well: denied, granted and none make three
    // announcements. The second forget() finds nothing to drop.
    rig.permission->forget();
    EXPECT_EQ(rig.permission->known(), std::nullopt);
    EXPECT_EQ(rig.changeCount, 3);
    rig.permission->forget();
    EXPECT_EQ(rig.changeCount, 3);
}

TEST(SystemAudioPermissionTest, EachActivationAllowsOneRecheckOnlyWhileAVerdictIsKeptAndNothingRecords) {
    ProbeRig rig;
    auto recheck = [&] {
        auto handle = spawn(rig.scheduler, rig.permission->recheckAfterActivation());
        rig.scheduler.runUntilIdle();
        EXPECT_TRUE(handle.isDone());
    };
    auto activate = [&] { rig.center.post(std::string(SystemAudioPermission::didBecomeActiveNotification)); };

    // No verdict yet: nothing to re-check.
    activate();
    recheck();
    EXPECT_EQ(rig.probes, 0);

    EXPECT_EQ(rig.checkNow(), Result::granted());
    // The activation before the first check must not carry over to this verdict.
    recheck(); // the verdict is fresh
    EXPECT_EQ(rig.probes, 1);

    activate();
    rig.audio.setPermissionDenied(true);
    recheck();
    EXPECT_EQ(rig.probes, 2);
    EXPECT_EQ(rig.permission->known(), Result::denied());
    // The activation was used up by the recheck before, so this one does not probe.
    recheck();
    EXPECT_EQ(rig.probes, 2);

    rig.permission->markStale();
    // The verdict is kept and marked stale, so the recording is what holds the recheck back.
    rig.permission->setRecording(true);
    recheck();
    EXPECT_EQ(rig.probes, 2);
    rig.permission->setRecording(false);

    rig.permission->forget();
    // Here the activation is new and nothing records, but the verdict is gone, so there is still
    // nothing to re-check.
    activate();
    recheck();
    EXPECT_EQ(rig.probes, 2);
}

TEST(SystemAudioPermissionTest, APermissionGoneWhileItsProbeIsQueuedLeavesTheProbeHarmless) {
    ProbeRig rig;
    // A scheduler of its own keeps the probe queued while the rig's scheduler runs, so the
    // permission can be destroyed in between.
    ManualScheduler probeThread;
    rig.permission = rig.makePermission(probeThread);
    auto waiting = rig.check(5s);
    rig.scheduler.runUntilIdle();
    ASSERT_FALSE(waiting.isDone());
    rig.permission.reset();
    // The order matters: the probe has to run here before the rig's scheduler can resume the
    // caller with its answer.
    probeThread.runUntilIdle();
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(waiting.isDone());
    // The waiting caller still gets the probe's answer, but with the permission gone no verdict is
    // stored and no change is announced.
    EXPECT_EQ(waiting.get(), Result::granted());
    EXPECT_EQ(rig.changeCount, 0);
    rig.expectNothingLeft();
}

} // namespace
} // namespace velnor
