/*
 * Sends a locally recognised transcript to the server and then either finishes the recording or
 * stores the request for a later try. sendRecognisedTranscript builds one request before the send
 * and uses that same object for the retry queue. After an answer it writes the delivery mark
 * first, then clears the job state, and then applies the clean-up chosen by
 * postSendCleanupDecision, so that audio is not deleted while nothing on disk records the
 * delivery. Unlike the audio upload, a failed send has no final refusal here: whatever the error,
 * the request goes to the queue.
 */
#include "Services/Processing/TranscriptSending.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Processing/ServerRecognitionUpload.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Storage/RecordingFiles.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Error.hpp"
#include "Support/FileURL.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;

// The mixed file takes precedence: when it exists, the decision concerns that file alone and the
// raw paths stay empty. Without it the raw pair is kept or deleted according to `keepAudio`.
PostSendCleanup postSendCleanupDecision(const std::optional<fs::path>& mergedURL, const fs::path& micURL,
                                        const fs::path& systemURL, bool keepAudio) {
    if (mergedURL)
        return {keepAudio ? PostSendCleanup::Kind::keepMerged : PostSendCleanup::Kind::deleteMerged,
                *mergedURL,
                {},
                {}};
    if (keepAudio)
        return {PostSendCleanup::Kind::keepRawPair, {}, {}, {}};
    return {PostSendCleanup::Kind::deleteRawPair, {}, micURL, systemURL};
}

// Builds the request from the recording alone and sends nothing. A recording without a known
// language is sent as "auto".
TranscriptRequest makeTranscriptRequest(const RecognisedRecording& recording, const SystemLog& logger) {
    const ProcessingJob& job = recording.job;
    TranscriptRequest request;
    request.segments.reserve(recording.transcript.segments.size());
    for (const auto& segment : recording.transcript.segments)
        request.segments.push_back({segment.startTime, segment.endTime, segment.speaker, segment.text,
                                    segment.noSpeechProb, segment.avgLogprob, segment.compressionRatio});
    request.language = recording.language.value_or("auto");
    request.durationSeconds = static_cast<std::int64_t>(job.duration);
    if (request.durationSeconds < 1) {
        // Used when the job's duration is below one whole second. The longer track wins: 12.7 s of
        // microphone and 30.2 s of system audio give 30, while 0.6 and 0.3 give 0, which is sent
        // without the log line.
        const double longer = std::max(recording.micSeconds, recording.systemSeconds);
        request.durationSeconds = longer >= 1 ? static_cast<std::int64_t>(longer) : 0;
        if (request.durationSeconds > 0)
            logger.log("[%s] duration=0 in job (orphan?); using audio file duration %lds", job.id.toString(),
                       request.durationSeconds);
    }
    request.pauseCount = job.pauseCount;
    request.pausedSeconds = job.pausedSeconds;
    request.clientJobId = recording.clientJobID;
    return request;
}

bool enqueueTranscriptForRetry(const Uuid& jobId, const TranscriptRequest& request, const fs::path& audioURL,
                               PendingTranscriptQueue& queue, NotificationPosting& notifications) {
    try {
        queue.enqueueOrThrow(jobId, StoredTranscriptRequest(request), FileURL::fromPath(audioURL), 0);
        return true;
    } catch (...) {
        // The failure ends here as a banner and a false result; no exception from queueing reaches
        // the sender.
        notifications.notifyQueueUnwritable(
            userDescription(std::current_exception(), "очередь не сохранена"));
        return false;
    }
}

namespace {

// False when nothing could be written beside the recording.
bool markDelivered(const RecognisedRecording& recording, std::int64_t transcriptId,
                   TranscriptSendingServices& services) {
    const fs::path& mic = recording.job.micURL;
    // The callback lets the persistence layer save the transcript beside the microphone track as
    // part of marking. It captures by reference, so it is valid only during this call.
    const auto mark = services.persistence.markDelivered(mic, transcriptId, services.clock.now(), [&] {
        services.persistence.save(recording.transcript, mic, recording.clientJobID);
    });
    if (mark == TranscriptPersistence::DeliveryMark::sentMarker)
        services.logger.error("[%s] transcript file not finalised; sent marker written instead",
                              recording.job.id.toString());
    // The fallback sent marker counts as marked too, since it also records the delivery on disk;
    // only `none` reports failure.
    return mark != TranscriptPersistence::DeliveryMark::none;
}

// The two keep cases do nothing but log. The delete cases also log how many files were removed.
void cleanUpAudio(const PostSendCleanup& decision, const std::string& jobId,
                  TranscriptSendingServices& services) {
    const SystemLog& logger = services.logger;
    switch (decision.kind) {
    case PostSendCleanup::Kind::keepMerged:
        logger.info("[%s] audio kept locally at %s (no server upload)", jobId, decision.merged.string());
        break;
    case PostSendCleanup::Kind::deleteMerged: {
        const long removed = RecordingFiles::removeAudio(decision.merged, services.fileSystem);
        logger.info("[%s] audio deleted (keepAudio=OFF), %ld file(s) at %s", jobId, removed,
                    decision.merged.parent_path().string());
        break;
    }
    case PostSendCleanup::Kind::keepRawPair:
        logger.info("[%s] merge had failed — raw .caf kept locally (keepAudio=ON, no merged file exists)",
                    jobId);
        break;
    case PostSendCleanup::Kind::deleteRawPair: {
        const long removed = RecordingFiles::removeAudio(decision.micURL, services.fileSystem);
        logger.info("[%s] raw .caf deleted (keepAudio=OFF, merge had failed), %ld file(s)", jobId, removed);
        break;
    }
    }
}

} // namespace

