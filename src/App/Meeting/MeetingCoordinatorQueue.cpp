// The processing queue the coordinator hands its stopped recordings to, and what its failures do to the
// coordinator's state.

#include "App/Meeting/MeetingCoordinator.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Settings/AudioRetention.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/RecordingJobState.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace velnor {

namespace {

// The pipeline borrows its services: the run keeps them alive until it ends.
Task<void> runJob(std::shared_ptr<MeetingCoordinator::ProcessingServices> services, ProcessingJob job,
                  ProcessingQueue::StageCallback update, ProcessingQueue::ProgressCallback updateProgress) {
    // `services` sits by value in this coroutine's frame, so the reference handed to `process`
    // stays valid until the await below has finished. The task gets a name first instead of being
    // a temporary inside the co_await expression.
    auto processing =
        MeetingCoordinator::process(std::move(job), std::move(update), std::move(updateProgress), *services);
    co_await std::move(processing);
}

} // namespace

// Builds the queue on first use and returns the same one afterwards, so callers never meet a
// missing queue.
ProcessingQueue& MeetingCoordinator::processingQueue() {
    if (!processingQueue_)
        processingQueue_ = makeProcessingQueue();
    return *processingQueue_;
}

std::unique_ptr<ProcessingQueue> MeetingCoordinator::makeProcessingQueue() {
    // A plain function that returns a task, not a coroutine itself: what it needs from its capture
    // is read before it returns, so the run doesn't depend on the closure. The weak reference lets
    // the queue call it after the coordinator is gone.
    auto processor = [weak = self_.weak()](ProcessingJob job, ProcessingQueue::StageCallback update,
                                           ProcessingQueue::ProgressCallback updateProgress) -> Task<void> {
        MeetingCoordinator* self = weak.get();
        // Without a coordinator there are no services to run with, so the job gets a task that
        // ends at once and without an error.
        if (!self)
            return runNothing();
        const PipelineParts& parts = self->deps_.pipeline;
        // Built anew for each job. `micSpeaker` is fixed at this moment, so a changed user name
        // applies to jobs taken up later, while `keepAudioProvider` reads its setting whenever it
        // is called.
        auto services = std::make_shared<ProcessingServices>(ProcessingServices{
            .mainQueue = self->deps_.mainQueue,
            .background = parts.background,
            .transcriber = parts.transcriber,
            .merger = parts.merger,
            .persistence = parts.persistence,
            .fileSystem = self->deps_.fileSystem,
            .diagnostics = self->deps_.diagnostics,
            .notifications = self->deps_.notifications,
            .serverRecognition = parts.serverRecognition,
            .sending = parts.sending,
            .systemAudioDenied = parts.systemAudioDenied,
            .micSpeaker = self->deps_.settings.userName().get() + ":",
            .languageProvider =
                [] {
                    return std::optional<std::string>(std::string(SettingsManager::transcriptionLanguage));
                },
            .keepAudioProvider =
                [weak] {
                    MeetingCoordinator* self = weak.get();
                    // With the coordinator gone the setting can't be read, and the answer is to
                    // keep the audio, the choice that loses nothing.
                    return !self || keepsAudioAfterProcessing(self->deps_.settings.audioRetention().get());
                },
            .serverAsrProvider = parts.serverAsrProvider,
            .onProcessingFailure =
                [weak](const std::string& text) {
                    if (MeetingCoordinator* self = weak.get())
                        self->recordProcessingFailure(text);
                },
        });
        // The map holds weak references only, so finished runs leave expired entries behind;
        // sweeping them here keeps it from growing with every job.
        std::erase_if(self->pipelineRuns_, [](const auto& run) { return run.second.expired(); });
        // Lets handleStall find the run by its job id; a job processed again replaces its earlier
        // entry. This has to happen before the next line moves both `services` and `job` away.
        self->pipelineRuns_[job.id] = services;
        return runJob(std::move(services), std::move(job), std::move(update), std::move(updateProgress));
    };
    auto onStalled = [weak = self_.weak()](const ProcessingJob& job) {
        if (MeetingCoordinator* self = weak.get())
            self->handleStall(job);
    };
    return std::make_unique<ProcessingQueue>(deps_.mainQueue, deps_.fileSystem, std::move(processor),
                                             ProcessingQueue::defaultStallTimeout, stallCheckInterval,
                                             std::move(onStalled));
}

// The co_return is what makes this a coroutine, and so a task that finishes without doing
// anything.
Task<void> MeetingCoordinator::runNothing() {
    co_return;
}

// The last failure is replaced on every call, but the state changes only from idle. If an error is
// already showing, its text stays while `lastFailure_` moves on to the newer one.
void MeetingCoordinator::recordProcessingFailure(const std::string& text) {
    lastFailure_.set(text);
    // A running recording is never put into the error state by its predecessor's processing.
    if (state_.get().kind == State::Kind::idle)
        state_.set(State::error(text));
}

void MeetingCoordinator::handleStall(const ProcessingJob& job) {
    // Used here only to word the message: twice the recording's length in seconds, but no less
    // than 20 minutes. A 10-minute recording gives max(1200, 1200) = 1200 s, or 20 minutes; a
    // 45-minute one gives max(5400, 1200) = 5400 s, or 90 minutes.
    const double limit = std::max(2 * job.duration, 1200.0);
    const long minutes = std::lround(limit / 60);
    const std::string reason =
        "нет движения больше " + std::to_string(minutes) + " мин — обработка остановлена";
    deps_.diagnostics.error(ClientErrorCode::recognitionFailed, "processing stalled",
                            {{"source", "recording"}});
    // No longer in flight, so that housekeeping takes the recording up again; the reason outlives the
    // cancelled run, whose own end comes before or after this.
    if (const auto run = pipelineRuns_.find(job.id); run != pipelineRuns_.end())
        if (const auto services = run->second.lock())
            services->stalled = true;
    RecordingJobState::finishAttempt(job.micURL, reason, deps_.fileSystem);
    deps_.notifications.notifyTranscriptionFailed(job.createdAt, reason, job.id, job.micURL, job.systemURL,
                                                  job.duration);
    // The full reason is kept here even during a running recording; the short state text below is
    // set only when idle.
    lastFailure_.set("Обработка записи зависла: " + reason);
    if (state_.get().kind == State::Kind::idle)
        state_.set(State::error("Обработка записи зависла"));
}

// An error stays visible while jobs remain in the queue. The state is tested first, so without an
// error the queue is neither asked nor created.
void MeetingCoordinator::clearErrorIfQueueDrained() {
    if (state_.get().isError() && processingQueue().jobs().get().empty())
        state_.set(State::idle());
}

} // namespace velnor
