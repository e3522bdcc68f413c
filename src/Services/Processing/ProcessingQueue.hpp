#pragma once

#include "Models/ProcessingJob.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class Executor;
class FileSystem;
template <class T> class Promise;
template <class T> class TaskHandle;

// The stopped recordings waiting for or going through the pipeline, run one at a time in arrival
// order on the main queue, with a stall watch over the running one: a job that shows no progress for
// longer than its limit is cancelled, handed to the stall handler, and the next one starts. A job
// whose recording still has a pipeline running (one cancelled after a stall that has not returned
// yet) is not started until that pipeline has ended; jobs of other recordings go ahead of it.
// Every member is called on the main queue.
class ProcessingQueue {
public:
    using Stage = ProcessingJob::Stage;
    using StageCallback = std::function<void(Stage)>;
    // Recognition progress, 0 to 1.
    using ProgressCallback = std::function<void(double)>;
    // Runs the pipeline for one job, reporting through the callbacks; handles its own failures and
    // returns when done with the job, whatever the outcome.
    using Processor = std::function<Task<void>(ProcessingJob, StageCallback, ProgressCallback)>;
    // A job's stall limit.
    using StallTimeout = std::function<Duration(const ProcessingJob&)>;
    using StallHandler = std::function<void(const ProcessingJob&)>;

    static constexpr Duration defaultCheckInterval = std::chrono::seconds(30);

    // The larger of twice the job's duration and 1200 s.
    static Duration defaultStallTimeout(const ProcessingJob& job);

    // `fileSystem` holds the recordings' job states, which a shutdown reads and refunds.
    ProcessingQueue(Executor& mainQueue, FileSystem& fileSystem, Processor processor,
                    StallTimeout stallTimeout = defaultStallTimeout,
                    Duration checkInterval = defaultCheckInterval, StallHandler onStalled = {});
    // Cancels the worker and the running pipeline.
    ~ProcessingQueue();
    ProcessingQueue(const ProcessingQueue&) = delete;
    ProcessingQueue& operator=(const ProcessingQueue&) = delete;

    // Waiting and running jobs; while a worker runs the first one is the running job.
    PublishedView<std::vector<ProcessingJob>> jobs() { return PublishedView(jobs_); }

    // Adds the job unless one with the same microphone and system files is listed, and starts the
    // worker when none runs. Listed after requestShutdown() too, but then never started.
    void enqueue(ProcessingJob job);
    // Starts no further job, and gives back the attempt of every listed job marked in flight. The
    // running job goes on.
    void requestShutdown();

    bool isShuttingDown() const { return isShuttingDown_; }
    bool hasWorker() const;

private:
    class OneShot;
    using Weak = LifetimeToken<ProcessingQueue>::Weak;

    void startWorkerIfNeeded();
    static Task<void> runLoop(Weak weak);
    static Task<bool> runWatched(Weak weak, ProcessingJob job);
    static Task<void> runPipeline(Weak weak, Processor processor, ProcessingJob job, StageCallback onStage,
                                  ProgressCallback onProgress, std::string recording);
    static Task<void> watchForStall(Weak weak, ProcessingJob job, std::shared_ptr<OneShot> oneShot);
    // Waits until a pipeline ends or a job is added: a worker with no startable job waits so.
    static Task<void> nextChange(Weak weak);
    void wakeWaitingWorker();

    // The first listed job whose recording has no pipeline running, moved to the head; none when
    // every listed job waits for one.
    std::optional<ProcessingJob> takeStartableJob();
    void pipelineEnded(const std::string& recording);
    // Applies `change` to the head job when it is still the job `id`, as a sign of life.
    void updateHead(const Uuid& id, const std::function<void(ProcessingJob&)>& change);
    StageCallback stageCallback(const Uuid& id);
    ProgressCallback progressCallback(const Uuid& id);
    void assertOnMainQueue() const;

    Executor& mainQueue_;
    FileSystem& fileSystem_;
    Processor processor_;
    StallTimeout stallTimeout_;
    Duration checkInterval_;
    StallHandler onStalled_;
    SystemLog logger_;
    Published<std::vector<ProcessingJob>> jobs_;
    MonotonicTime lastSignOfLife_;
    bool isShuttingDown_ = false;
    std::unique_ptr<TaskHandle<void>> worker_;
    std::unique_ptr<TaskHandle<void>> processing_;
    std::unique_ptr<TaskHandle<void>> stallWatch_;
    // Pipelines that have not returned yet, by recording (folder and base name), stalled ones included.
    std::map<std::string, int> runningPipelines_;
    std::vector<Promise<void>> changeWaiters_;
    LifetimeToken<ProcessingQueue> self_{this};
};

} // namespace velnor
