/*
 * Checks how one process claims an application identifier in a runtime folder and how others find
 * it and ask it to come forward. A claim leaves a lock file and a listening socket named after the
 * identifier; the lock shows who is running, and an activation request goes over the socket and
 * ends as a callback posted to the scheduler given to onActivateRequest. Several
 * HostRunningInstances objects over one folder play separate processes here, although they share
 * one pid. Activations are therefore counted after scheduler.runUntilIdle(). The last test drives
 * the scripted variant, whose processes are added by hand.
 */
#include "Platform/Host/HostRunningInstances.hpp"
#include "Platform/Sim/ScriptedRunningInstances.hpp"
#include "Support/Error.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kId = "com.velnor.app";

// A socket bound at `path`; listening or not, it never accepts.
int bindSocket(const fs::path& path, bool listening) {
    // The caller owns the returned descriptor. Closing it does not remove the socket file, which
    // the crash test relies on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct starts zeroed and the copy stops one byte short of the array, so the path keeps
    // its terminating zero. A longer path would be cut here.
    path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    if (listening) {
        // From here on the kernel completes connections into the backlog by itself, so a client
        // can connect although nobody accepts.
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

class HostRunningInstancesTest : public ::testing::Test {
protected:
    TempHome home;
    fs::path runtime = home.folders().runtime();
    ManualScheduler scheduler;
    // Raised by callbacks that run from the scheduler, so a test must drain it before reading the
    // count.
    int activations = 0;
};

TEST_F(HostRunningInstancesTest, SecondInstanceCannotClaimAndActivatesTheFirst) {
    HostRunningInstances first(runtime);
    HostRunningInstances second(runtime);

    ASSERT_TRUE(first.claimPrimary(kId));
    EXPECT_TRUE(first.claimPrimary(kId)); // again: still ours
    first.onActivateRequest(scheduler, [this] { ++activations; });
    // Losing the claim is an ordinary false, not an exception. Both objects live in one process,
    // so the lock has to tell objects apart and not just pids.
    EXPECT_FALSE(second.claimPrimary(kId));

    EXPECT_EQ(modeOf(runtime / "com.velnor.app.lock"), 0600u);
    EXPECT_EQ(modeOf(runtime / "com.velnor.app.sock") & 0777, 0600u);

    // The primary lists itself; the other sees the primary by its lock, with its pid.
    auto own = first.runningApplications(kId);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]->processIdentifier(), ::getpid());
    auto others = second.runningApplications(kId);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0]->processIdentifier(), ::getpid());
    EXPECT_FALSE(others[0]->isTerminated());

    EXPECT_TRUE(second.activateOther(kId));
    // The request is posted before the answer goes out, so it is ready by now.
    scheduler.runUntilIdle();
    EXPECT_EQ(activations, 1);

    // Takes the same road as activateOther: a second request reaches the first instance and raises
    // the count from 1 to 2.
    others[0]->bringToFront();
    scheduler.runUntilIdle();
    EXPECT_EQ(activations, 2);
}

TEST_F(HostRunningInstancesTest, EndOfThePrimaryFreesTheIdentifier) {
    auto first = std::make_unique<HostRunningInstances>(runtime);
    HostRunningInstances second(runtime);
    ASSERT_TRUE(first->claimPrimary(kId));
    auto seen = second.runningApplications(kId);
    ASSERT_EQ(seen.size(), 1u);

    // An orderly end removes the socket and frees the lock. The handle in seen was taken earlier
    // and still notices the end, so isTerminated reflects the present state and not that of the
    // lookup.
    first.reset();
    EXPECT_TRUE(seen[0]->isTerminated());
    EXPECT_FALSE(fs::exists(runtime / "com.velnor.app.sock"));
    EXPECT_TRUE(second.runningApplications(kId).empty());
    EXPECT_FALSE(second.activateOther(kId));
    EXPECT_TRUE(second.claimPrimary(kId));
}

