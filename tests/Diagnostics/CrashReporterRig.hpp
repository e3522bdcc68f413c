/*
 * Gives the crash reporter tests one object that holds what a reporter depends on and builds
 * reporters from it. A test puts work on the mock scheduler through onMain or drain, the reporter
 * calls the scripted senders, and the test then reads what they recorded, the reporter's queue, or
 * the log records through events. Reporters made from one rig share its data folder and log file,
 * so a second one finds the files the first one left. The rig has to outlive its reporters,
 * because they keep references into it.
 */
#pragma once

// A crash reporter on mock time, in a temporary data folder, with the structured log written to a file
// of that folder (its tail goes into reports) and senders whose answers the test scripts.

#include "Diagnostics/CrashReporter.hpp"
#include "Platform/Sim/FixedSystemInformation.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Server/DiagnosticsSending.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Gzip.hpp"
#include "Support/ManualScheduler.hpp"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace velnor::crashtest {

// What one call to sendDiagnostics was given, kept whether the call then succeeded or threw.
struct SentReport {
    std::string kind;
    std::string event;
    std::optional<std::string> message;
    std::optional<std::string> context;
    std::optional<std::string> log; // decompressed
    std::optional<std::string> appVersion;
};

struct SentSummary {
    std::string day;
    std::map<std::string, std::int64_t> counters;
    std::optional<std::string> appVersion;
};

// Answers from a script: each entry throws its failure, or (empty) succeeds; an empty script succeeds.
class ScriptedSenders final : public DiagnosticsSending, public DailySummarySending {
public:
    using Answer = std::function<void()>;

    explicit ScriptedSenders(Executor& main)
        : main_(main) {}

    // The call is recorded before the delay and the answer, so a failed attempt shows up in
    // reports too. The returned id is the number of calls so far: the first report gets 1, which a
    // test finds again as reportId.
    Task<DiagnosticsResponse> sendDiagnostics(std::string kind, std::string event,
                                              std::optional<std::string> message,
                                              std::optional<std::string> context,
                                              std::optional<std::vector<std::uint8_t>> log,
                                              std::optional<std::string> appVersion) override {
        std::optional<std::string> text;
        if (log)
            text = Gzip::decompress(std::string(log->begin(), log->end()));
        reports.push_back({kind, event, message, context, text, appVersion});
        // With no delay the coroutine does not sleep, so a drain can finish without the clock
        // being advanced.
        if (delay > Duration::zero())
            co_await sleepFor(delay);
        if (!reportAnswers.empty()) {
            // Taken off the script before it is called, because the call may throw and the entry
            // would then answer the next report as well.
            Answer answer = std::move(reportAnswers.front());
            reportAnswers.pop_front();
            if (answer)
                answer();
        } else if (otherwise) {
            otherwise();
        }
        co_return DiagnosticsResponse{"received", static_cast<std::int64_t>(reports.size())};
    }

    // Summaries have a script of their own and ignore both otherwise and delay, so making reports
    // fail leaves summaries succeeding.
    Task<std::string> sendDailySummary(std::string day, std::map<std::string, std::int64_t> counters,
                                       std::optional<std::string> appVersion) override {
        summaries.push_back({day, counters, appVersion});
        if (!summaryAnswers.empty()) {
            Answer answer = std::move(summaryAnswers.front());
            summaryAnswers.pop_front();
            if (answer)
                answer();
        }
        co_return std::string("received");
    }

    std::deque<Answer> reportAnswers;
    std::deque<Answer> summaryAnswers;
    // The answer to reports once the script is used up; none: success.
    Answer otherwise;
    // How long each report upload takes on the scheduler's clock.
    Duration delay{0};
    std::vector<SentReport> reports;
    std::vector<SentSummary> summaries;

private:
    Executor& main_;
};

class ReporterRig {
public:
    ReporterRig() {
        VelLogWriter::Options options;
        options.file = folder.path() / "logs" / "velnor.log";
        options.systemLogSink = &mirror;
        writer =
            std::make_unique<VelLogWriter>(std::move(options), scheduler, scheduler.makeExecutor("vellog"));
        // From here on VelLog calls of the tests and the reporter reach this writer and end up in
        // its file.
        installed.emplace(*writer);
    }

