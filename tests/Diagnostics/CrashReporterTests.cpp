// The crash reporter on mock time: the launch check, client errors and counters, the drain's tables.

#include "Diagnostics/CrashReporterRig.hpp"
#include "Services/Server/ServerError.hpp"
#include "Services/Server/ServerPayloads.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace velnor;
using namespace velnor::crashtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The reporter is made but not launched, so a test can first leave a marker or set callbacks. Some
// tests replace it with another one from the same rig, which then works on the same queue,
// counters and throttle files.
class CrashReporterTest : public ::testing::Test {
protected:
    // Error reports start a drain; failing uploads keep them in the queue for the assertions.
    CrashReporterTest() {
        // A 503 is a failure that keeps the entry and makes it wait. It answers each report beyond
        // the script until a test sets otherwise to null, after which uploads succeed.
        rig.senders.otherwise = [] { throw ServerError::httpError(503); };
    }

    // Imitates a run of version 1.4.0 (27) with pid 4711 that ended without clearing its marker.
    // It must come before launch, which reads the file and then leaves the marker of the current
    // run in its place.
    void leaveMarker(bool recording, Date startedAt) {
        fs::create_directories(rig.dataFolder());
        atomicReplace(rig.dataFolder() / "session.json",
                      SessionMarker::Session{"1.4.0", "27", startedAt, 4711, recording}.toJsonText());
    }
    std::map<std::string, std::string> context(const DiagnosticsReportEntry& entry) {
        return *CrashReporter::decodeContext(entry.context.value_or("null"));
    }
    // An entry without a log gives an empty string.
    std::string excerpt(const DiagnosticsReportEntry& entry) {
        const auto data = reporter->queue().logData(entry);
        return data ? Gzip::decompress(*data) : std::string();
    }
    std::vector<DiagnosticsReportEntry> entries() { return reporter->queue().entries(); }
    Date now() { return rig.scheduler.now(); }

    ReporterRig rig;
    std::shared_ptr<CrashReporter> reporter = rig.make();
};

} // namespace

// With no marker to find, launch returns false and logs nothing about an earlier session. It still
// writes a marker for this run, with the rig's pid 5000, so that the next launch can judge how
// this one ended.
TEST_F(CrashReporterTest, FirstLaunchQueuesNothing) {
    EXPECT_FALSE(rig.onMain([&] { return reporter->launch("1.5.0", "30"); }));
    EXPECT_EQ(reporter->lastLaunchPreviousSession(), std::nullopt);
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(rig.events("previousSessionUnclean").empty());
    EXPECT_EQ(reporter->marker().session()->pid, 5000);
}

