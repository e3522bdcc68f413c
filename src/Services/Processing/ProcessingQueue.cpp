/*
 * Drives the listed jobs through one worker coroutine, runLoop(), which picks a startable job,
 * awaits runWatched() and then takes the job off the head of the list. runWatched() starts the
 * pipeline and the stall watch as separate tasks that race to answer a shared OneShot. Reports
 * from the pipeline go through updateHead(), which also renews the time that the watch measures
 * silence from. The coroutines hold the queue only weakly and must fetch it again after every
 * suspension, since it may have been destroyed meanwhile.
 */
#include "Services/Processing/ProcessingQueue.hpp"

#include "Services/Log/VelLog.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Async.hpp"
#include "Support/Executor.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <utility>

namespace velnor {

namespace {

// The recording a job belongs to: its folder and base name.
std::string recordingOf(const ProcessingJob& job) {
    return (job.micURL.parent_path() / TranscriptPersistence::baseName(job.micURL)).string();
}

std::int64_t wholeSeconds(Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

} // namespace

// The one answer of a watched run: completion and the stall watch race, the first decides.
class ProcessingQueue::OneShot {
public:
    // The answer may come before anyone waits for it; then the stored result resolves the promise
    // at once. The lock is dropped first, so that whatever the promise resumes can use this object
    // without deadlock.
    void arm(Promise<bool> promise) {
        std::unique_lock lock(mutex_);
        if (result_) {
            const bool result = *result_;
            lock.unlock();
            promise.resolve(result);
            return;
        }
        promise_.emplace(std::move(promise));
    }

    void resume(bool stalled) {
        std::optional<Promise<bool>> promise;
        {
            std::lock_guard lock(mutex_);
            // The loser of the race ends here, such as a cancelled pipeline that returns long
            // after its stall was declared.
            if (result_)
                return;
            result_ = stalled;
            // Taking the promise out under the lock lets it be resolved outside it. If none is
            // armed yet, `result_` keeps the answer for arm().
            promise.swap(promise_);
        }
        if (promise)
            promise->resolve(stalled);
    }

