// Call detection on a Linux desktop: the detector reading a real X server's windows, and the
// microphone monitor reading a real sound server's recording streams.

#include "Detection/CallDetector.hpp"
#include "Detection/MicActivityMonitor.hpp"
#include "Platform/Fixtures/PulseServer.hpp"
#include "Platform/Fixtures/XServer.hpp"
#include "Platform/Host/PulseAudioProcessList.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11Desktop.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// Reports no tabs and no refusals, so that a call found in these tests can have come only from a
// window title.
class NoTabs final : public BrowserTabProviding {
public:
    void prioritize(const std::set<std::string>&) override {}
    std::vector<BrowserTab> tabs(const std::vector<RunningAppLike>&) override { return {}; }
    bool automationDenied() const override { return false; }
    std::vector<BrowserRef> automationConsentNeeded() const override { return {}; }
};

class X11CallDetectionTest : public ::testing::Test {
protected:
    // The setup lives here and not in a constructor because fatal assertions need a function that
    // returns void. The server has to be started before its display can be used by the client and
    // the connection.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        client = std::make_unique<XClient>(server.display());
        connection = X11Connection::open(server.display());
        ASSERT_TRUE(connection);
        desktop = std::make_unique<X11Desktop>(connection);
        detector = std::make_unique<CallDetector>(
            CallDetector::Dependencies{scheduler, background, scheduler, *desktop, *desktop, tabs, &log});
        detector->onCallStarted = [this](const DetectedCall& call) { started.push_back(call); };
        detector->onCallEnded = [this] { ++ended; };
        detector->start();
    }
    // Members are destroyed in reverse order, so the started list would go before the detector
    // whose callback writes to it. Dropping the detector first avoids that, and it does no harm
    // when setup stopped early and the pointer is still null.
    void TearDown() override { detector.reset(); }

    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            // The order carries one round through: the clock makes the timers due, the background
            // scheduler does the work they hand over, and the main scheduler then delivers the
            // results. Run the other way round, results would arrive one tick late.
            scheduler.advance(5s);
            background.runUntilIdle();
            scheduler.runUntilIdle();
        }
    }

    XServer server;
    std::unique_ptr<XClient> client;
    std::shared_ptr<X11Connection> connection;
    std::unique_ptr<X11Desktop> desktop;
    ManualScheduler scheduler;
    ManualScheduler background;
    NoTabs tabs;
    CaptureLogSink log;
    std::unique_ptr<CallDetector> detector;
    std::vector<DetectedCall> started;
    int ended = 0;
};

TEST_F(X11CallDetectionTest, AMeetingWindowStartsACallAndItsClosingEndsIt) {
    struct Case {
        XClient::Window window;
        std::string idleTitle;
        std::string meetingTitle;
        DetectedCall call;
    };
    // Each idle title already names the service, so the name alone must not start a call. Titles
    // give no meeting key, which is why the Meet call has none although its code is visible in the
    // title.
    const std::vector<Case> cases{
        {{.pid = 5001, .instance = "zoom", .windowClass = "zoom"},
         "Zoom Workplace",
         "Zoom Meeting",
         {"Zoom", "us.zoom.xos", std::nullopt, CallSource::window}},
        {{.pid = 5002, .instance = "Navigator", .windowClass = "firefox-esr"},
         "Google Meet \u2014 Mozilla Firefox",
         "Meet - abc-defg-hij \u2014 Mozilla Firefox",
         {"Meet", "org.mozilla.firefox", std::nullopt, CallSource::window}},
    };
    for (const auto& c : cases) {
        // Started calls are cleared for each case, while the count of ended calls runs on and is
        // compared with its value from before the closing.
        started.clear();
        auto shape = c.window;
        shape.netName = c.idleTitle;
        const auto window = client->show(shape);
        tick(2);
        EXPECT_TRUE(started.empty()) << c.idleTitle;

        // The same window changes its title, as an application does on joining. One tick is enough
        // to start the call, and two more must not report it again.
        client->setNetName(window, c.meetingTitle);
        tick();
        EXPECT_EQ(started, std::vector<DetectedCall>{c.call}) << c.meetingTitle;
        tick(2);
        EXPECT_EQ(started.size(), 1u);

        const int before = ended;
        client->close(window);
        // A missing window does not end the call at once: after four ticks, 20 seconds, it still
        // stands, and the fifth tick at 25 seconds ends it. A short gap between windows therefore
        // does not split a call.
        tick(4);
        EXPECT_EQ(ended, before);
        tick();
        EXPECT_EQ(ended, before + 1) << c.meetingTitle;
    }
}

class PulseMicrophoneActivityTest : public PulseServerTest {};

TEST_F(PulseMicrophoneActivityTest, AnotherApplicationRecordingTheMicrophoneBecomesTheCandidate) {
    auto connection = PulseConnection::connect({.server = server->address()});
    ASSERT_TRUE(connection);
    PulseAudioProcessList processes(*connection);
    ManualScheduler scheduler;
    CaptureLogSink log;
    MicActivityMonitor monitor({processes, scheduler.makeExecutor("mic"), scheduler, scheduler, &log},
                               getpid());
    std::vector<std::optional<MicActivityMonitor::MicCandidate>> candidates;
    // Every change is recorded, not just the latest, so the comparison below also catches a
    // repeated or premature report.
    monitor.setOnCandidateChanged([&](const auto& candidate) { candidates.push_back(candidate); });

    // Zoom, as the server names it by its executable.
    const auto zoom = server->folder() / "zoom";
    std::filesystem::copy_file("/usr/bin/parecord", zoom, std::filesystem::copy_options::overwrite_existing);
    const pid_t recorder = server->record("mic.monitor", zoom.string());
    ASSERT_GT(recorder, 0);
    // The sound server works in real time while the monitor runs on the manual clock. The stream
    // has to be visible before the monitor starts, or the clock could be moved on while there is
    // nothing to find.
    ASSERT_TRUE(eventually([&] { return !processes.processes().empty(); }));

    monitor.start();
    scheduler.runUntilIdle();
    // Six seconds are enough for the stream to be accepted as a candidate. The list must then hold
    // exactly one entry.
    scheduler.advance(6s);
    EXPECT_EQ(candidates, (std::vector<std::optional<MicActivityMonitor::MicCandidate>>{
                              MicActivityMonitor::MicCandidate{"Zoom", "us.zoom.xos", false}}));

    // It stops recording: once the server has dropped the stream, the grace runs out.
    server->stopRecording();
    // The same wait for the real server, in the other direction. Moving the clock while the stream
    // is still listed would not start the grace period.
    ASSERT_TRUE(eventually([&] { return processes.processes().empty(); }));
    scheduler.advance(7500ms);
    EXPECT_EQ(candidates.back(), std::nullopt);
    // Work still queued after the stop is run while the monitor, the process list and the
    // connection exist.
    monitor.stop();
    scheduler.runUntilIdle();
}

} // namespace
} // namespace velnor