// A request is accepted with true even while no callback is set. Two such early requests are
// remembered as one, so the count is 1 and not 2.
TEST_F(HostRunningInstancesTest, RequestBeforeACallbackIsDeliveredOnceItIsSet) {
    HostRunningInstances primary(runtime);
    HostRunningInstances other(runtime);
    ASSERT_TRUE(primary.claimPrimary(kId));
    EXPECT_TRUE(other.activateOther(kId));
    EXPECT_TRUE(other.activateOther(kId));
    primary.onActivateRequest(scheduler, [this] { ++activations; });
    scheduler.runUntilIdle();
    EXPECT_EQ(activations, 1);
}

TEST_F(HostRunningInstancesTest, NobodyRunning) {
    HostRunningInstances instances(runtime);
    EXPECT_TRUE(instances.runningApplications(kId).empty());
    EXPECT_FALSE(instances.activateOther(kId));
}

TEST_F(HostRunningInstancesTest, StaleSocketOfACrashedPrimaryIsReplaced) {
    // What a crashed primary leaves: its lock file (unlocked) and a socket file nobody listens on.
    {
        HostRunningInstances probe(runtime);
        EXPECT_TRUE(probe.runningApplications(kId).empty());
    }
    { std::ofstream(runtime / "com.velnor.app.lock") << "99999\n"; }
    ::close(bindSocket(runtime / "com.velnor.app.sock", true));
    // Closing a bound Unix socket leaves its file behind, which is the state this test needs.
    ASSERT_TRUE(fs::exists(runtime / "com.velnor.app.sock"));

    HostRunningInstances later(runtime);
    // The 99999 in the lock file is not enough to count as running: nobody holds the lock, so the
    // list stays empty.
    EXPECT_TRUE(later.runningApplications(kId).empty());
    EXPECT_FALSE(later.activateOther(kId));

    // Binding to an existing path fails, so the claim has to get the dead socket file out of the
    // way first. The request from third shows that the new socket really serves.
    ASSERT_TRUE(later.claimPrimary(kId));
    later.onActivateRequest(scheduler, [this] { ++activations; });
    HostRunningInstances third(runtime);
    EXPECT_TRUE(third.activateOther(kId));
    scheduler.runUntilIdle();
    EXPECT_EQ(activations, 1);
}

TEST_F(HostRunningInstancesTest, HungPrimaryTimesOut) {
    // The connection itself succeeds, so it is the wait for an answer that has to end after the 50
    // ms given below.
    int fd = bindSocket(runtime / "com.velnor.app.sock", true); // accepts into its backlog, never answers
    HostRunningInstances instances(runtime);
    EXPECT_FALSE(instances.activateOther(kId, 50ms));
    ::close(fd);
}

TEST_F(HostRunningInstancesTest, GarbageRequestIsIgnoredAndServingGoesOn) {
    HostRunningInstances primary(runtime);
    ASSERT_TRUE(primary.claimPrimary(kId));
    primary.onActivateRequest(scheduler, [this] { ++activations; });

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (runtime / "com.velnor.app.sock").string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL turns a connection already closed by the primary into a failed assertion
    // instead of a SIGPIPE that would end the test program.
    ASSERT_EQ(::send(fd, "quit\n", 5, MSG_NOSIGNAL), 5);
    char answer[8];
    // Blocks until the primary closes its end; 0 means an orderly end of the stream with no bytes
    // sent.
    EXPECT_EQ(::recv(fd, answer, sizeof answer, 0), 0); // closed without an answer
    ::close(fd);

    HostRunningInstances other(runtime);
    EXPECT_TRUE(other.activateOther(kId));
    scheduler.runUntilIdle();
    // One activation for two connections: the unknown request was not counted, and the valid one
    // after it was.
    EXPECT_EQ(activations, 1);
}

