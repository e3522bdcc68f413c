// The crash reporter against the loopback test server: real uploads through curl, the server's scripted
// faults, the back-off on the scheduler's time.

#include "Diagnostics/CrashReporterRig.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Support/Files.hpp"
#include "Support/SerialQueue.hpp"
#include "test-server/TestServer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace velnor;
using namespace velnor::crashtest;
using namespace std::chrono_literals;
using testserver::Answer;

namespace {

// Joins a reporter to a real client and server while its clock stays mocked. The member order
// matters: the client uses the transport, the scheduler and the queue declared above it, and the
// reporter, declared last, is destroyed before the client it sends through.
class CrashReportsToTheServer : public ::testing::Test {
protected:
    // The client is built with a placeholder address and gets the real one, with a token, once the
    // server has been started. The reporter already refers to this same client, so it needs no
    // change.
    CrashReportsToTheServer() {
        server.start();
        client.configure(server.baseURL(), std::string("device-token"));
    }

    // One drain to its end, the uploads on real threads.
    int drain() {
        // onMain returns when the scheduler is idle, which can be while curl is still busy on
        // another thread. runUntil therefore waits for the drain itself, with a limit of 60 s.
        auto handle = rig.onMain([&] { return spawn(rig.scheduler, reporter->drain()); });
        EXPECT_TRUE(rig.scheduler.runUntil([&] { return handle.isDone(); }, 60s));
        return handle.isDone() ? handle.get() : -1;
    }
    // Puts a report straight into the queue, past the error throttle and without starting a drain.
    // Its version differs from the client's 1.5.0 (30), so a test can tell that the version of the
    // entry is the one sent.
    void queueError(const std::string& event) {
        reporter->queue().enqueue("error", event, "m", R"({"k":"v"})", Gzip::compress("excerpt"),
                                  "1.4.0 (27)", std::nullopt, rig.scheduler.now());
    }
    DiagnosticsReportEntry only() {
        const auto entries = reporter->queue().entries();
        // EXPECT, because ASSERT cannot be used in a function that returns a value. With no entry
        // the caller gets a blank one and its own checks fail.
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? DiagnosticsReportEntry{} : entries[0];
    }

    ReporterRig rig;
    testserver::TestServer server;
    CurlHttpTransport transport;
    SerialQueue clientQueue{"com.velnor.test.ServerClient"};
    ServerClient client{*Url::parse("http://127.0.0.1:1"),
                        std::nullopt,
                        transport,
                        rig.scheduler,
                        clientQueue,
                        ServerClient::Options{.appVersion = std::string("1.5.0 (30)")}};
    std::shared_ptr<CrashReporter> reporter = rig.make(client, &client);
};

} // namespace

// Follows a crash from the leftover marker to the server: launch finds the marker and queues a
// report, and the drain uploads it and empties the queue. The report carries the version of the
// crashed run, 1.4.0 (27), not that of the running one, 1.5.0 (30).
TEST_F(CrashReportsToTheServer, TheCrashOfTheLastRunArrivesWithItsExcerpt) {
    VelLog::info(VelLog::Category::system, "callJoined", {{"peer", "Анна Петрова"}});
    // The line has to be in the log file before launch takes the excerpt from it.
    rig.scheduler.runUntilIdle();
    std::filesystem::create_directories(rig.dataFolder());
    atomicReplace(rig.dataFolder() / "session.json",
                  SessionMarker::Session{"1.4.0", "27", rig.scheduler.now() - 60s, 4711, true}.toJsonText());
    ASSERT_TRUE(rig.onMain([&] { return reporter->launch("1.5.0", "30"); }));

    EXPECT_EQ(drain(), 1);
    const auto reports = server.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fields.at("kind"), "crash");
    EXPECT_EQ(reports[0].fields.at("event"), "app_crash");
    EXPECT_EQ(reports[0].fields.at("message"), "unclean shutdown during recording");
    EXPECT_EQ(reports[0].appVersion, "1.4.0 (27)");
    const auto context = nlohmann::json::parse(reports[0].fields.at("context"));
    EXPECT_EQ(context["detectedBy"], "sessionMarker");
    ASSERT_TRUE(reports[0].log);
    EXPECT_EQ(reports[0].log->filename, "log.gz");
    const std::string excerpt = Gzip::decompress(reports[0].log->content);
    EXPECT_NE(excerpt.find("callJoined"), std::string::npos);
    // The name was logged in plain text above, so its absence shows that the excerpt was scrubbed
    // before the upload.
    EXPECT_EQ(excerpt.find("Анна"), std::string::npos);
    EXPECT_TRUE(reporter->queue().entries().empty());
    EXPECT_EQ(rig.events("diagnosticsSent").size(), 1u);
}