// The report mixes two runs. The message, crashedVersion, wasRecording, sessionSeconds and the
// entry's own version describe the crashed run, while version and build describe the one that
// found the marker.
TEST_F(CrashReporterTest, ALeftoverMarkerBecomesOneScrubbedCrashReport) {
    VelLog::info(VelLog::Category::system, "meetingStarted", {{"peer", "звонок Анна Петрова"}});
    VelLog::debug(VelLog::Category::system, "debugDetail", {{"x", "y"}});
    rig.scheduler.runUntilIdle();
    // 3725 s is one hour, two minutes and five seconds; it comes back unchanged as sessionSeconds.
    leaveMarker(true, now() - 3725s);
    // The extra context is laid over the reporter's own: its os replaces the system's value, and
    // dictation is added as a new key.
    reporter->extraContext = [] {
        return CrashReporter::Context{{"os", "from extra"}, {"dictation", "true"}};
    };

    EXPECT_TRUE(rig.onMain([&] { return reporter->launch("1.5.0", "30"); }));
    ASSERT_TRUE(reporter->lastLaunchPreviousSession());
    EXPECT_EQ(reporter->lastLaunchPreviousSession()->pid, 4711);
    EXPECT_EQ(rig.events("previousSessionUnclean"),
              (std::vector<VelLog::Context>{{{"build", "27"}, {"recording", "true"}, {"version", "1.4.0"}}}));

    const auto queued = entries();
    ASSERT_EQ(queued.size(), 1u);
    const DiagnosticsReportEntry& crash = queued[0];
    EXPECT_EQ(crash.kind, "crash");
    EXPECT_EQ(crash.event, "app_crash");
    EXPECT_EQ(crash.message, "unclean shutdown during recording");
    EXPECT_EQ(crash.appVersion, "1.4.0 (27)");
    // The pid comes from the marker, not from the running process, whose pid is 5000.
    EXPECT_EQ(crash.crashedPid, 4711);
    EXPECT_EQ(context(crash), (std::map<std::string, std::string>{{"arch", "x86_64"},
                                                                  {"build", "30"},
                                                                  {"channel", "production"},
                                                                  {"crashedVersion", "1.4.0 (27)"},
                                                                  {"detectedBy", "sessionMarker"},
                                                                  {"dictation", "true"},
                                                                  {"model", "ThinkPad X1"},
                                                                  {"os", "from extra"},
                                                                  {"sessionSeconds", "3725"},
                                                                  {"version", "1.5.0"},
                                                                  {"wasRecording", "true"}}));
    const std::string log = excerpt(crash);
    EXPECT_NE(log.find("meetingStarted"), std::string::npos);
    // Finding the replacement shows that the line was kept and only the name in it was changed.
    EXPECT_NE(log.find("<user>"), std::string::npos) << log;
    EXPECT_EQ(log.find("Анна"), std::string::npos);
    EXPECT_EQ(log.find("debugDetail"), std::string::npos) << "only reportable lines";
    // The queue remembers pid and version of the crash, so another source that learns of the same
    // crash can ask first and avoid a second report.
    EXPECT_TRUE(reporter->queue().wasReported(4711, now(), [](const auto& v) { return v == "1.4.0 (27)"; }));
}

// A start one hour ahead of the clock would give -3600 seconds, so the length is held at 0. The
// marker still counts as a crash, and without a log path the report is queued with no excerpt.
TEST_F(CrashReporterTest, ACrashWithoutALogOrWithAStartInTheFuture) {
    reporter = rig.make(false);
    leaveMarker(false, now() + 1h);
    EXPECT_TRUE(rig.onMain([&] { return reporter->launch("1.5.0", "30"); }));
    const auto crash = entries().at(0);
    EXPECT_EQ(crash.message, "unclean shutdown");
    EXPECT_EQ(context(crash)["sessionSeconds"], "0");
    EXPECT_EQ(context(crash)["wasRecording"], "false");
    EXPECT_EQ(crash.logFile, std::nullopt);
}

// Switching reporting off does not hide the crash from the program: the earlier session is still
// remembered and logged. But launch returns false, queues no crash, and clears what was gathered
// while reporting was on.
TEST_F(CrashReporterTest, ALeftoverMarkerWhileDisabledPurgesInstead) {
    rig.onMain([&] {
        reporter->count(ClientCounter::dictations, 1);
        reporter->reportError(ClientErrorCode::captureFailed, "lost", {});
    });
    // The upload that this error started failed with the fixture's 503, so there is an entry for
    // the purge to remove.
    ASSERT_EQ(entries().size(), 1u);
    leaveMarker(true, now() - 10s);
    reporter->isEnabled = [] { return false; };
    EXPECT_FALSE(rig.onMain([&] { return reporter->launch("1.5.0", "30"); }));
    EXPECT_TRUE(reporter->lastLaunchPreviousSession());
    EXPECT_EQ(rig.events("previousSessionUnclean").size(), 1u);
    EXPECT_TRUE(entries().empty());
    // Purging empties the store files to a bare object and leaves the files themselves in place.
    EXPECT_EQ(readFile(reporter->counters().url()), "{}");
    EXPECT_EQ(readFile(reporter->throttle().url()), "{}");
}