    bool isResumed() const {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }

private:
    mutable std::mutex mutex_;
    std::optional<Promise<bool>> promise_;
    // Empty until the race is decided, and not changed afterwards.
    std::optional<bool> result_;
};

Duration ProcessingQueue::defaultStallTimeout(const ProcessingJob& job) {
    // A recording of 300 s gets 1200 s, because twice its length is only 600; one of 3600 s gets
    // 7200 s.
    return std::max(seconds(2 * job.duration), Duration(std::chrono::seconds(1200)));
}

ProcessingQueue::ProcessingQueue(Executor& mainQueue, FileSystem& fileSystem, Processor processor,
                                 StallTimeout stallTimeout, Duration checkInterval, StallHandler onStalled)
    : mainQueue_(mainQueue)
    , fileSystem_(fileSystem)
    , processor_(std::move(processor))
    , stallTimeout_(std::move(stallTimeout))
    , checkInterval_(checkInterval)
    , onStalled_(std::move(onStalled))
    , logger_("com.velnor.app", "ProcessingQueue")
    , jobs_(std::vector<ProcessingJob>{})
    , lastSignOfLife_(mainQueue.clock().monotonicNow()) {}

ProcessingQueue::~ProcessingQueue() {
    // A pipeline given up after a stall is not among these, but it was cancelled at that time.
    // Tasks that resume later find their weak reference empty and leave the queue alone.
    for (const auto& task : {worker_.get(), stallWatch_.get(), processing_.get()})
        if (task)
            task->cancel();
}

bool ProcessingQueue::hasWorker() const {
    return worker_ != nullptr;
}

void ProcessingQueue::enqueue(ProcessingJob job) {
    assertOnMainQueue();
    // The list is edited as a copy and put back with set(), here and in the other methods that
    // change it.
    std::vector<ProcessingJob> jobs = jobs_.get();
    // Compares the files and not the id, so a second job for the same recording is refused even
    // under a new id. The running job stays listed and counts too.
    const bool listed = std::any_of(jobs.begin(), jobs.end(), [&](const ProcessingJob& other) {
        return other.micURL == job.micURL && other.systemURL == job.systemURL;
    });
    const std::string micFile = job.micURL.filename().string();
    if (listed) {
        logger_.error("Enqueue skipped: %s already in queue", micFile);
        VelLog::warn(VelLog::Category::queue, "enqueueDuplicateSkipped", {{"micFile", micFile}});
        return;
    }
    // Taken before the job is moved into the list.
    const std::string id = job.id.toString();
    jobs.push_back(std::move(job));
    const auto size = static_cast<long>(jobs.size());
    jobs_.set(std::move(jobs));
    logger_.info("Enqueued job %s, queue size=%ld", id, size);
    // Both calls are needed: the first does nothing if a worker exists, and a worker that is
    // waiting for a busy recording would not notice the new job without the second.
    startWorkerIfNeeded();
    wakeWaitingWorker();
}

void ProcessingQueue::requestShutdown() {
    assertOnMainQueue();
    // The worker looks at this flag only between jobs, which is why the running one goes on.
    isShuttingDown_ = true;
    for (const ProcessingJob& job : jobs_.get())
        RecordingJobState::refundAttempt(job.micURL, fileSystem_);
    // A worker waiting for a busy recording ends now rather than when that pipeline returns.
    wakeWaitingWorker();
}

void ProcessingQueue::startWorkerIfNeeded() {
    if (worker_)
        return;
    worker_ = std::make_unique<TaskHandle<void>>(spawn(mainQueue_, runLoop(self_.weak())));
}

Task<void> ProcessingQueue::runLoop(Weak weak) {
    for (;;) {
        ProcessingQueue* self = weak.get();
        if (!self)
            co_return;
        if (self->jobs_.get().empty() || self->isShuttingDown_) {
            // Cleared before leaving so that the next enqueue() can start a new worker. Nothing
            // suspends between the check above and this line, so on the main queue no job can be
            // added in between and left without one.
            self->worker_.reset();
            self->logger_.info("Queue drained, worker exited");
            co_return;
        }
        // A copy, which stays valid while the list changes during the waits below.
        std::optional<ProcessingJob> job = self->takeStartableJob();
        if (!job) {
            // Kept named: GCC 12 frees temporaries of a call inside a co_await expression twice.
            Task<void> change = nextChange(weak);
            co_await std::move(change);
            continue;
        }
        self->logger_.info("Processing job %s", job->id.toString());
        // Starts the job's silence at zero. After an idle hour the old time would put a job with a
        // limit of 1200 s over it at the first check.
        self->lastSignOfLife_ = self->mainQueue_.clock().monotonicNow();

        Task<bool> watched = runWatched(weak, *job);
        const bool stalled = co_await std::move(watched);
        if (!(self = weak.get()))
            co_return;
        if (stalled) {
            const std::int64_t limit = wholeSeconds(self->stallTimeout_(*job));
            const std::string micFile = job->micURL.filename().string();
            self->logger_.error("Job %s made no progress for %ld s — cancelled", job->id.toString(), limit);
            VelLog::error(VelLog::Category::queue, "jobStall",
                          {{"micFile", micFile}, {"timeoutSec", std::to_string(limit)}});
            // The job is still listed at this point, so a handler that enqueues the same files
            // again is refused as a duplicate.
            if (self->onStalled_)
                self->onStalled_(*job);
            // The handler is foreign code and may have destroyed the queue.
            if (!(self = weak.get()))
                co_return;
        }
        // Read afresh, since jobs may have been added during the run or by the handler. The id
        // check keeps a different job at the head from being removed.
        std::vector<ProcessingJob> jobs = self->jobs_.get();
        if (!jobs.empty() && jobs.front().id == job->id) {
            jobs.erase(jobs.begin());
            self->jobs_.set(std::move(jobs));
        }
    }
}

std::optional<ProcessingJob> ProcessingQueue::takeStartableJob() {
    std::vector<ProcessingJob> jobs = jobs_.get();
    const auto startable = std::find_if(jobs.begin(), jobs.end(), [&](const ProcessingJob& job) {
        // Mere presence in the map means busy, whatever the count.
        return !runningPipelines_.contains(recordingOf(job));
    });
    if (startable == jobs.end())
        return std::nullopt;
    if (startable != jobs.begin()) {
        // Moves one job forward and keeps the order of those it passes: if A and B are busy, A, B,
        // C becomes C, A, B. The running job has to be at the head because updateHead() changes no
        // other.
        std::rotate(jobs.begin(), startable, startable + 1);
        jobs_.set(jobs);
    }
    // Still listed; runLoop() removes it when its run is over.
    return jobs.front();
}

Task<bool> ProcessingQueue::runWatched(Weak weak, ProcessingJob job) {
    ProcessingQueue* self = weak.get();
    if (!self)
        co_return false;
    Executor& mainQueue = self->mainQueue_;
    const std::string recording = recordingOf(job);
    // Counted before the pipeline is spawned, so that pipelineEnded() finds the entry however soon
    // the pipeline ends.
    ++self->runningPipelines_[recording];
    auto oneShot = std::make_shared<OneShot>();
    TaskHandle<void> processing =
        spawn(mainQueue, runPipeline(weak, self->processor_, job, self->stageCallback(job.id),
                                     self->progressCallback(job.id), recording));
    // Turns the end of the pipeline into the answer "not stalled", even if waiting for it throws.
    // By then runPipeline() has already released the recording, so the worker's next pick sees it
    // as free.
    spawn(mainQueue, [processing, oneShot]() -> Task<void> {
        try {
            co_await processing.value();
        } catch (...) {
        }
        oneShot->resume(false);
    });
    TaskHandle<void> watch = spawn(mainQueue, watchForStall(weak, job, oneShot));
    // Kept so that the destructor can cancel both while this coroutine is suspended.
    self->processing_ = std::make_unique<TaskHandle<void>>(processing);
    self->stallWatch_ = std::make_unique<TaskHandle<void>>(watch);

    auto answer = Promise<bool>::await([&](Promise<bool> promise) { oneShot->arm(std::move(promise)); });
    const bool stalled = co_await std::move(answer);
    // A finished job's watch has nothing more to do; a stalled job's pipeline is cancelled and not
    // waited for (it keeps its recording busy until it returns).
    watch.cancel();
    if (stalled)
        processing.cancel();
    if ((self = weak.get())) {
        self->processing_.reset();
        self->stallWatch_.reset();
    }
    co_return stalled;
}

// Takes the processor, the job and the callbacks by value, because a cancelled pipeline can
// outlast both runWatched() and the queue.
Task<void> ProcessingQueue::runPipeline(Weak weak, Processor processor, ProcessingJob job,
                                        StageCallback onStage, ProgressCallback onProgress,
                                        std::string recording) {
    try {
        Task<void> pipeline = processor(std::move(job), std::move(onStage), std::move(onProgress));
        co_await std::move(pipeline);
    } catch (...) {
        // The processor reports its own failures; a cancelled one ends here.
    }
    // Reached after a failure or a cancellation as well, thanks to the catch above. If it were
    // skipped, the recording would stay busy and its later jobs would not start.
    if (ProcessingQueue* self = weak.get())
        self->pipelineEnded(recording);
}

Task<void> ProcessingQueue::watchForStall(Weak weak, ProcessingJob job, std::shared_ptr<OneShot> oneShot) {
    for (;;) {
        // The watch sleeps before it measures, so even a very short limit is first tested one
        // interval after the start.
        ProcessingQueue* self = weak.get();
        if (!self || oneShot->isResumed())
            co_return;
        const Duration interval = self->checkInterval_;
        try {
            co_await sleepFor(interval);
        } catch (const CancellationError&) {
            // A cancelled sleep counts as a finished one; the checks below end the watch.
        }
        self = weak.get();
        if (!self || oneShot->isResumed())
            co_return;
        const Duration silent = self->mainQueue_.clock().monotonicNow() - self->lastSignOfLife_;
        // Silence is measured only at the checks, so a stall is noticed up to about one interval
        // late: with a limit of 1200 s and checks every 30 s, between 1200 and roughly 1230 s.
        if (silent > self->stallTimeout_(job)) {
            oneShot->resume(true);
            co_return;
        }
    }
}

Task<void> ProcessingQueue::nextChange(Weak weak) {
    auto changed = Promise<void>::await([&](Promise<void> promise) {
        // The promise is parked until wakeWaitingWorker() resolves it. Waking says only that
        // something changed, so runLoop() checks the list and the shutdown flag again.
        if (ProcessingQueue* self = weak.get())
            self->changeWaiters_.push_back(std::move(promise));
    });
    co_await std::move(changed);
}

void ProcessingQueue::wakeWaitingWorker() {
    // The list is emptied before any waiter is resolved, as a resumed worker may wait again and
    // add to it during the loop.
    for (const Promise<void>& waiter : std::exchange(changeWaiters_, {}))
        waiter.resolve();
}

void ProcessingQueue::pipelineEnded(const std::string& recording) {
    // The entry must go when its count reaches zero, since takeStartableJob() would take a
    // leftover zero for a running pipeline.
    if (const auto found = runningPipelines_.find(recording);
        found != runningPipelines_.end() && --found->second <= 0)
        runningPipelines_.erase(found);
    wakeWaitingWorker();
}

void ProcessingQueue::updateHead(const Uuid& id, const std::function<void(ProcessingJob&)>& change) {
    std::vector<ProcessingJob> jobs = jobs_.get();
    // Drops late reports: if A was cancelled after a stall and B now runs, a report from A neither
    // changes B nor passes for a sign of life from it.
    if (jobs.empty() || jobs.front().id != id)
        return;
    lastSignOfLife_ = mainQueue_.clock().monotonicNow();
    change(jobs.front());
    jobs_.set(std::move(jobs));
}

ProcessingQueue::StageCallback ProcessingQueue::stageCallback(const Uuid& id) {
    // The executor is captured by reference and used before the weak check, so it must outlive
    // each copy of the callback, even after the queue is gone.
    return [weak = self_.weak(), &mainQueue = mainQueue_, id](Stage stage) {
        // The pipeline should report on the main queue; a report from elsewhere is carried there.
        auto apply = [weak, id, stage] {
            if (ProcessingQueue* self = weak.get())
                self->updateHead(id, [stage](ProcessingJob& job) {
                    job.stage = stage;
                    // Recognition progress has meaning only in the transcribing stage; entering
                    // another one clears it, so no old fraction stays in the list.
                    if (stage != Stage::transcribing)
                        job.transcriptionProgress = 0;
                });
        };
        // On the main queue the change is in place before the callback returns. A posted one may
        // run after its job has left the head, and updateHead() then ignores it.
        if (mainQueue.isCurrent())
            apply();
        else
            mainQueue.post(std::move(apply));
    };
}

ProcessingQueue::ProgressCallback ProcessingQueue::progressCallback(const Uuid& id) {
    return [weak = self_.weak(), &mainQueue = mainQueue_, id](double fraction) {
        auto apply = [weak, id, fraction] {
            // Each report renews the sign of life, even one that repeats the same fraction.
            if (ProcessingQueue* self = weak.get())
                self->updateHead(id,
                                 [fraction](ProcessingJob& job) { job.transcriptionProgress = fraction; });
        };
        if (mainQueue.isCurrent())
            apply();
        else
            mainQueue.post(std::move(apply));
    };
}

void ProcessingQueue::assertOnMainQueue() const {
    // Checked only in builds without NDEBUG, which removes the assert altogether.
    assert(mainQueue_.isCurrent() && "ProcessingQueue is used on the main queue only");
}

} // namespace velnor