// A 429 leaves attempts at 0 and sets a wait: at least 60 s (10 becomes 60), 3600 s when the
// header is missing, negative or not a number, and at most 1,209,600 s, which is 14 days. A
// revoked token sets no wait and counts no attempt. The other kept cases count one attempt and
// wait 60 s, even a 200 whose body cannot be used. 422 and 413 remove the report.
TEST_F(CrashReportsToTheServer, HostileAnswersLoseNoReport) {
    struct Case {
        std::string name;
        Answer answer;
        // The entry afterwards: none when removed.
        std::optional<std::int64_t> attempts;
        std::optional<Duration> wait;
    };
    const std::vector<Case> cases = {
        {"429 Retry-After 10", Answer::rateLimited("10"), 0, 60s},
        {"429 Retry-After 7200", Answer::rateLimited("7200"), 0, 7200s},
        {"429 without Retry-After", Answer::rateLimited(std::nullopt), 0, 3600s},
        {"429 Retry-After not a number", Answer::rateLimited("soon"), 0, 3600s},
        {"429 Retry-After negative", Answer::rateLimited("-30"), 0, 3600s},
        {"429 Retry-After huge", Answer::rateLimited("99999999999999999999999999"), 0, 1'209'600s},
        {"401 revoked", Answer::unauthorized(true), 0, std::nullopt},
        {"401 without the revoked reason", Answer::unauthorized(false), 1, 60s},
        {"2xx that does not decode", Answer::json(200, R"({"status":"ok"})"), 1, 60s},
        {"2xx that is not JSON", Answer::text(200, "<html>"), 1, 60s},
        {"503", Answer::json(503, R"({"detail":"down"})"), 1, 60s},
        {"truncated body", Answer::truncated(R"({"status":"ok","rep)", 200), 1, 60s},
        {"422", Answer::validationError({"kind"}), std::nullopt, std::nullopt},
        {"413", Answer::json(413, "{}"), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An entry kept by the case before would make only() see two.
        reporter->queue().removeAll();
        queueError("capture_failed");
        server.scriptOnce("POST", "/api/v1/diagnostics", c.answer);
        // The wait is compared exactly, so its start is read from the mock clock, which must stand
        // still during the upload.
        const Date drainedAt = rig.scheduler.now();
        EXPECT_EQ(drain(), 0);
        if (!c.attempts) {
            EXPECT_TRUE(reporter->queue().entries().empty());
            continue;
        }
        const DiagnosticsReportEntry entry = only();
        EXPECT_EQ(entry.attempts, *c.attempts);
        EXPECT_EQ(entry.notBefore, c.wait ? std::optional<Date>(drainedAt + *c.wait) : std::nullopt);
        EXPECT_TRUE(reporter->queue().logData(entry)) << "the excerpt stays";
    }
    // A scripted answer takes the place of the server's normal handling, so even the cases with
    // status 200 store no report.
    EXPECT_TRUE(server.reports().empty());
}

// The 500 sets a first wait of 60 s. A second drain at the same moment skips the report, and one
// exactly 60 s later sends it, so a report is due as soon as its wait has run out.
TEST_F(CrashReportsToTheServer, AFailedReportIsDeliveredAfterItsBackOff) {
    queueError("capture_failed");
    server.scriptOnce("POST", "/api/v1/diagnostics", Answer::json(500, "{}"));
    EXPECT_EQ(drain(), 0);
    EXPECT_EQ(drain(), 0) << "not due yet";
    rig.scheduler.advance(60s);
    EXPECT_EQ(drain(), 1);
    ASSERT_EQ(server.reports().size(), 1u);
    EXPECT_EQ(server.reports()[0].appVersion, "1.4.0 (27)");
    EXPECT_EQ(Gzip::decompress(server.reports()[0].log->content), "excerpt");
}

// The two counts of 1 arrive as a single 2. The day has to be over first: a drain on the same day
// sends no summary, while one 24 hours later sends it and takes the day out of the store.
TEST_F(CrashReportsToTheServer, YesterdaysCountersReachTheSummaryToday) {
    rig.onMain([&] {
        reporter->count(ClientCounter::recordings, 1);
        reporter->count(ClientCounter::recordings, 1);
    });
    EXPECT_EQ(drain(), 0);
    EXPECT_TRUE(server.dailySummaries().empty()) << "today is not finished";
    rig.scheduler.advance(24h);
    drain();
    const auto summaries = server.dailySummaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(summaries[0].body)["counters"]["recordings"], 2);
    EXPECT_EQ(summaries[0].appVersion, "1.5.0 (30)");
    EXPECT_TRUE(reporter->counters().completedDays(rig.scheduler.now()).empty());
    EXPECT_EQ(rig.events("diagnosticsSummarySent").size(), 1u);
}