// Words are matched without regard to case, in Cyrillic too, so "анна петрова" becomes <user>. The
// two-letter word "Ан" is not replaced, although it is in the list. The list is the one passed in,
// not the rig's sensitiveWords.
TEST_F(CrashReporterTest, ContextJsonIsScrubbedSortedAndCompact) {
    EXPECT_EQ(
        CrashReporter::json({{"b", "у анна петрова"}, {"a", "Ан"}, {"Студия", "x"}}, {"Анна Петрова", "Ан"}),
        R"({"a":"Ан","b":"у <user>","Студия":"x"})");
    EXPECT_EQ(CrashReporter::decodeContext(R"({"a":"1"})"), (CrashReporter::Context{{"a", "1"}}));
    // Decoding accepts an object whose values are strings; an array, a number as value and broken
    // JSON give no context at all instead of a partial one.
    for (const std::string text : {"", "[]", R"({"a":1})", "{bad"})
        EXPECT_EQ(CrashReporter::decodeContext(text), std::nullopt) << text;
    // The reporter was made before this assignment and still sees the new system, whose missing
    // model is written as a question mark.
    rig.system = sim::FixedSystemInformation("os", std::nullopt);
    EXPECT_EQ(reporter->buildContext()["model"], "?");
}

// Counting and reporting are separate: three errors of one code raise the counter to 3 but queue
// one report. Its message is the first line with text in it, scrubbed, so the two leading line
// breaks and the word "second" are gone.
TEST_F(CrashReporterTest, ErrorsAreCountedEveryTimeAndReportedOnceADayPerCode) {
    rig.onMain([&] {
        reporter->reportError(ClientErrorCode::recordingStartFailed, "\n\nfirst line Анна Петрова\nsecond",
                              {});
        reporter->reportError(ClientErrorCode::recordingStartFailed, "again", {});
    });
    // Ten minutes are more than the 60 s wait after the first failed upload, so any drain started
    // now would send the report again. The single recorded upload below thus shows that an error
    // held back by the throttle starts no drain.
    rig.scheduler.advance(10min);
    rig.onMain([&] { reporter->reportError(ClientErrorCode::recordingStartFailed, "later", {}); });
    EXPECT_EQ(reporter->counters().counters(reporter->counters().dayKey(now()), "1.5.0 (30)"),
              (DailyCounterStore::Counters{{"error_recording_start_failed", 3}}));
    const auto queued = entries();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "error");
    EXPECT_EQ(queued[0].event, "recording_start_failed");
    EXPECT_EQ(queued[0].message, "first line <user>");
    EXPECT_EQ(queued[0].appVersion, "1.5.0 (30)");
    EXPECT_EQ(rig.events("diagnosticsErrorQueued"),
              (std::vector<VelLog::Context>{{{"code", "recording_start_failed"}}}));
    ASSERT_EQ(rig.senders.reports.size(), 1u) << "a queued error starts a drain";
    EXPECT_EQ(rig.senders.reports[0].message, "first line <user>");

    // A day later the same code may be reported again. The first report is still queued, because
    // its uploads fail, which makes two entries.
    rig.scheduler.advance(24h);
    rig.onMain([&] { reporter->reportError(ClientErrorCode::recordingStartFailed, "next day", {}); });
    EXPECT_EQ(entries().size(), 2u);
}

// The message is cut to its first line and to 500 characters, so 600 of them lose the last 100.
// One made of line breaks alone has no such line and is kept as it is.
TEST_F(CrashReporterTest, TheMessageAndContextOfAnError) {
    struct Case {
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "capture_failed"},
        {"\n\n", "\n\n"},
        {std::string(600, 'x') + "\nrest", std::string(500, 'x')},
        {"ok\n", "ok"},
    };
    reporter->throttle().reset();
    for (const Case& c : cases) {
        // The cases share one error code, so without the reset the throttle would hold back all
        // but the first report. The queue is emptied because the failing uploads leave each entry
        // in it.
        reporter->throttle().reset();
        reporter->queue().removeAll();
        rig.onMain([&] {
            reporter->reportError(ClientErrorCode::captureFailed, c.message, {{"os", "caller"}});
        });
        const auto queued = entries();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].message, c.expected);
        EXPECT_EQ(context(queued[0])["os"], "caller") << "the caller's key wins";
    }
}

