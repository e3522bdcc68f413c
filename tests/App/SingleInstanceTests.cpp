/*
 * Checks the rule that lets one instance of the application run: who counts as another instance,
 * and what a launch does about it. SingleInstance::other is tested on plain lists, then
 * SingleInstance::enforce on a scripted machinery that records its calls, and finally on the host
 * machinery in a temporary runtime folder. An outcome is one of three: primary, exit in favour of
 * another pid, or neither, where the process runs on without the claim.
 */
#include "App/SingleInstance.hpp"
#include "Platform/Host/HostRunningInstances.hpp"
#include "Platform/Sim/ScriptedRunningInstances.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velnor {
namespace {

using sim::ScriptedRunningInstance;
using sim::ScriptedRunningInstances;
using namespace std::chrono_literals;

constexpr std::int32_t kOwnPid = 500;
const std::string kId = "com.velnor.app";

// Builds instances from pairs of pid and terminated flag and keeps their order, on which the
// expected results depend.
std::vector<std::shared_ptr<RunningInstance>>
list(std::initializer_list<std::pair<std::int32_t, bool>> entries) {
    std::vector<std::shared_ptr<RunningInstance>> out;
    for (auto [pid, terminated] : entries)
        out.push_back(std::make_shared<ScriptedRunningInstance>(pid, terminated));
    return out;
}

// Maps "no instance" to 0, so a case can state its expectation as a plain number; no case uses 0
// as a pid.
std::int32_t pidOf(const std::shared_ptr<RunningInstance>& instance) {
    return instance ? instance->processIdentifier() : 0;
}

TEST(SingleInstance, OtherSkipsItselfAndEndedInstancesInListOrder) {
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<RunningInstance>> among;
        std::int32_t expected; // 0: none
    };
    // The last case lists 800 before 700 and expects 800: the position in the list decides, not
    // the lower pid.
    const Case cases[] = {
        {"empty", {}, 0},
        {"only itself", list({{kOwnPid, false}}), 0},
        {"itself first", list({{kOwnPid, false}, {700, false}}), 700},
        {"ended one is skipped", list({{600, true}, {700, false}}), 700},
        {"only ended ones", list({{600, true}, {kOwnPid, false}}), 0},
        {"first of several", list({{800, false}, {700, false}, {kOwnPid, false}}), 800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pidOf(SingleInstance::other(c.among, kOwnPid)), c.expected);
    }
}

TEST(SingleInstance, OtherTakesAnyInstanceLikeType) {
    // Shares no base class with RunningInstance. The two member functions are all it offers, and
    // the result has the pointer type of the list.
    struct Plain {
        std::int32_t pid;
        bool ended;
        std::int32_t processIdentifier() const { return pid; }
        bool isTerminated() const { return ended; }
    };
    Plain self{kOwnPid, false}, ended{2, true}, live{3, false};
    std::vector<const Plain*> among{&self, &ended, &live};
    EXPECT_EQ(SingleInstance::other(among, kOwnPid), &live);
    EXPECT_EQ(SingleInstance::other(std::vector<const Plain*>{&self}, kOwnPid), nullptr);
}

class EnforceTest : public ::testing::Test {
protected:
    // A context for which the rule applies in full; a test then changes the one field it is about.
    SingleInstance::LaunchContext context(std::optional<std::string> id = kId) {
        SingleInstance::LaunchContext c;
        c.bundleIdentifier = std::move(id);
        c.ownPID = kOwnPid;
        return c;
    }

    ScriptedRunningInstances instances{kOwnPid};
    CaptureLogSink sink;
};

TEST_F(EnforceTest, RunningInstanceIsBroughtForwardAndThisOneExits) {
    // The ended instance stands first, so the answer 700 shows both that it is skipped and that
    // the first live one is taken.
    instances.addInstance(kId, 600, /*terminated=*/true);
    auto first = instances.addInstance(kId, 700);
    auto second = instances.addInstance(kId, 800);

    auto outcome = SingleInstance::enforce(instances, context(), &sink);

    EXPECT_TRUE(outcome.exitNow);
    EXPECT_FALSE(outcome.isPrimary);
    EXPECT_EQ(outcome.otherPID, 700);
    EXPECT_EQ(first->bringToFrontCount(), 1);
    EXPECT_EQ(second->bringToFrontCount(), 0);
    // The claim comes first: a launch that looked before claiming could race another launch.
    EXPECT_EQ(instances.calls(), (std::vector<std::string>{"claimPrimary com.velnor.app",
                                                           "runningApplications com.velnor.app"}));
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{
                                "Velnor main: already running (pid 700) — activating it and exiting"}));
}

