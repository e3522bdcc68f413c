// Crash and error reports through the shell's wiring, on mock time, to the loopback test server.

#include "App/Shell/AppDelegateFixture.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Diagnostics/DiagnosticsReportQueue.hpp"
#include "Diagnostics/SessionMarker.hpp"
#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/Gzip.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

using namespace std::chrono_literals;

class CrashReportingEndToEnd : public DelegateApp {
protected:
    AppDelegate& launch() {
        AppDelegate& delegate = makePairedDelegate();
        delegate.applicationDidFinishLaunching();
        return delegate;
    }
    std::filesystem::path queueFolder() const {
        return environment->sessionDirectory() / "diagnostics-queue";
    }
    // Picks the first name longer than four bytes, since a very short one could turn up in the log
    // by chance and fail the search for leaks. Length is in bytes, so a two-letter Cyrillic name
    // in UTF-8 counts as four and is passed over. With no suitable name a fixed text stands in.
    std::string aDeviceName() const {
        for (const std::string& name : DiagnosticsScrubber::audioDeviceNames())
            if (name.size() > 4)
                return name;
        return "no device";
    }
};

TEST_F(CrashReportingEndToEnd, ACrashDuringARecordingIsReportedThirtySecondsAfterTheNextLaunch) {
    // The environment is built before the delegate so that the log line and the session marker are
    // already in place at launch, as if an earlier run had left them.
    build();
    const std::string device = aDeviceName();
    VelLog::info(VelLog::Category::system, "callJoined", {{"peer", "Анна"}, {"input", device}});
    std::filesystem::create_directories(environment->sessionDirectory());
    // A marker still present at launch means the previous run did not end cleanly. Its version,
    // 2.4.0, differs from the running 2.4.1, so the checks below can tell which one each part of
    // the report carries.
    atomicReplace(environment->sessionDirectory() / "session.json",
                  SessionMarker::Session{"2.4.0", "317", clock().now() - 1h, 4711, true}.toJsonText());
    // The line has to be written out before the launch, because the report's excerpt is expected
    // to contain it.
    ASSERT_TRUE(environment->log().flush(30s));

    AppDelegate& delegate = launch();
    pass(29s);
    EXPECT_TRUE(server.reports().empty());
    ASSERT_TRUE(settle([&] { return server.reports().size() == 1; }, 2s));
    const testserver::StoredReport report = server.reports()[0];
    EXPECT_EQ(report.fields.at("kind"), "crash");
    EXPECT_EQ(report.fields.at("event"), "app_crash");
    EXPECT_EQ(report.appVersion, "2.4.0 (317)");
    const std::string context = report.fields.at("context");
    EXPECT_EQ(nlohmann::json::parse(context)["version"], "2.4.1");
    ASSERT_TRUE(report.log);
    const std::string excerpt = Gzip::decompress(report.log->content);
    EXPECT_NE(excerpt.find("callJoined"), std::string::npos);
    // The event name must survive in the excerpt while the values logged with it are gone, from
    // the context as well.
    for (const std::string& hidden : {std::string("Анна"), device}) {
        EXPECT_EQ(excerpt.find(hidden), std::string::npos) << hidden;
        EXPECT_EQ(context.find(hidden), std::string::npos) << hidden;
    }
    EXPECT_EQ(delegate.settings().sendCrashReports().get(), true);

    // Errors: each counts, one report a day; switching reports off empties everything and sends nothing.
    ClientDiagnostics& diagnostics = environment->clientDiagnostics();
    // Three errors with one code: the counter reaches 3, but the server's total grows only from 1
    // to 2.
    for (int n = 0; n < 3; ++n)
        diagnostics.error(ClientErrorCode::recordingStartFailed, "no microphone");
    ASSERT_TRUE(settle([&] { return server.reports().size() == 2; }, 5s));
    // Gives a surplus report time to arrive before the total is checked again.
    pass(2s);
    EXPECT_EQ(server.reports().size(), 2u);
    EXPECT_EQ(server.reports()[1].fields.at("event"), "recording_start_failed");
    const auto counters = nlohmann::json::parse(readFile(queueFolder() / "daily-counters.json"));
    EXPECT_EQ(counters.begin().value()["error_recording_start_failed"], 3);

    delegate.settings().sendCrashReports().set(false);
    pass(1s);
    // The files are emptied, not deleted, so each still holds valid JSON.
    EXPECT_EQ(readFile(queueFolder() / "queue.json"), "[]");
    EXPECT_EQ(readFile(queueFolder() / "daily-counters.json"), "{}");
    EXPECT_EQ(readFile(queueFolder() / "error-throttle.json"), "{}");
    // A code not used before, so the daily limit on the earlier one cannot explain the silence.
    // The wait that follows is far longer than the thirty seconds a crash report takes.
    diagnostics.error(ClientErrorCode::captureFailed, "lost");
    pass(1000s);
    EXPECT_EQ(server.reports().size(), 2u);
    EXPECT_EQ(readFile(queueFolder() / "queue.json"), "[]");

    delegate.terminate();
    EXPECT_FALSE(std::filesystem::exists(environment->sessionDirectory() / "session.json"))
        << "a clean end removes the marker";
}

} // namespace
} // namespace velnor
