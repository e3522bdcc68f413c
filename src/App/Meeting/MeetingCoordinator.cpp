/*
 * Takes one stopped recording through recognition to a transcript handed on for sending. The
 * microphone file is required and the system track optional; the run then either uploads the audio
 * for server recognition and ends, or recognises the tracks here, merges and saves the transcript,
 * mixes the audio and sends. Recognition errors travel as a value in Recognised, so process
 * reports them in one place and stops. The transcript is saved before mixing and sending begin,
 * and neither a failed save nor an absent mix ends the run.
 */
#include "App/Meeting/MeetingCoordinator.hpp"

#include "App/Meeting/DetachedWork.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Platform/FileSystem.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Processing/AudioMerger.hpp"
#include "Services/Processing/CombinedProgress.hpp"
#include "Services/Processing/ServerRecognitionUpload.hpp"
#include "Services/Processing/TrackMixing.hpp"
#include "Services/Processing/TranscriptSending.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Transcription/TranscriptMerger.hpp"
#include "Transcription/TranscriptionProvider.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace velnor {

namespace fs = std::filesystem;

namespace {

constexpr auto pipeline = VelLog::Category::pipeline;

// Outcome of both recognitions. Check failure first: when the system track alone fails, mic is
// still filled although the result as a whole is a failure.
struct Recognised {
    std::vector<TranscriptSegment> mic;
    std::vector<TranscriptSegment> system;
    std::exception_ptr failure;
};

// Both tracks at once, as children of the job: cancelling the job cancels them, and a failure of one
// cancels the other and waits for it before reporting.
Task<Recognised> recogniseBoth(const ProcessingJob& job, const std::optional<fs::path>& systemURL,
                               const std::optional<std::string>& language, double micSeconds,
                               double systemSeconds, std::function<void(double)> updateProgress,
                               MeetingCoordinator::ProcessingServices& services) {
    // Shared by the two progress callbacks, which each report their own track's decoded amount and
    // get back one fraction for the whole job.
    auto progress = std::make_shared<CombinedProgress>(micSeconds, systemSeconds);
    Executor* main = &services.mainQueue;
    // Not awaited: a slow main queue must not slow recognition.
    auto show = [main, updateProgress](double fraction) {
        // The posted closure copies what it needs, so it can still run after this coroutine has
        // returned.
        main->post([updateProgress, fraction] { updateProgress(fraction); });
    };
    TranscriptionProvider::Progress micProgress = [progress, show](double decoded, double) {
        show(progress->reportMicrophone(decoded));
    };
    TranscriptionProvider::Progress systemProgress = [progress, show](double decoded, double) {
        show(progress->reportSystem(decoded));
    };

    Executor& here = co_await currentExecutor();
    // Each track has its own token so that the system recognition can be cancelled alone. The link
    // passes the job's cancellation on to both and has to live until both tasks have been awaited;
    // without it, cancelling the job would not reach them.
    auto micToken = std::make_shared<CancelState>();
    auto systemToken = std::make_shared<CancelState>();
    CancelToken parent = co_await currentCancellation();
    CancelRegistration link(parent, [micToken, systemToken] {
        micToken->cancel();
        systemToken->cancel();
    });
    auto micTask = spawn(here, services.transcriber.transcribe(job.micURL, language, micProgress), micToken);
    // Stays empty without a system track; valid() below then skips the wait and result.system
    // remains empty.
    TaskHandle<std::vector<TranscriptSegment>> systemTask;
    if (systemURL)
        systemTask =
            spawn(here, services.transcriber.transcribe(*systemURL, language, systemProgress), systemToken);

    Recognised result;
    try {
        // The failure is stored instead of handled in the catch block, because C++ forbids
        // co_await inside a handler and the system task still has to be awaited.
        result.mic = co_await micTask.value();
    } catch (...) {
        result.failure = std::current_exception();
    }
    if (systemTask.valid()) {
        // The microphone task has ended by now, so its failure is what triggers this cancel. The
        // system task is awaited even so, since it uses services borrowed from the caller.
        if (result.failure)
            systemToken->cancel();
        try {
            auto segments = co_await systemTask.value();
            if (!result.failure)
                result.system = std::move(segments);
        } catch (...) {
            // The first failure wins. If the microphone fails with a decoding error and the system
            // task then ends as cancelled, the decoding error is kept; otherwise the job would be
            // reported as cancelled.
            if (!result.failure)
                result.failure = std::current_exception();
        }
    }
    co_return result;
}

// Ends the attempt in the job state in one of two ways: a cancellation is only logged and noted,
// while a real error also goes to diagnostics, a notification and onProcessingFailure.
void reportRecognitionFailure(const ProcessingJob& job, const std::string& tag,
                              const std::exception_ptr& error,
                              MeetingCoordinator::ProcessingServices& services) {
    if (isCancellation(error)) {
        VelLog::warn(pipeline, "processingCancelled", {{"jobId", tag}});
        // A stall has noted its own reason, which the given-up banner shows later.
        const std::optional<std::string> failure =
            services.stalled ? std::nullopt : std::optional<std::string>("обработка прервана: нет прогресса");
        // With services.stalled set, failure is nullopt, so no new reason is supplied here and the
        // one noted by the stall handler stands.
        RecordingJobState::finishAttempt(job.micURL, failure, services.fileSystem);
        return;
    }
    const std::string description = userDescription(error, "ошибка распознавания");
    VelLog::error(pipeline, "processingFailed", {{"jobId", tag}, {"error", errorInfo(error).typeName}});
    services.logger.error("[%s] transcription failed: %s", job.id.toString(), description);
    services.diagnostics.error(ClientErrorCode::recognitionFailed, VelLog::describe(error),
                               {{"source", "recording"}});
    RecordingJobState::finishAttempt(job.micURL, description, services.fileSystem);
    services.notifications.notifyTranscriptionFailed(job.createdAt, description, job.id, job.micURL,
                                                     job.systemURL, job.duration);
    services.onProcessingFailure("Транскрипция не обработана: " + description);
}

} // namespace