    // Passing false withholds the log path from the reporter, while the writer goes on writing its
    // file, so events still works. The flushLog given below writes nothing, so a test that wants a
    // line in the excerpt must run the scheduler to idle first.
    std::shared_ptr<CrashReporter> make(bool withLog = true) { return make(senders, &senders, withLog); }
    // One that reports through `sender` (the server client, say).
    std::shared_ptr<CrashReporter> make(DiagnosticsSending& sender, DailySummarySending* summarySender,
                                        bool withLog = true) {
        auto reporter = std::make_shared<CrashReporter>(
            CrashReporter::Environment{
                .mainQueue = scheduler,
                .system = system,
                .bundle =
                    BundleInfo("/Applications/Velnor.app",
                               BundleInfo::Dictionary{{"CFBundleShortVersionString", std::string("1.5.0")},
                                                      {"CFBundleVersion", std::string("30")}}),
                .isCustomServerBuild = false,
                .runningTests = true,
                .startRecordingAudioDevices = {},
                .flushLog = [](Duration) { return true; },
                .processIdentifier = [this] { return pid; },
            },
            std::make_unique<DiagnosticsReportQueue>(dataFolder() / "diagnostics-queue"),
            std::make_unique<SessionMarker>(dataFolder()), sender,
            withLog ? std::optional<std::filesystem::path>(*writer->file()) : std::nullopt, summarySender,
            std::make_unique<DailyCounterStore>(dataFolder() / "diagnostics-queue", TimeZone::utc()));
        reporter->sensitiveWords = [] { return std::vector<std::string>{"Анна Петрова", "Студия"}; };
        reporter->appVersion = [] { return std::string("1.5.0 (30)"); };
        return reporter;
    }

    std::filesystem::path dataFolder() const { return folder.path() / "data"; }

    // Runs `work` as main-queue work and what it started, to idle.
    template <class F> auto onMain(F work) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            // Capturing by reference is enough, because the closure runs before this function
            // returns.
            scheduler.post([&] { work(); });
            scheduler.runUntilIdle();
        } else {
            // An optional, so that R needs no default constructor.
            std::optional<R> result;
            scheduler.post([&] { result.emplace(work()); });
            scheduler.runUntilIdle();
            return std::move(*result);
        }
    }
    // Returns how many reports were accepted, or -1 if the drain is still waiting. Running to idle
    // does not move the clock, so a drain held up by senders.delay has to be spawned by the test
    // and the time advanced.
    int drain(CrashReporter& reporter) {
        auto handle = onMain([&] { return spawn(scheduler, reporter.drain()); });
        scheduler.runUntilIdle();
        EXPECT_TRUE(handle.isDone());
        return handle.isDone() ? handle.get() : -1;
    }
    // The contexts of the structured records named `event`, in order.
    std::vector<VelLog::Context> events(std::string_view event) {
        // Lines are written on the writer's own executor, so pending ones must run before the file
        // is read. The whole file is read, so records from earlier steps of a test are found
        // again.
        scheduler.runUntilIdle();
        std::vector<VelLog::Context> found;
        for (const auto& record : readLogEvents(*writer->file()))
            if (record.event == event)
                found.push_back(record.context.value_or(VelLog::Context{}));
        return found;
    }

    ManualScheduler scheduler;
    TempFolder folder;
    CaptureLogSink mirror;
    std::unique_ptr<VelLogWriter> writer;
    // Declared after the writer, so it is destroyed before the writer it was given.
    std::optional<VelLog::ScopedWriter> installed;
    sim::FixedSystemInformation system{"Debian GNU/Linux 12 (bookworm) 6.1.0", std::string("ThinkPad X1")};
    ScriptedSenders senders{scheduler};
    // Asked for at the time of the call, so a test can change it later. It differs from the 4711
    // the tests give a crashed run, so the two cannot be mixed up.
    std::int32_t pid = 5000;
};

} // namespace velnor::crashtest
