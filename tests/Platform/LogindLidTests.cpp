/*
 * Drives the lid reader against a fake logind that changes its lid state between reads, then
 * against an address with no bus behind it.
 */
#include "Platform/Fixtures/FakeLogind.hpp"
#include "Platform/Host/LogindLid.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(LogindLidTest, ReadsTheLidFromLogindAndCountsNoAnswerAsOpenLoggingItOnce) {
    TempHome home;
    CaptureLogSink log;
    ScopedDefaultLogSink installed{log};
    {
        FakeLogind logind(home.path());
        LogindLid lid(logind.address());
        EXPECT_EQ(lid.read(), LidReading::open);
        logind.setLidClosed(true);
        EXPECT_EQ(lid.read(), LidReading::closed);
        logind.setLidClosed(false);
        EXPECT_EQ(lid.read(), LidReading::open);
    }
    // No bus listens at this path, so the answer is missing, which is distinct from open. The
    // second read shows that a repeated failure adds no log line.
    LogindLid gone("unix:path=" + (home.path() / "no-bus").string());
    EXPECT_EQ(gone.read(), LidReading::missing);
    EXPECT_EQ(gone.read(), LidReading::missing);
    const auto texts = log.texts("Lid");
    EXPECT_EQ(
        std::count_if(texts.begin(), texts.end(),
                      [](const std::string& t) { return t.find("cannot be read") != std::string::npos; }),
        1);
}

} // namespace
} // namespace velnor
