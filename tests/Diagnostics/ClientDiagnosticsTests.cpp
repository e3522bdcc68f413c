/*
 * Checks that error reports and counts travel from any thread through ClientDiagnostics to the
 * attached reporter, which receives them on the main queue. The switch is tested when a report is
 * made, while the reporter is looked up later, when the queued work runs; several tests depend on
 * this difference. The manual scheduler holds queued work until runUntilIdle(), so a test can
 * change the switch or the reporter in between. The remaining tests fix the text forms of codes,
 * counters and errors.
 */
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Support/Error.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

using namespace velnor;

namespace {

struct Report {
    ClientErrorCode code;
    std::string message;
    ClientDiagnostics::Context context;
    bool onMainQueue;
};

class RecordingReporter final : public ClientErrorReporting {
public:
    explicit RecordingReporter(Executor& mainQueue)
        : mainQueue_(mainQueue) {}

    void reportError(ClientErrorCode code, const std::string& message,
                     const std::map<std::string, std::string>& context) override {
        reports.push_back({code, message, context, mainQueue_.isCurrent()});
    }
    void count(ClientCounter counter, int amount) override {
        // A count arriving off the main queue is left out, so a wrong thread shows up as a wrong
        // total in the tests.
        if (mainQueue_.isCurrent())
            counts[counter] += amount;
    }

    std::vector<Report> reports;
    std::map<ClientCounter, int> counts;

private:
    Executor& mainQueue_;
};

class ClientDiagnosticsTest : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    // Refers to an executor made by `scheduler`, and the reporter below is built with it, so the
    // order of these members matters.
    Executor& mainQueue = scheduler.makeExecutor("main");
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>(mainQueue);
    ClientDiagnostics diagnostics;
};

} // namespace

TEST(ClientErrorCode, HasItsRawTextsInOrder) {
    const std::vector<std::string> expected = {
        "dictation_start_failed", "recording_start_failed",   "capture_failed",
        "recognition_failed",     "empty_recognition_streak", "upload_stuck",
        "pairing_failed",         "permission_missing",       "update_failed",
    };
    ASSERT_EQ(allClientErrorCodes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(toString(allClientErrorCodes[i]), expected[i]);
        EXPECT_EQ(clientErrorCodeFromString(expected[i]), allClientErrorCodes[i]);
    }
    EXPECT_EQ(toString(ClientErrorCode::pairingFailed), "pairing_failed");
    EXPECT_EQ(counterName(ClientErrorCode::captureFailed), "error_capture_failed");
    // Parsing is exact: case, the identifier's own spelling and a trailing space each make the
    // text unknown.
    for (const char* unknown : {"", "Pairing_Failed", "pairingFailed", "pairing_failed "})
        EXPECT_FALSE(clientErrorCodeFromString(unknown).has_value()) << unknown;
}

TEST_F(ClientDiagnosticsTest, IsDisabledAtStartAndThenDropsEverything) {
    EXPECT_FALSE(diagnostics.isEnabled());
    diagnostics.attach(reporter, mainQueue);
    diagnostics.error(ClientErrorCode::captureFailed, "lost", {});
    // The report is dropped before anything is posted, so the main queue has no work at all.
    EXPECT_FALSE(scheduler.hasReadyWork());
    scheduler.runUntilIdle();
    EXPECT_TRUE(reporter->reports.empty());
}

TEST_F(ClientDiagnosticsTest, CountsReachTheReporterOnTheMainQueueOnlyWhileEnabled) {
    diagnostics.attach(reporter, mainQueue);
    diagnostics.count(ClientCounter::transcriptsSent, 1);
    scheduler.runUntilIdle();
    EXPECT_TRUE(reporter->counts.empty());

    diagnostics.setEnabled(true);
    diagnostics.count(ClientCounter::transcriptsSent, 1);
    diagnostics.count(ClientCounter::transcriptsSent, 1);
    diagnostics.count(ClientCounter::recordings, 1);
    scheduler.runUntilIdle();
    // The count made while disabled is not caught up later: three calls were made for
    // transcriptsSent, but the total is 2.
    EXPECT_EQ(reporter->counts, (std::map<ClientCounter, int>{{ClientCounter::recordings, 1},
                                                              {ClientCounter::transcriptsSent, 2}}));
    EXPECT_EQ(counterName(ClientCounter::emptyRecognitions), "empty_recognitions");
    EXPECT_EQ(counterName(ClientCounter::transcriptsSent), "transcripts_sent");
}