TEST_F(EnforceTest, AloneItBecomesThePrimary) {
    // Neither its own entry nor an ended instance counts as another one, so the claim stands and
    // nothing is logged.
    instances.addInstance(kId, kOwnPid);
    instances.addInstance(kId, 600, /*terminated=*/true);

    auto outcome = SingleInstance::enforce(instances, context(), &sink);

    EXPECT_TRUE(outcome.isPrimary);
    EXPECT_FALSE(outcome.exitNow);
    EXPECT_EQ(instances.claimedIdentifier(), kId);
    EXPECT_TRUE(sink.entries().empty());
}

TEST_F(EnforceTest, RuleIsSkippedInATestHostWhenSwitchedOffOrWithoutIdentifier) {
    // A live instance is present in every case, so applying the rule by mistake would show as
    // exitNow. The empty call list below also proves that not even a claim was made.
    auto other = instances.addInstance(kId, 700);
    struct Case {
        const char* name;
        SingleInstance::LaunchContext context;
    };
    auto testHost = context();
    testHost.runningTests = true;
    auto switchedOff = context();
    switchedOff.allowMultipleInstances = true;
    const Case cases[] = {{"test host", testHost},
                          {"switched off", switchedOff},
                          {"no bundle identifier", context(std::nullopt)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = SingleInstance::enforce(instances, c.context, &sink);
        EXPECT_FALSE(outcome.exitNow);
        EXPECT_FALSE(outcome.isPrimary);
    }
    EXPECT_TRUE(instances.calls().empty());
    EXPECT_EQ(other->bringToFrontCount(), 0);
    EXPECT_TRUE(sink.entries().empty());
}

TEST_F(EnforceTest, AMachineryThatNeverSettlesIsReportedAndTheProcessRuns) {
    // A failed claim must not stop the application from starting: it runs on, but does not call
    // itself primary.
    instances.setClaimsFail(true);

    auto outcome = SingleInstance::enforce(instances, context(), &sink);

    EXPECT_FALSE(outcome.exitNow);
    EXPECT_FALSE(outcome.isPrimary);
    EXPECT_TRUE(sink.contains("single-instance check gave no answer"));
}

TEST_F(EnforceTest, UnusableIdentifierIsReportedAndTheProcessRuns) {
    TempHome home;
    HostRunningInstances host(home.folders().runtime());

    // An identifier that would lead out of the runtime folder is refused by the host machinery.
    // The failure is logged and the launch goes on.
    auto outcome = SingleInstance::enforce(host, context("../escape"), &sink);

    EXPECT_FALSE(outcome.exitNow);
    EXPECT_FALSE(outcome.isPrimary);
    EXPECT_TRUE(sink.contains("single-instance check failed"));
}

// Two host machineries in one process behave like two processes; the second one pretends to have
// another pid so that the first is not taken for itself.
TEST_F(EnforceTest, SecondLaunchOnTheHostActivatesTheFirst) {
    TempHome home;
    ManualScheduler scheduler;
    HostRunningInstances firstHost(home.folders().runtime());
    HostRunningInstances secondHost(home.folders().runtime());
    int activations = 0;

    auto firstContext = context();
    // The first launch uses the real pid, which is the one the second launch finds and reports.
    // The second keeps kOwnPid, 500.
    firstContext.ownPID = static_cast<std::int32_t>(::getpid());
    ASSERT_TRUE(SingleInstance::enforce(firstHost, firstContext, &sink).isPrimary);
    // Registered before the second launch, so that its request finds a handler. The handler runs
    // on the mock scheduler, which is why the count is awaited with runUntil below.
    firstHost.onActivateRequest(scheduler, [&] { ++activations; });

    auto outcome = SingleInstance::enforce(secondHost, context(), &sink);

    EXPECT_TRUE(outcome.exitNow);
    EXPECT_EQ(outcome.otherPID, ::getpid());
    EXPECT_TRUE(scheduler.runUntil([&] { return activations == 1; }, 10s));
    EXPECT_TRUE(sink.contains("already running (pid " + std::to_string(::getpid()) + ")"));
}

} // namespace
} // namespace velnor