TEST_F(HostRunningInstancesTest, LongRuntimePathStillWorks) {
    // The two names and their slashes alone take 122 characters, more than the 108 bytes Linux has
    // in sun_path, so the socket cannot be addressed by its plain full path.
    auto deep = runtime / std::string(60, 'd') / std::string(60, 'e');
    // Leaves out the last folder on purpose, so that the claim has to create it.
    fs::create_directories(deep.parent_path());
    HostRunningInstances primary(deep);
    HostRunningInstances other(deep);
    ASSERT_TRUE(primary.claimPrimary(kId)); // makes the missing folder, private
    EXPECT_EQ(modeOf(deep), 0700u);
    primary.onActivateRequest(scheduler, [this] { ++activations; });
    EXPECT_TRUE(other.activateOther(kId));
    scheduler.runUntilIdle();
    EXPECT_EQ(activations, 1);
}

TEST_F(HostRunningInstancesTest, RejectsBadIdentifiersAndFolders) {
    HostRunningInstances instances(runtime);
    // Identifiers become file names in the runtime folder, so those that could climb out, name a
    // subfolder or hide the file are refused, as are an empty one and one of 81 characters.
    for (const std::string& bad :
         std::vector<std::string>{"", "../escape", "a/b", ".hidden", "with space", std::string(81, 'a')}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(instances.claimPrimary(bad), Error);
        EXPECT_THROW(instances.activateOther(bad), Error);
    }

    auto open = home.root() / "open";
    fs::create_directories(open);
    fs::create_directory_symlink(open, home.root() / "link");
    // The link leads to a real folder, yet the claim refuses it because the runtime folder itself
    // is a symbolic link.
    HostRunningInstances linked(home.root() / "link");
    EXPECT_THROW(linked.claimPrimary(kId), Error);

    // The refused identifiers above leave the object usable. Once it holds one identifier, a
    // different one throws, whereas repeating the same one returns true.
    ASSERT_TRUE(instances.claimPrimary(kId));
    EXPECT_THROW(instances.claimPrimary("com.velnor.other"), Error);
}

TEST(ScriptedRunningInstances, ScriptsOtherInstances) {
    ManualScheduler scheduler;
    // 100 is the pid of the instance under test, so the entry added with pid 100 is itself and
    // does not block its claim.
    sim::ScriptedRunningInstances instances(100);
    auto self = instances.addInstance("com.velnor.app", 100);
    auto dead = instances.addInstance("com.velnor.app", 200, true);
    auto live = instances.addInstance("com.velnor.app", 300);
    auto later = instances.addInstance("com.velnor.app", 400);

    EXPECT_FALSE(instances.claimPrimary("com.velnor.app"));
    EXPECT_EQ(instances.runningApplications("com.velnor.app").size(), 4u);
    // Goes to the first live instance that is not itself: 100 is skipped as its own, 200 as
    // terminated, 300 is chosen and 400 is left alone.
    EXPECT_TRUE(instances.activateOther("com.velnor.app"));
    EXPECT_EQ(live->bringToFrontCount(), 1);
    EXPECT_EQ(dead->bringToFrontCount() + later->bringToFrontCount() + self->bringToFrontCount(), 0);

    live->setTerminated(true);
    later->setTerminated(true);
    EXPECT_TRUE(instances.claimPrimary("com.velnor.app"));
    EXPECT_EQ(instances.claimedIdentifier(), "com.velnor.app");
    EXPECT_FALSE(instances.activateOther("com.velnor.app"));

    int activations = 0;
    instances.requestActivation(); // before the callback: kept
    instances.onActivateRequest(scheduler, [&] { ++activations; });
    instances.requestActivation();
    scheduler.runUntilIdle();
    // One request kept from before the callback and one made after it give 2.
    EXPECT_EQ(activations, 2);
    EXPECT_EQ(instances.calls().front(), "claimPrimary com.velnor.app");
}

} // namespace
} // namespace velnor