TEST_F(ClientDiagnosticsTest, DropsReportsWhileNoReporterIsAttached) {
    diagnostics.setEnabled(true);
    diagnostics.error(ClientErrorCode::pairingFailed, "early", {});
    scheduler.runUntilIdle();

    diagnostics.attach(reporter, mainQueue);
    scheduler.runUntilIdle();
    // Attaching does not replay what was reported earlier; nothing is stored for a later reporter.
    EXPECT_TRUE(reporter->reports.empty());
}

TEST_F(ClientDiagnosticsTest, HandsTheReportToTheReporterOnTheMainQueue) {
    diagnostics.setEnabled(true);
    diagnostics.attach(reporter, mainQueue);
    EXPECT_TRUE(diagnostics.isEnabled());

    diagnostics.error(ClientErrorCode::pairingFailed, "ServerError Velnor 500", {{"step", "pair"}});
    EXPECT_TRUE(reporter->reports.empty()); // not before the main queue runs

    scheduler.runUntilIdle();
    ASSERT_EQ(reporter->reports.size(), 1u);
    const Report& report = reporter->reports[0];
    EXPECT_EQ(report.code, ClientErrorCode::pairingFailed);
    EXPECT_EQ(report.message, "ServerError Velnor 500");
    EXPECT_EQ(report.context, (ClientDiagnostics::Context{{"step", "pair"}}));
    EXPECT_TRUE(report.onMainQueue);
}

TEST_F(ClientDiagnosticsTest, HoldsTheReporterWeakly) {
    diagnostics.setEnabled(true);
    diagnostics.attach(reporter, mainQueue);
    std::weak_ptr<RecordingReporter> weak = reporter;

    diagnostics.error(ClientErrorCode::uploadStuck, "stuck", {});
    // Releases the one owning pointer while a report is queued. The weak pointer expires at once,
    // so neither the diagnostics nor the queued work keeps the reporter alive.
    reporter.reset();
    EXPECT_TRUE(weak.expired());
    scheduler.runUntilIdle(); // the report finds no reporter and is dropped
}

TEST_F(ClientDiagnosticsTest, LooksTheReporterUpWhenTheMainQueueRuns) {
    diagnostics.setEnabled(true);
    diagnostics.attach(reporter, mainQueue);
    diagnostics.error(ClientErrorCode::recognitionFailed, "first", {});

    auto replacement = std::make_shared<RecordingReporter>(mainQueue);
    // Replaces the reporter between the report and its delivery. "first" goes to the replacement,
    // although the original was attached when it was made.
    diagnostics.attach(replacement, mainQueue);
    scheduler.runUntilIdle();

    EXPECT_TRUE(reporter->reports.empty());
    ASSERT_EQ(replacement->reports.size(), 1u);
    EXPECT_EQ(replacement->reports[0].message, "first");
}

TEST_F(ClientDiagnosticsTest, SwitchingOffStopsLaterReports) {
    diagnostics.setEnabled(true);
    diagnostics.attach(reporter, mainQueue);
    diagnostics.error(ClientErrorCode::updateFailed, "one", {});
    diagnostics.setEnabled(false);
    diagnostics.error(ClientErrorCode::updateFailed, "two", {});
    scheduler.runUntilIdle();

    // "one" was queued while enabled and still arrives after switching off, so the switch is not
    // tested again at delivery. "two" is dropped when it is made.
    ASSERT_EQ(reporter->reports.size(), 1u);
    EXPECT_EQ(reporter->reports[0].message, "one");
}

TEST_F(ClientDiagnosticsTest, AcceptsReportsFromManyThreads) {
    diagnostics.setEnabled(true);
    diagnostics.attach(reporter, mainQueue);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 25; ++i)
                diagnostics.error(ClientErrorCode::dictationStartFailed, "busy", {});
        });
    for (auto& thread : threads)
        thread.join();
    // The reporter has no lock of its own. It needs none here, because the 4 × 25 reports are
    // delivered on this thread, after the others were joined.
    scheduler.runUntilIdle();
    EXPECT_EQ(reporter->reports.size(), 100u);
}

TEST(ClientDiagnostics, DescribesAnErrorByTypeDomainAndCode) {
    const Error error = posixError(2, "open");
    EXPECT_TRUE(ClientDiagnostics::describe(error).ends_with(" NSPOSIXErrorDomain 2"))
        << ClientDiagnostics::describe(error);
    // The exception pointer form must give the same text, so a caught error and one passed
    // directly are described alike.
    EXPECT_EQ(ClientDiagnostics::describe(std::make_exception_ptr(error)),
              ClientDiagnostics::describe(error));
}
