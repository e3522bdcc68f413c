/*
 * Checks the hot-key implementation for a host that has no global hot keys: installing a handler
 * succeeds, while each registration answers unimpErr with an empty ref.
 */
#include "Platform/Host/HostGlobalHotKeys.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

TEST(HostGlobalHotKeys, RegistersNothingAndSaysSoOnce) {
    CaptureLogSink systemLog;
    ScopedDefaultLogSink installedLog{systemLog};
    HostGlobalHotKeys hotKeys;
    EXPECT_EQ(hotKeys.installHandler([](const GlobalHotKeys::Press&) { return HotKeyStatus::noErr; }),
              HotKeyStatus::noErr);
    // Two attempts are needed to show that the message is logged once and not once per
    // registration.
    for (int i = 0; i < 2; ++i) {
        auto registration = hotKeys.registerHotKey(15, 0x1100, {0x4D524543, 1});
        EXPECT_EQ(registration.status, HotKeyStatus::unimpErr);
        EXPECT_FALSE(registration.ref);
    }
    EXPECT_EQ(
        systemLog.texts("HotKey"),
        std::vector<std::string>{"global hot keys are not available on this system; shortcuts stay off"});
}

} // namespace
} // namespace velnor