// A reporter without a log path and one whose log file is missing both still queue the report;
// just the excerpt is left out.
TEST_F(CrashReporterTest, NoLogFileOrAnEmptyLogGivesAReportWithoutExcerpt) {
    reporter = rig.make(false);
    rig.onMain([&] { reporter->reportError(ClientErrorCode::pairingFailed, "m", {}); });
    EXPECT_EQ(entries().at(0).logFile, std::nullopt);

    reporter = rig.make(true);
    // The new reporter opens the files of the one before, so its queue already holds a
    // pairingFailed report and its throttle has seen the code.
    reporter->queue().removeAll();
    reporter->throttle().reset();
    fs::remove(*rig.writer->file());
    rig.onMain([&] { reporter->reportError(ClientErrorCode::pairingFailed, "m", {}); });
    EXPECT_EQ(entries().at(0).logFile, std::nullopt) << "a missing log file";
}

// While reporting is off, errors and counts are dropped before any store is touched. The files are
// not even created, unlike the purge at launch, which leaves them emptied.
TEST_F(CrashReporterTest, DisabledReportingChangesNoFile) {
    reporter->isEnabled = [] { return false; };
    rig.onMain([&] {
        reporter->reportError(ClientErrorCode::captureFailed, "m", {});
        reporter->count(ClientCounter::recordings, 1);
    });
    EXPECT_FALSE(fs::exists(reporter->counters().url()));
    EXPECT_FALSE(fs::exists(reporter->throttle().url()));
    EXPECT_TRUE(entries().empty());
}

// --- The drain ---

namespace {

// Queues a report with a made-up history: enqueue knows no attempts, so the new entry is read
// back, given the number and saved. The returned copy has the id and log file name by which a test
// finds it later. No wait is set, so the report is due at once.
DiagnosticsReportEntry queueReport(CrashReporter& reporter, const std::string& event, std::int64_t attempts,
                                   Date now) {
    reporter.queue().enqueue("error", event, "m", std::nullopt, Gzip::compress("line of " + event),
                             "1.5.0 (30)", std::nullopt, now);
    // Entries are ordered from oldest to newest, so the last one is the one just added.
    DiagnosticsReportEntry entry = reporter.queue().entries().back();
    entry.attempts = attempts;
    reporter.queue().update(entry);
    return entry;
}

// Turns an error into a script entry that throws it later. The argument is usually a temporary, so
// it must be copied, and copied as its real type: throwing through the base reference would cut it
// down to std::exception and the reporter could not tell the cases apart.
std::function<void()> fails(const std::exception& error) {
    if (auto* limited = dynamic_cast<const DiagnosticsRateLimited*>(&error))
        return [copy = *limited] { throw copy; };
    if (auto* server = dynamic_cast<const ServerError*>(&error))
        return [copy = *server] { throw copy; };
    // Any other type becomes this one decoding error, whatever the argument said.
    return [copy = DecodingError::corrupted("not the answer")] { throw copy; };
}

} // namespace

