/*
 * Drives the processing queue on a manual scheduler with a scripted pipeline, so that order,
 * stalls, retries and shutdown are checked without real waiting. A test enqueues jobs, lets the
 * scheduler run, and finds the started ones in the pipeline's list of runs. Through a run it
 * reports stage and progress with the callbacks the queue handed over, and decides when the run
 * ends. The outcome is read from the queue's job list, the stalled jobs collected by the fixture
 * and the two logs. The last test covers the stage names and menu texts on their own.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stage = ProcessingJob::Stage;

// A pipeline the test drives: each run waits until the test finishes it. A cooperative run ends when
// cancelled; a stubborn one (a pipeline stuck in a blocking call) goes on until finished.
class ScriptedPipeline {
public:
    // Shared between the pipeline's coroutine and the test: the test sets `finishRequested`, the
    // coroutine sets `cancelled` and `ended`. `finish` is filled only for a stubborn run, once it
    // waits.
    struct Run {
        ProcessingJob job;
        ProcessingQueue::StageCallback stage;
        ProcessingQueue::ProgressCallback progress;
        bool stubborn = false;
        bool finishRequested = false;
        std::optional<Promise<void>> finish;
        bool cancelled = false;
        bool ended = false;
    };

    ProcessingQueue::Processor processor() {
        // The captured pointer is used only before the first wait. After that the coroutine works
        // on its own `run`, which the shared pointer keeps alive.
        return [this](ProcessingJob job, ProcessingQueue::StageCallback stage,
                      ProcessingQueue::ProgressCallback progress) -> Task<void> {
            auto run = std::make_shared<Run>(Run{std::move(job), std::move(stage), std::move(progress)});
            // Decided once, when the run starts. Changing `stubbornFiles` later affects only runs
            // that start afterwards.
            run->stubborn = stubbornFiles.contains(run->job.micURL.filename().string());
            runs.push_back(run);
            try {
                if (run->stubborn) {
                    // The promise is put into the run so that finish() can resolve it; until then
                    // the coroutine stays suspended here, cancelled or not.
                    auto finished =
                        Promise<void>::await([&run](Promise<void> promise) { run->finish.emplace(promise); });
                    co_await std::move(finished);
                } else {
                    // The request is looked at once per second of scheduler time, so after
                    // finish() a test must advance the clock by 1 s. A cancellation arrives as an
                    // exception out of the sleep.
                    while (!run->finishRequested)
                        co_await sleepFor(1s);
                }
            } catch (const CancellationError&) {
                // The exception stops here, so a cancelled run also gets to `ended` and returns
                // normally.
                run->cancelled = true;
            }
            run->ended = true;
        };
    }

    // Lets the run end at its next wake-up (cooperative) or at once (stubborn).
    void finish(const std::shared_ptr<Run>& run) {
        // Set for both kinds of run, but only a cooperative one reads it; a stubborn one is woken
        // by its promise.
        run->finishRequested = true;
        if (run->finish)
            run->finish->resolve();
    }

    std::vector<std::string> startedFiles() const {
        std::vector<std::string> files;
        for (const auto& run : runs)
            files.push_back(run->job.micURL.filename().string());
        return files;
    }

    // In the order of starting. Ended runs stay in the list, so an index keeps meaning the same
    // run through a test.
    std::vector<std::shared_ptr<Run>> runs;
    std::set<std::string> stubbornFiles;
};

class ProcessingQueueTest : public ::testing::Test {
protected:
    ProcessingQueueTest() {
        VelLogWriter::Options options;
        options.file = folder / "logs" / "velnor.log";
        options.systemLogSink = &mirror;
        writer = std::make_unique<VelLogWriter>(std::move(options), scheduler, logQueue);
        installed.emplace(*writer);
        queue = makeQueue();
    }

    // The queue goes first, so that ending a run cannot start the next job. Then the runs are told
    // to end, since a stubborn one would otherwise wait forever, and 2 s let the sleeping ones
    // wake and see it. Runs that a test has already finished get finish() a second time here.
    ~ProcessingQueueTest() override {
        queue.reset();
        for (const auto& run : pipeline.runs)
            pipeline.finish(run);
        scheduler.advance(2s);
    }

    std::unique_ptr<ProcessingQueue> makeQueue() {
        return std::make_unique<ProcessingQueue>(
            scheduler, files, pipeline.processor(), ProcessingQueue::defaultStallTimeout,
            ProcessingQueue::defaultCheckInterval,
            [this](const ProcessingJob& job) { stalled.push_back(job); });
    }

    // Paths only, no files are created. Every call draws a new id, so two jobs with the same base
    // are two jobs for one recording. With the default duration of 0 the stall limit is 1200 s.
    ProcessingJob job(const std::string& base, double duration = 0,
                      const std::string& systemSuffix = "_system.caf") {
        ProcessingJob job;
        job.id = Uuid::random();
        job.createdAt = scheduler.now();
        job.micURL = folder / (base + "_mic.caf");
        job.systemURL = folder / (base + systemSuffix);
        job.duration = duration;
        return job;
    }

    // Enqueues with the scheduler marked as the running executor, as if called on the main queue.
    void enqueue(const ProcessingJob& job) {
        Executor::RunningScope onMain(&scheduler);
        queue->enqueue(job);
    }

    // Reports as the pipeline does, from the main queue.
    void report(const std::shared_ptr<ScriptedPipeline::Run>& run, Stage stage) {
        Executor::RunningScope onMain(&scheduler);
        run->stage(stage);
    }
    void report(const std::shared_ptr<ScriptedPipeline::Run>& run, double progress) {
        Executor::RunningScope onMain(&scheduler);
        run->progress(progress);
    }

    std::vector<ProcessingJob> listed() { return queue->jobs().get(); }

    // The scheduler runs first so that records still waiting on the log queue reach the file.
    std::vector<VelLog::Event> events(std::string_view name) {
        scheduler.runUntilIdle();
        std::vector<VelLog::Event> found;
        for (auto& event : readLogEvents(folder / "logs" / "velnor.log"))
            if (event.event == name)
                found.push_back(event);
        return found;
    }

    TempFolder folder;
    sim::FakeFileSystem files;
    ManualScheduler scheduler;
    Executor& logQueue = scheduler.makeExecutor("com.velnor.app.vellog");
    CaptureLogSink mirror;
    CaptureLogSink systemLog;
    // Sends what is logged through the default sink to `systemLog`, where the tests look for the
    // queue's messages.
    ScopedDefaultLogSink systemLogScope{systemLog};
    std::unique_ptr<VelLogWriter> writer;
    std::optional<VelLog::ScopedWriter> installed;
    ScriptedPipeline pipeline;
    std::vector<ProcessingJob> stalled;
    // Declared after the scheduler, files, pipeline and stalled list, because it is built from
    // them or calls into them.
    std::unique_ptr<ProcessingQueue> queue;
};

TEST_F(ProcessingQueueTest, JobsRunOneAtATimeInArrivalOrderAndReportTheirStage) {
    const ProcessingJob first = job("recording_20261215_100000");
    const ProcessingJob second = job("recording_20261215_110000");
    enqueue(first);
    enqueue(second);
    scheduler.runUntilIdle();
    // Two jobs are listed but one has started: the second waits for the first to end.
    ASSERT_EQ(pipeline.runs.size(), 1u);
    EXPECT_EQ(listed(), (std::vector{first, second}));

    auto run = pipeline.runs[0];
    report(run, Stage::transcribing);
    report(run, 0.42);
    EXPECT_EQ(listed()[0].stage, Stage::transcribing);
    EXPECT_EQ(listed()[0].transcriptionProgress, 0.42);
    EXPECT_EQ(listed()[0].statusText(), "транскрипция 42%");
    report(run, Stage::transcribing);
    EXPECT_EQ(listed()[0].transcriptionProgress, 0.42) << "transcribing keeps the progress";
    report(run, Stage::merging);
    EXPECT_EQ(listed()[0].transcriptionProgress, 0) << "any other stage resets it";
    EXPECT_EQ(listed()[1], second) << "the waiting job is untouched";

    pipeline.finish(run);
    // One second is the sleep after which the run sees the request; the second job then starts
    // within the same advance.
    scheduler.advance(1s);
    ASSERT_EQ(pipeline.runs.size(), 2u);
    EXPECT_EQ(listed(), std::vector{second});
    // A late report of the finished job changes nothing.
    report(run, 0.9);
    report(run, Stage::sending);
    EXPECT_EQ(listed(), std::vector{second});

    pipeline.finish(pipeline.runs[1]);
    scheduler.advance(1s);
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(queue->hasWorker());
    EXPECT_TRUE(systemLog.contains("Queue drained, worker exited"));

    // The next job starts a new worker.
    enqueue(job("recording_20261215_120000"));
    scheduler.runUntilIdle();
    EXPECT_EQ(pipeline.runs.size(), 3u);
    EXPECT_TRUE(queue->hasWorker());
}

TEST_F(ProcessingQueueTest, TheSameRecordingIsListedOnce) {
    const ProcessingJob running = job("recording_20261215_100000");
    enqueue(running);
    scheduler.runUntilIdle();
    report(pipeline.runs[0], Stage::transcribing);
    const std::vector<ProcessingJob> before = listed();

    ProcessingJob again = job("recording_20261215_100000");
    // Another duration, so that the comparison below would notice if the new job replaced the
    // listed one or changed it.
    again.duration = 60;
    enqueue(again);
    EXPECT_EQ(listed(), before);
    const auto skipped = events("enqueueDuplicateSkipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, VelLog::Level::warn);
    EXPECT_EQ(skipped[0].context, (VelLog::Context{{"micFile", "recording_20261215_100000_mic.caf"}}));

    // The same microphone file with another system file is another job.
    enqueue(job("recording_20261215_100000", 0, "_other_system.caf"));
    EXPECT_EQ(listed().size(), 2u);
}

TEST(ProcessingQueueLimits, StallLimitIsTwiceTheDurationButAtLeast1200Seconds) {
    // Twice 599 is 1198, which is raised to 1200. At 600 both rules give 1200, and from there the
    // duration decides: 900 gives 1800. Zero and negative durations fall back to 1200.
    for (const auto& [duration, limit] : std::vector<std::pair<double, Duration>>{
             {0, 1200s}, {-5, 1200s}, {599, 1200s}, {600, 1200s}, {900, 1800s}, {3600, 7200s}}) {
        ProcessingJob job;
        job.duration = duration;
        EXPECT_EQ(ProcessingQueue::defaultStallTimeout(job), limit) << duration;
    }
}

TEST_F(ProcessingQueueTest, ASilentJobIsCancelledAtTheFirstCheckPastItsLimitAndTheNextOneStarts) {
    const ProcessingJob silent = job("recording_20261215_100000", 900);
    const ProcessingJob next = job("recording_20261215_110000");
    enqueue(silent);
    enqueue(next);
    scheduler.runUntilIdle();
    // The limit (1800 s) runs from the last sign of life, not from the start.
    scheduler.advance(600s);
    // The report at 600 s starts the count again. Measured from the start, the limit would be over
    // at 1800 s.
    report(pipeline.runs[0], 0.1);
    // The clock is now at 2400 s and the silence has lasted exactly 1800 s, which is not yet past
    // the limit.
    scheduler.advance(1800s);
    EXPECT_TRUE(stalled.empty());
    EXPECT_EQ(pipeline.runs.size(), 1u);

    // At 2430 s the silence is 1830 s, so the job is cancelled and the next one starts without
    // anyone finishing the first.
    scheduler.advance(30s);
    ASSERT_EQ(stalled.size(), 1u);
    EXPECT_EQ(stalled[0].id, silent.id);
    EXPECT_TRUE(pipeline.runs[0]->cancelled);
    ASSERT_EQ(pipeline.runs.size(), 2u);
    EXPECT_EQ(pipeline.runs[1]->job.id, next.id);
    EXPECT_EQ(listed(), std::vector{next});

    const auto stalls = events("jobStall");
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(stalls[0].level, VelLog::Level::error);
    EXPECT_EQ(stalls[0].context,
              (VelLog::Context{{"micFile", "recording_20261215_100000_mic.caf"}, {"timeoutSec", "1800"}}));
    EXPECT_TRUE(systemLog.contains("made no progress for 1800 s — cancelled"));

    // The stalled pipeline's late reports do not touch the job that runs now.
    report(pipeline.runs[0], Stage::sending);
    EXPECT_EQ(listed()[0].stage, Stage::queued);
    // The second job has duration 0 and so a limit of 1200 s. Four hours cover that many times
    // over, yet it is added to the stalled list once.
    scheduler.advance(4h);
    EXPECT_EQ(stalled.size(), 2u) << "the next job stalls on its own limit, once";
}

TEST_F(ProcessingQueueTest, AJobThatKeepsReportingIsNeverCancelled) {
    enqueue(job("recording_20261215_100000"));
    scheduler.runUntilIdle();
    auto run = pipeline.runs[0];
    // 24 rounds of 15 minutes make 6 hours, with each gap of 900 s under the limit of 1200 s. The
    // first report has the value 0, the same as before, and must still count as a sign of life:
    // the next one comes 30 minutes after the start.
    for (int minute = 0; minute < 6 * 60; minute += 15) {
        scheduler.advance(15min);
        report(run, minute / 360.0);
    }
    EXPECT_TRUE(stalled.empty());
    EXPECT_FALSE(run->cancelled);
    pipeline.finish(run);
    scheduler.advance(1s);
    EXPECT_TRUE(run->ended);
    EXPECT_TRUE(listed().empty());
}

// After a stall the next job starts at once, but a retry of the stalled recording must not run beside
// its cancelled pipeline while that one may still be touching the same files.
TEST_F(ProcessingQueueTest, ARecordingWhosePipelineStillRunsWaitsForIt) {
    pipeline.stubbornFiles = {"recording_20261215_100000_mic.caf"};
    const ProcessingJob stuck = job("recording_20261215_100000");
    enqueue(stuck);
    scheduler.runUntilIdle();
    // The limit of 1200 s for a job without a duration, and 30 s more for a check to find it
    // exceeded.
    scheduler.advance(1230s);
    ASSERT_EQ(stalled.size(), 1u);
    auto cancelledRun = pipeline.runs[0];
    EXPECT_FALSE(cancelledRun->ended) << "a pipeline stuck in a blocking call ignores the cancellation";

    // The retry of the same recording waits; another recording goes ahead of it.
    pipeline.stubbornFiles.clear();
    const ProcessingJob retry = job("recording_20261215_100000");
    const ProcessingJob other = job("recording_20261215_110000");
    enqueue(retry);
    scheduler.runUntilIdle();
    EXPECT_EQ(pipeline.runs.size(), 1u);
    EXPECT_EQ(listed(), std::vector{retry});
    enqueue(other);
    scheduler.runUntilIdle();
    ASSERT_EQ(pipeline.startedFiles(), (std::vector<std::string>{"recording_20261215_100000_mic.caf",
                                                                 "recording_20261215_110000_mic.caf"}));
    // The other job was enqueued later but runs now, so it has moved ahead of the waiting retry.
    EXPECT_EQ(listed(), (std::vector{other, retry})) << "the running job is the head";

    pipeline.finish(pipeline.runs[1]);
    scheduler.advance(1s);
    // The worker is free, but the first pipeline for this recording has not ended, so the retry
    // still may not start.
    EXPECT_EQ(pipeline.runs.size(), 2u) << "still waiting for the cancelled pipeline";

    pipeline.finish(cancelledRun);
    // No time has to pass here: the stubborn run is woken by its promise, not by a sleep, and its
    // end lets the retry go.
    scheduler.runUntilIdle();
    ASSERT_EQ(pipeline.runs.size(), 3u);
    EXPECT_EQ(pipeline.runs[2]->job.id, retry.id);
}

TEST_F(ProcessingQueueTest, ShutdownRefundsInFlightAttemptsAndStartsNothingMore) {
    const ProcessingJob running = job("recording_20261215_100000");
    const ProcessingJob waiting = job("recording_20261215_110000");
    const ProcessingJob stateless = job("recording_20261215_120000");
    // The state of an attempt under way: two attempts counted, an earlier error text, in flight.
    putJson(RecordingJobState::url(running.micURL),
            RecordingJobState{2, "сбой", std::nullopt, true, false}.toJson());
    const RecordingJobState notInFlight{1, std::nullopt, std::nullopt, false, false};
    putJson(RecordingJobState::url(waiting.micURL), notInFlight.toJson());
    // The raw text is kept, because a comparison of loaded states would miss a file rewritten with
    // the same values.
    const std::string waitingState = readFile(RecordingJobState::url(waiting.micURL));
    enqueue(running);
    enqueue(waiting);
    enqueue(stateless);
    scheduler.runUntilIdle();

    {
        Executor::RunningScope onMain(&scheduler);
        queue->requestShutdown();
    }
    EXPECT_TRUE(queue->isShuttingDown());
    // The interrupted attempt is given back, 2 to 1, and is no longer in flight; the error text
    // stays.
    EXPECT_EQ(RecordingJobState::load(running.micURL, files),
              (RecordingJobState{1, "сбой", std::nullopt, false, false}));
    EXPECT_EQ(readFile(RecordingJobState::url(waiting.micURL)), waitingState);
    // A job that never had a state file does not get one from the shutdown.
    EXPECT_FALSE(fs::exists(RecordingJobState::url(stateless.micURL)));

    // The running job is not cancelled; when it ends the worker leaves the rest listed.
    EXPECT_FALSE(pipeline.runs[0]->cancelled);
    pipeline.finish(pipeline.runs[0]);
    scheduler.advance(1s);
    EXPECT_TRUE(systemLog.contains("Queue drained, worker exited"));
    EXPECT_EQ(listed(), (std::vector{waiting, stateless}));

    const ProcessingJob late = job("recording_20261215_130000");
    enqueue(late);
    // A job that comes after the shutdown is listed, but even an hour later it has not started.
    scheduler.advance(1h);
    EXPECT_EQ(pipeline.runs.size(), 1u);
    EXPECT_EQ(listed().back(), late);
}

TEST_F(ProcessingQueueTest, CallbacksOfAQueueThatIsGoneDoNothing) {
    enqueue(job("recording_20261215_100000"));
    scheduler.runUntilIdle();
    auto run = pipeline.runs[0];
    // Destroying the queue cancels the running pipeline, while the run still holds the callbacks
    // it was given.
    queue.reset();
    scheduler.runUntilIdle();
    EXPECT_TRUE(run->cancelled);
    report(run, Stage::sending);
    report(run, 0.5);
    // An hour is well past the limit of 1200 s, so a stall check that outlived the queue would
    // show up here.
    scheduler.advance(1h);
    EXPECT_TRUE(stalled.empty());
}

TEST(ProcessingJobText, StageNamesAndMenuText) {
    for (const auto& [stage, text, label] : std::vector<std::tuple<Stage, std::string, std::string>>{
             {Stage::queued, "queued", "в очереди"},
             {Stage::transcribing, "transcribing", "транскрипция"},
             {Stage::merging, "merging", "смешивание аудио"},
             {Stage::sending, "sending", "отправка на сервер"}}) {
        EXPECT_EQ(toString(stage), text);
        EXPECT_EQ(stageFromString(text), stage);
        // Qualified because the loop variable `label` hides the function of that name.
        EXPECT_EQ(velnor::label(stage), label);
    }
    // The names are matched with their case, and an unknown name gives no stage rather than a
    // default one.
    EXPECT_EQ(stageFromString("Queued"), std::nullopt);
    EXPECT_EQ(stageFromString(""), std::nullopt);

    ProcessingJob job;
    job.stage = Stage::transcribing;
    // The percentage is cut, not rounded: 0.019 shows 1% and 0.999 shows 99%, so 100% appears only
    // at the end. Below one percent the text says that the model is starting.
    for (const auto& [progress, text] :
         std::vector<std::pair<double, std::string>>{{0, "запуск модели..."},
                                                     {0.009, "запуск модели..."},
                                                     {0.019, "транскрипция 1%"},
                                                     {0.999, "транскрипция 99%"},
                                                     {1, "транскрипция 100%"}}) {
        job.transcriptionProgress = progress;
        EXPECT_EQ(job.statusText(), text) << progress;
    }
    // The progress is still 1 from the loop, but outside of transcribing the text leaves it out.
    job.stage = Stage::merging;
    EXPECT_EQ(job.statusText(), "смешивание аудио");
}

} // namespace
} // namespace velnor
