#include "Permissions/SystemAudioPermission.hpp"
#include "Permissions/SystemAudioProbe.hpp"
#include "Platform/Fixtures/PulseServer.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseCoreAudio.hpp"
#include "Support/Async.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/NotificationCenter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

using SystemAudioProbeOnPulseTest = PulseServerTest;

// A Linux sound server keeps no permission: the probe's write answers 0, and the tap, the aggregate
// device and the I/O procedure it made are gone afterwards.
TEST_F(SystemAudioProbeOnPulseTest, TheSoundServerGrantsAndThePermissionKeepsIt) {
    ASSERT_TRUE(server);
    auto connection = PulseConnection::connect({.server = server->address()});
    ASSERT_TRUE(connection);
    PulseCoreAudio hardware(*connection);
    ManualScheduler scheduler;
    NotificationCenter center;
    auto permission = SystemAudioPermission::standard(
        hardware, scheduler.makeExecutor(std::string(SystemAudioProbe::queueLabel)), scheduler, scheduler,
        center);

    auto check = spawn(scheduler, permission->check(10s));
    scheduler.runUntilIdle();
    ASSERT_TRUE(check.isDone());
    EXPECT_EQ(check.get(), SystemAudioProbeResult::granted());
    EXPECT_EQ(permission->known(), SystemAudioProbeResult::granted());
    EXPECT_EQ(hardware.createdTaps(), 1);
    EXPECT_EQ(hardware.liveTaps(), 0);
    EXPECT_EQ(hardware.aggregateDevices(), 0);
    EXPECT_EQ(hardware.ioProcs(), 0);
}

} // namespace
} // namespace velnor