// The job is taken by value because the coroutine suspends many times and must not depend on the
// caller's copy.
Task<void> MeetingCoordinator::process(ProcessingJob job, std::function<void(Stage)> update,
                                       std::function<void(double)> updateProgress,
                                       ProcessingServices& services) {
    const SystemLog& logger = services.logger;
    const std::string jobId = job.id.toString();
    // Read once per run, so recognition, merging and sending agree on the language even if the
    // setting changes meanwhile.
    const std::optional<std::string> language =
        services.languageProvider ? services.languageProvider() : std::nullopt;
    const std::string tag = jobTag(job.id);
    // Derived from the microphone file's URL, not from job.id; the same value goes to the server
    // upload, the saved transcript and the sending step.
    const std::string clientJobID = RecordingIdentity::clientJobIDForAudioURL(job.micURL).toString();
    VelLog::info(pipeline, "start", {{"jobId", tag}});

    // A missing microphone file ends the run even when the system track exists; that case only
    // changes the text shown to the user and the log fields.
    if (!services.fileSystem.exists(job.micURL)) {
        const bool systemExists = services.fileSystem.exists(job.systemURL);
        logger.error("[%s] skipping — input missing (mic=%d system=%d)", jobId, false, systemExists);
        VelLog::warn(
            pipeline, "inputMissingSkip",
            {{"jobId", tag}, {"micExists", "false"}, {"systemExists", systemExists ? "true" : "false"}});
        const std::string reason =
            systemExists ? "часть аудио сохранена в папке записей" : "аудиофайлы не найдены на диске";
        RecordingJobState::finishAttempt(job.micURL, "нет файла микрофона", services.fileSystem);
        services.onProcessingFailure("Запись не обработана: аудиофайл отсутствует (" + reason + ")");
        co_return;
    }

    // Tasks are named before they are awaited: the compiler mishandles lambda temporaries in a co_await.
    auto systemCheck =
        detached(services.background, [track = job.systemURL] { return usableSystemTrack(track); });
    const std::optional<fs::path> systemURL = co_await std::move(systemCheck);
    // An unusable system track is not fatal: the run goes on with the microphone. The permission
    // is probed just in this case, as the wait may take up to 5 s, and the user is told only if it
    // is known to be refused.
    if (!systemURL) {
        logger.error("[%s] system channel missing or empty — processing the microphone alone", jobId);
        VelLog::warn(pipeline, "systemChannelMissing", {{"jobId", tag}});
        if (services.systemAudioDenied && co_await services.systemAudioDenied(permissionProbeTimeout))
            services.onProcessingFailure(std::string(missingSystemAudioText));
    }

    // An unset provider counts as off. When the server recognises, the run ends after the upload,
    // and the local recognition, saving and mixing below are skipped.
    if (services.serverAsrProvider && services.serverAsrProvider()) {
        const bool keepAudio = services.keepAudioProvider && services.keepAudioProvider();
        co_await uploadForServerRecognition(job, systemURL, clientJobID, update, language, keepAudio,
                                            services.serverRecognition, services.onProcessingFailure);
        co_return;
    }

    update(Stage::transcribing);
    logger.info("[%s] transcribing...", jobId);
    VelLog::info(pipeline, "transcribeStart", {{"jobId", tag}});
    // The lengths scale the combined progress and later accompany the transcript to sending; an
    // absent system track counts as 0 s.
    const double micSeconds = co_await audioDurationSeconds(job.micURL, services.background);
    const double systemSeconds =
        systemURL ? co_await audioDurationSeconds(*systemURL, services.background) : 0;
    Recognised recognised =
        co_await recogniseBoth(job, systemURL, language, micSeconds, systemSeconds, updateProgress, services);
    if (recognised.failure) {
        reportRecognitionFailure(job, tag, recognised.failure, services);
        co_return;
    }
    VelLog::info(pipeline, "transcribeComplete", {{"jobId", tag}});

    // The blocking steps own what they use: they run on even when this task is gone.
    auto transcriptStep =
        detached(services.background,
                 [&services, micURL = job.micURL, mic = std::move(recognised.mic),
                  others = std::move(recognised.system), language, clientJobID,
                  jobId]() mutable -> std::pair<Transcript, std::optional<fs::path>> {
                     // Overwrites the speaker on the system segments before the merge, since
                     // afterwards the two tracks can no longer be told apart by their source.
                     for (auto& segment : others)
                         segment.speaker = std::string(otherSpeaker);
                     Transcript merged = TranscriptMerger::merge(mic, others, services.micSpeaker, language);
                     try {
                         // merged is moved from only after save returns, so when save throws, the
                         // handler still has the whole transcript to return. The run then
                         // continues with no file path.
                         fs::path written = services.persistence.save(merged, micURL, clientJobID);
                         return {std::move(merged), std::move(written)};
                     } catch (...) {
                         services.logger.error("[%s] persistence failed: %s", jobId,
                                               userDescription(std::current_exception(), "ошибка записи"));
                         return {std::move(merged), std::nullopt};
                     }
                 });
    auto [transcript, pendingURL] = co_await std::move(transcriptStep);
    if (pendingURL)
        logger.info("[%s] transcript persisted → %s", jobId, pendingURL->filename().string());

    update(Stage::merging);
    logger.info("[%s] merging mic + system into stereo .m4a...", jobId);
    VelLog::info(pipeline, "mergeStart", {{"jobId", tag}});
    // Captures copies of job and systemURL, as the mixing may outlast this coroutine's frame.
    auto mixing = detached(services.background, [&services, job, systemURL] {
        return performMerge(services.merger, job, systemURL, services.fileSystem, services.logger);
    });
    // An empty result is passed on as it is, so the transcript goes to sending even without a
    // mixed file.
    std::optional<fs::path> mergedURL = co_await std::move(mixing);

    RecognisedRecording recording{
        job, clientJobID, language, std::move(transcript), std::move(mergedURL), micSeconds, systemSeconds};
    // Unlike the server branch, this hands over the keep-audio provider itself, not a value read
    // beforehand.
    co_await sendRecognisedTranscript(std::move(recording), update, services.keepAudioProvider,
                                      services.sending, services.onProcessingFailure);
}

} // namespace velnor