// `job` below refers into `recording`, which the coroutine owns, so it stays valid across the
// send. `services` is only borrowed and must live until the task completes.
Task<void> sendRecognisedTranscript(RecognisedRecording recording,
                                    std::function<void(ProcessingJob::Stage)> update,
                                    std::function<bool()> keepAudio, TranscriptSendingServices& services,
                                    std::function<void(const std::string&)> onProcessingFailure) {
    const ProcessingJob& job = recording.job;
    const std::string jobId = job.id.toString();
    const std::string tag = jobTag(job.id);
    const SystemLog& logger = services.logger;
    if (update)
        update(ProcessingJob::Stage::sending);
    logger.info("[%s] sending transcript to server...", jobId);
    VelLog::info(VelLog::Category::pipeline, "sendStart", {{"jobId", tag}});

    const TranscriptRequest request = makeTranscriptRequest(recording, logger);
    // The queued entry refers to the mixed file when there is one, otherwise to the microphone
    // track.
    const fs::path audioURL = recording.mergedURL.value_or(job.micURL);

    std::optional<TranscriptResponse> answer;
    std::exception_ptr failure;
    try {
        answer = co_await services.serverClient.sendTranscript(request);
    } catch (...) {
        failure = std::current_exception();
    }

    if (answer) {
        logger.info("[%s] sent → transcript_id=%ld", jobId, answer->transcriptId);
        VelLog::info(VelLog::Category::pipeline, "sendDone",
                     {{"jobId", tag}, {"transcriptId", std::to_string(answer->transcriptId)}});
        const bool marked = markDelivered(recording, answer->transcriptId, services);
        if (marked)
            logger.info("[%s] transcript marked as sent", jobId);
        // Cleared even when no mark could be written, because the server has already accepted the
        // transcript.
        RecordingJobState::clear(job.micURL, services.fileSystem);
        // Asked only after the server has answered, so a setting changed during the send still
        // counts. Without a callback the audio is kept.
        const bool keep = keepAudio ? keepAudio() : true;
        // Deletion needs the mark. With `keep` set the decision can only be one of the keep cases,
        // so it may run unmarked; with neither, the audio stays and the error is logged.
        if (marked || keep)
            cleanUpAudio(postSendCleanupDecision(recording.mergedURL, job.micURL, job.systemURL, keep), jobId,
                         services);
        else
            logger.error("[%s] no transcript file could be written; audio kept", jobId);
        if (services.countTranscriptSent)
            services.countTranscriptSent();
        services.notifications.notifyRecordingResult(job.id, job.createdAt,
                                                     NotificationPosting::RecordingSendOutcome::sent());
        co_return;
    }

    const ErrorInfo info = errorInfo(failure);
    const bool transient = isTransientNetworkError(info.domain, info.code);
    logger.error("[%s] server send failed: %s code=%ld transient=%{bool}d — queued for retry", jobId,
                 info.description, info.code, transient);
    VelLog::error(VelLog::Category::pipeline, "sendFailed",
                  {{"jobId", tag},
                   {"errorType", info.typeName},
                   {"errorCode", std::to_string(info.code)},
                   {"errorDomain", info.domain},
                   {"errorMsg", info.description},
                   {"transient", transient ? "true" : "false"}});
    // Queued before the attempt is closed, with the request already sent once, so a retry carries
    // the same client job identifier.
    enqueueTranscriptForRetry(job.id, request, audioURL, services.transcriptQueue, services.notifications);
    RecordingJobState::finishAttempt(job.micURL, std::nullopt, services.fileSystem);
    services.notifications.notifyRecordingResult(job.id, job.createdAt,
                                                 NotificationPosting::RecordingSendOutcome::queuedForRetry());
    // The caller hears only of errors that are not transient; a lost connection is left to the
    // queue.
    if (!transient && onProcessingFailure)
        onProcessingFailure("Не отправлено: " + info.description);
}

} // namespace velnor