// Failures that may pass count an attempt and wait 60 s, doubled each time: the second waits 120,
// the fourth 480. The tenth would reach 60 x 512 = 30720 and is held at 21600, six hours. The
// twentieth removes the report. A 429 or a missing or revoked login counts no attempt and ends the
// drain, as the next report would meet the same answer. 400, 404, 413 and 422 drop the report and
// log the code.
TEST_F(CrashReporterTest, EachAnswerDecidesTheReportsFate) {
    rig.senders.otherwise = nullptr;
    struct Case {
        std::string name;
        std::function<void()> answer;
        std::int64_t attemptsBefore;
        // Expected: none when removed.
        std::optional<std::int64_t> attemptsAfter;
        std::optional<double> waitSeconds;
        // Whether the drain goes on to the second report after this answer.
        bool nextIsSent;
        // The code in the diagnosticsDropped record. It is unset for the twentieth failure as
        // well, where the report goes without such a record.
        std::optional<std::string> droppedCode;
    };
    const std::vector<Case> cases = {
        {"500, first failure", fails(ServerError::httpError(500)), 0, 1, 60, true, {}},
        {"503, fourth failure", fails(ServerError::httpError(503)), 3, 4, 480, true, {}},
        {"tenth failure", fails(ServerError::httpError(500)), 9, 10, 21600, true, {}},
        {"twentieth failure", fails(ServerError::httpError(500)), 19, {}, {}, true, {}},
        {"401 without the revoked reason", fails(ServerError::httpError(401)), 0, 1, 60, true, {}},
        {"an answer that does not decode", fails(DecodingError::corrupted("x")), 1, 2, 120, true, {}},
        {"an unusable address", fails(ServerError::invalidServerURL("bad")), 0, 1, 60, true, {}},
        {"429 Retry-After 10", fails(DiagnosticsRateLimited(10.0)), 2, 2, 60, false, {}},
        {"429 Retry-After 7200", fails(DiagnosticsRateLimited(7200.0)), 0, 0, 7200, false, {}},
        {"429 without Retry-After", fails(DiagnosticsRateLimited(std::nullopt)), 0, 0, 3600, false, {}},
        {"429 Retry-After huge", fails(DiagnosticsRateLimited(1e300)), 0, 0, 1'209'600, false, {}},
        {"429 Retry-After infinite", fails(DiagnosticsRateLimited(HUGE_VAL)), 0, 0, 1'209'600, false, {}},
        {"revoked", fails(ServerError::unauthorized()), 4, 4, std::nullopt, false, {}},
        {"no token", fails(ServerError::notAuthenticated()), 0, 0, std::nullopt, false, {}},
        {"422", fails(ServerError::validationFailed({"kind"}, "{}")), 0, {}, {}, true, "422"},
        {"400", fails(ServerError::httpError(400)), 0, {}, {}, true, "400"},
        {"404", fails(ServerError::httpError(404)), 0, {}, {}, true, "404"},
        {"413", fails(ServerError::httpError(413)), 0, {}, {}, true, "413"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reporter->queue().removeAll();
        rig.senders.reports.clear();
        // The log file grows over all cases, so drops are compared with the number before this
        // case.
        const std::size_t droppedBefore = rig.events("diagnosticsDropped").size();
        const DiagnosticsReportEntry entry = queueReport(*reporter, "first", c.attemptsBefore, now());
        queueReport(*reporter, "second", 0, now());
        // One answer for the first report; the second finds the script used up and succeeds, if
        // the drain gets that far.
        rig.senders.reportAnswers = {c.answer};
        const Date drainedAt = now();

        // The result counts accepted reports, so the failed first one adds nothing.
        EXPECT_EQ(rig.drain(*reporter), c.nextIsSent ? 1 : 0);
        const auto left = entries();
        const auto found =
            std::find_if(left.begin(), left.end(), [&](const auto& e) { return e.id == entry.id; });
        if (!c.attemptsAfter) {
            EXPECT_EQ(found, left.end());
            // The excerpt lies in a file of its own, which must go together with its entry.
            EXPECT_FALSE(fs::exists(reporter->queue().directory() / *entry.logFile));
        } else {
            ASSERT_NE(found, left.end());
            EXPECT_EQ(found->attempts, *c.attemptsAfter);
            if (c.waitSeconds)
                EXPECT_EQ(found->notBefore,
                          drainedAt + std::chrono::seconds(static_cast<std::int64_t>(*c.waitSeconds)));
            else
                EXPECT_EQ(found->notBefore, std::nullopt);
        }
        // The senders record failed calls too: two calls mean that the drain went on, one that it
        // stopped.
        EXPECT_EQ(rig.senders.reports.size(), c.nextIsSent ? 2u : 1u);
        const auto dropped = rig.events("diagnosticsDropped");
        if (c.droppedCode) {
            ASSERT_EQ(dropped.size(), droppedBefore + 1);
            EXPECT_EQ(dropped.back().at("code"), *c.droppedCode);
        } else {
            EXPECT_EQ(dropped.size(), droppedBefore);
        }
    }
}

// One drain sends at most five reports. Of the six due ones r5 is left for the second drain, and
// the waiting one goes in the third, when its one second has passed.
TEST_F(CrashReporterTest, ADrainSendsFiveDueReportsOldestFirst) {
    rig.senders.otherwise = nullptr;
    for (int n = 0; n < 6; ++n)
        queueReport(*reporter, "r" + std::to_string(n), 0, now());
    DiagnosticsReportEntry waiting = queueReport(*reporter, "waiting", 0, now());
    waiting.notBefore = now() + 1s;
    reporter->queue().update(waiting);

    EXPECT_EQ(rig.drain(*reporter), 5);
    ASSERT_EQ(rig.senders.reports.size(), 5u);
    EXPECT_EQ(rig.senders.reports[0].event, "r0");
    EXPECT_EQ(rig.senders.reports[0].log, "line of r0");
    // The id is the one the rig's sender answered with, 1 for its first call.
    EXPECT_EQ(rig.events("diagnosticsSent").front(), (VelLog::Context{{"event", "r0"}, {"reportId", "1"}}));
    EXPECT_EQ(rig.drain(*reporter), 1) << "the sixth; the waiting one is not due";
    rig.scheduler.advance(1s);
    EXPECT_EQ(rig.drain(*reporter), 1);
    EXPECT_TRUE(entries().empty());
}

// The first drain sleeps in its upload while the second is tried, which returns 0 at once instead
// of sending the same report twice. Switching reporting off does not take back the upload under
// way: it still counts as sent, but the next report stays behind.
TEST_F(CrashReporterTest, DrainsNeverOverlapAndStopWhenSwitchedOff) {
    rig.senders.otherwise = nullptr;
    queueReport(*reporter, "slow", 0, now());
    queueReport(*reporter, "next", 0, now());
    rig.senders.delay = 5s;
    // Spawned directly, because rig.drain expects the drain to finish without the clock moving.
    auto first = rig.onMain([&] { return spawn(rig.scheduler, reporter->drain()); });
    EXPECT_EQ(rig.drain(*reporter), 0) << "a drain while another waits for the server";
    bool enabled = true;
    // The flag is read through a reference, so the change made below reaches the drain already
    // running.
    reporter->isEnabled = [&] { return enabled; };
    enabled = false;
    rig.scheduler.advance(5s);
    ASSERT_TRUE(first.isDone());
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(rig.senders.reports.size(), 1u) << "switched off in the middle: the loop ends";
}

// The answer to the first report deletes the second one, as a purge during an upload could. The
// drain has to look at the queue again after each upload; working from a list made at its start
// would send a report that no longer exists.
TEST_F(CrashReporterTest, AReportRemovedDuringTheDrainEndsTheLoop) {
    rig.senders.otherwise = nullptr;
    queueReport(*reporter, "first", 0, now());
    const auto second = queueReport(*reporter, "second", 0, now());
    rig.senders.reportAnswers = {[&] { reporter->queue().remove(second.id); }};
    EXPECT_EQ(rig.drain(*reporter), 1);
    EXPECT_EQ(rig.senders.reports.size(), 1u);
}

// The interval is counted from the start, not from the first drain: the first comes at 30 s and
// the second at 29 + 1 + 869 + 1 = 900 s, which is 870 s after the first.
TEST_F(CrashReporterTest, TheTimerDrainsThirtySecondsAfterStartAndThenEveryInterval) {
    rig.senders.otherwise = nullptr;
    queueReport(*reporter, "a", 0, now());
    rig.onMain([&] { reporter->startDraining(900s); });
    rig.scheduler.advance(29s);
    EXPECT_TRUE(rig.senders.reports.empty());
    rig.scheduler.advance(1s);
    EXPECT_EQ(rig.senders.reports.size(), 1u);
    // Queued directly, which starts no drain, so the timer alone can send it.
    queueReport(*reporter, "b", 0, now());
    rig.scheduler.advance(869s);
    EXPECT_EQ(rig.senders.reports.size(), 1u);
    rig.scheduler.advance(1s);
    EXPECT_EQ(rig.senders.reports.size(), 2u);

    // This report stays due to the end of the test, so any drain after stop or after the reporter
    // is gone would show up as a third upload.
    queueReport(*reporter, "c", 0, now());
    rig.onMain([&] { reporter->stop(); });
    rig.scheduler.advance(3600s);
    EXPECT_EQ(rig.senders.reports.size(), 2u);

    rig.onMain([&] { reporter->startDraining(900s); });
    // The fixture held the last reference, so this destroys the reporter while its timer is still
    // set.
    reporter.reset();
    rig.scheduler.advance(3600s);
    EXPECT_EQ(rig.senders.reports.size(), 2u) << "the timer holds the reporter weakly";
}

// One drain sends at most three summaries, oldest day first, so D1 is left even when all are
// received. A 422 drops its day, goes on and uses up one of the three. 400 and 413 drop the day
// and stop. A 404, which would drop a report, keeps the day here and stops, as do 503 and a
// revoked token.
TEST_F(CrashReporterTest, SummariesFollowTheirOwnTable) {
    const Date today = now();
    auto count = [&](int daysBack) {
        reporter->counters().increment("dictations", daysBack, today - daysBack * 24h, "1.5.0 (30)");
    };
    struct Case {
        std::string name;
        std::vector<std::function<void()>> answers;
        std::vector<std::string> sentDays;
        std::vector<std::string> keptDays;
    };
    const std::vector<Case> cases = {
        {"all received", {}, {"D4", "D3", "D2"}, {"D1"}},
        {"404 keeps and stops", {fails(ServerError::httpError(404))}, {"D4"}, {"D4", "D3", "D2", "D1"}},
        {"422 drops and goes on",
         {fails(ServerError::validationFailed({}, "")), {}, {}},
         {"D4", "D3", "D2"},
         {"D1"}},
        {"400 drops and stops", {fails(ServerError::httpError(400))}, {"D4"}, {"D3", "D2", "D1"}},
        {"413 drops and stops", {fails(ServerError::httpError(413))}, {"D4"}, {"D3", "D2", "D1"}},
        {"503 keeps and stops", {fails(ServerError::httpError(503))}, {"D4"}, {"D4", "D3", "D2", "D1"}},
        {"revoked keeps and stops", {fails(ServerError::unauthorized())}, {"D4"}, {"D4", "D3", "D2", "D1"}},
    };
    // Turns a day key back into D1 to D4 for readable tables. An unknown key is returned
    // unchanged, so it shows in the failure message.
    auto dayName = [&](const std::string& key) {
        for (int back = 1; back <= 4; ++back)
            if (reporter->counters().dayKey(today - back * 24h) == key)
                return "D" + std::to_string(back);
        return key;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reporter->counters().removeAll();
        for (int back = 1; back <= 4; ++back)
            count(back);
        count(0);
        rig.senders.summaries.clear();
        rig.senders.summaryAnswers = std::deque<std::function<void()>>(c.answers.begin(), c.answers.end());
        // The number of reports sent does not matter here, as the test looks at the summaries.
        rig.drain(*reporter);
        std::vector<std::string> sent;
        for (const auto& summary : rig.senders.summaries) {
            sent.push_back(dayName(summary.day));
            EXPECT_EQ(summary.appVersion, "1.5.0 (30)");
        }
        EXPECT_EQ(sent, c.sentDays);
        std::vector<std::string> kept;
        // The clock stands still in this test, so the days are judged by the same today that they
        // were counted from.
        for (const auto& day : reporter->counters().completedDays(today))
            kept.push_back(dayName(day.day));
        EXPECT_EQ(kept, c.keptDays);
        EXPECT_FALSE(reporter->counters().counters(reporter->counters().dayKey(today), "1.5.0 (30)").empty());
    }
}

// A waiting upload is reported once the reporter has been up for a while, so that a recording left
// over from a long time offline gets a chance to go out first. The drain does the check: at 0
// minutes it stays silent, at 40 minutes it queues upload_stuck.
TEST_F(CrashReporterTest, AStuckUploadIsReportedOnceAfterHalfAnHourOfUptime) {
    std::optional<CrashReporter::PendingUpload> oldest = CrashReporter::PendingUpload{now() - 2h, 1};
    reporter->oldestPendingUpload = [&] { return oldest; };
    rig.drain(*reporter);
    EXPECT_TRUE(entries().empty()) << "up only now";
    rig.scheduler.advance(40min);
    // Moved along with the clock, so that the upload has again waited exactly two hours.
    oldest->enqueuedAt = now() - 2h;
    rig.drain(*reporter);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].event, "upload_stuck");
    EXPECT_EQ(entries()[0].message, "recording not delivered for over an hour");
    EXPECT_EQ(context(entries()[0])["hoursWaiting"], "2");
    EXPECT_EQ(context(entries()[0])["retries"], "1");
    // With the throttle cleared, the daily limit no longer holds a repeat back. The counter, which
    // rises with every error, staying at 1 shows that the reporter remembers which upload it has
    // reported.
    reporter->throttle().reset();
    rig.drain(*reporter);
    rig.drain(*reporter);
    EXPECT_EQ(reporter->counters()
                  .counters(reporter->counters().dayKey(now()), "1.5.0 (30)")
                  .at("error_upload_stuck"),
              1)
        << "the same upload is reported once";

    // Another upload, older than the first but with 0 retries: waiting time alone is not enough
    // for a report.
    oldest = CrashReporter::PendingUpload{now() - 5h, 0};
    reporter->queue().removeAll();
    rig.drain(*reporter);
    EXPECT_TRUE(entries().empty()) << "never retried";
}

// Eight threads call the facade 25 times each, every thread with an error code of its own. That
// makes 8 x 25 = 200 dictations and 25 errors per code, and the throttle lets one report per code
// through.
TEST_F(CrashReporterTest, ManyThreadsReportingThroughTheFacadeLoseNothing) {
    // Uploads must succeed here: a failed one would be recorded by the sender and also stay
    // queued, and so count twice in the sum at the end.
    rig.senders.otherwise = nullptr;
    ClientDiagnostics facade;
    facade.attach(reporter, rig.scheduler);
    facade.setEnabled(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&facade, t] {
            for (int n = 0; n < 25; ++n) {
                facade.count(ClientCounter::dictations, 1);
                facade.error(allClientErrorCodes[static_cast<std::size_t>(t)], "failure", {});
            }
        });
    for (auto& thread : threads)
        thread.join();
    // The reporter's work is run here on the test's thread, after all callers have ended.
    rig.scheduler.runUntilIdle();
    const auto counters = reporter->counters().counters(reporter->counters().dayKey(now()), "1.5.0 (30)");
    EXPECT_EQ(counters.at("dictations"), 200);
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(counters.at(counterName(allClientErrorCodes[static_cast<std::size_t>(t)])), 25);
    // Some reports may be sent already and others still be queued, as a drain has its limit, so
    // the two numbers are added.
    EXPECT_EQ(entries().size() + rig.senders.reports.size(), 8u) << "one report per code";
}
