// The two drains of the poll worker: transcripts sent again, then audio uploaded again, each due
// entry once per cycle, one request at a time, on the main queue.

#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Processing/ServerRecognitionUpload.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Storage/RecordingFileName.hpp"
#include "Services/Storage/RecordingFiles.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Error.hpp"
#include "Support/FileURL.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace velnor {

namespace {

using Outcome = NotificationPosting::RecordingSendOutcome;

constexpr std::string_view recordingPrefix = "recording_";

// What the drains do with a failed delivery.
enum class Step { holdCycle, refuse, countAttempt, giveUp };

// The reason and the wait travel with the step because the failure is examined only in judge; the
// two drain loops then switch on the step alone.
struct Judged {
    Step step;
    std::string reason;              // refuse only
    std::optional<Date> notBefore{}; // countAttempt: the wait the server asked for, when it asked
};

// A server that asks for more than this is tried again after a day all the same.
constexpr double longestHonouredWait = 24 * 3600;

// When a rate-limited answer asked not to be tried again before.
std::optional<Date> askedNotBefore(const std::exception_ptr& failure, Date now) {
    // An exception_ptr can be examined only by throwing it again. Whatever is not a ServerError
    // ends in the empty handler, so the caller simply gets no requested wait.
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& e) {
        // A wait of 90 gives now plus 90 seconds, while 200000 is cut to 86400. The cut comes
        // before the cast, so a huge number of seconds never reaches the conversion to the clock's
        // own units.
        if (e.retryAfter())
            return now + std::chrono::duration_cast<Date::duration>(
                             seconds(std::min(*e.retryAfter(), longestHonouredWait)));
    } catch (...) {
    }
    return std::nullopt;
}

// The verdict's row; `attempt` counts this one.
Judged judge(const std::exception_ptr& failure, std::int64_t attempt, Date now) {
    // Hold and refusal are settled before the attempt count is looked at, so an entry already at
    // the limit is still held, not given up, when the verdict is hold.
    DeliveryVerdict verdict = ServerClient::deliveryVerdict(failure);
    switch (verdict.kind) {
    case DeliveryVerdict::Kind::hold:
        return {Step::holdCycle, {}};
    case DeliveryVerdict::Kind::refused:
        return {Step::refuse, std::move(verdict.reason)};
    case DeliveryVerdict::Kind::transient:
        break;
    }
    // Only transient failures reach this test. Were the limit 5, failures 1 to 4 would be counted
    // and the fifth would give up; a count already past the limit gives up as well.
    if (attempt >= PollWorker::attemptLimit)
        return {Step::giveUp, {}};
    return {Step::countAttempt, {}, askedNotBefore(failure, now)};
}

// When the recording began, read from its base name "recording_yyyyMMdd_HHmmss" (a "-2" style suffix
// allowed); none for any other name.
std::optional<Date> recordingStartTime(const std::filesystem::path& file, const TimeZone& zone) {
    const auto parsed = RecordingFileName::parse(file.filename().string());
    if (!parsed || !parsed->base.starts_with(recordingPrefix))
        return std::nullopt;
    // The view points into the text owned by parsed, which therefore has to outlive every use of
    // stamp below.
    std::string_view stamp = parsed->base;
    stamp.remove_prefix(recordingPrefix.size());
    constexpr std::size_t stampLength = 15; // yyyyMMdd_HHmmss
    if (stamp.size() < stampLength)
        return std::nullopt;
    // For the base "recording_20240305_142530-2" the stamp is now "20240305_142530-2": the first
    // 15 characters are the time and rest is "-2".
    const std::string_view rest = stamp.substr(stampLength);
    // Nothing after the time is fine, and so is a hyphen followed by digits only. A lone "-" fails
    // the length test, "_2" the hyphen test, and "-2a" the digit search, which starts after the
    // hyphen.
    if (!rest.empty() && (rest.size() < 2 || rest[0] != '-' ||
                          rest.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return std::nullopt;
    return parseRecordingTimestamp(stamp.substr(0, stampLength), zone);
}

// Both drains report a delivery through this one event; via tells them apart, "retry" for
// transcripts and "audioRetry" for audio.
void logSendDone(const Uuid& jobId, std::int64_t transcriptId, std::string via) {
    VelLog::info(
        VelLog::Category::pipeline, "sendDone",
        {{"jobId", jobTag(jobId)}, {"transcriptId", std::to_string(transcriptId)}, {"via", std::move(via)}});
}

std::string description(const std::exception_ptr& error) {
    return errorInfo(error).description;
}

} // namespace

// The flag keeps a second call from running beside a drain that is suspended in a request; such a
// call returns at once and is not remembered for later.
Task<void> PollWorker::drainQueues() {
    assertOnMainQueue();
    if (isDrainingQueues_) {
        logger_.debug("a drain is already running — skipped");
        co_return;
    }
    // Taken before the first suspension and kept in the coroutine's own frame, since the worker
    // may be destroyed while a request is pending and its members can't be read then.
    const Weak weak = self_.weak();
    isDrainingQueues_ = true;
    // Cleared however the drain ends, unless the worker went with it.
    struct Reset {
        Weak weak;
        // Runs on a normal end, an early return and an exception alike, which is why the flag is
        // cleared here and not after the last await.
        ~Reset() {
            PollWorker* worker = weak.get();
            if (!worker)
                return;
            // Cleared before the hook is posted, so a hook that starts another drain is not turned
            // away by the flag.
            worker->isDrainingQueues_ = false;
            // Posted: the hook may start work of its own, which does not belong inside this unwinding.
            worker->deps_.mainQueue.post([weak = weak] {
                // Looked up again because the worker may be destroyed between the posting and the
                // call.
                if (PollWorker* worker = weak.get(); worker && worker->onQueuesDrained)
                    worker->onQueuesDrained();
            });
        }
    } reset{weak};
    // A hold met in here ends the transcript drain only; control comes back normally and the audio
    // drain still starts.
    co_await drainPendingQueue();
    if (weak.get() == nullptr)
        co_return;
    co_await drainPendingAudioUploadQueue();
}

// Shared by both drains. The reason is used only when sent is false, so the successful caller
// passes an empty one.
void PollWorker::notifyResult(const Uuid& jobId, const std::optional<std::string>& audioURLText,
                              Date enqueuedAt, bool sent, const std::string& reason) {
    // The queuing time changes with every re-queue; the recording's own name keeps when it began.
    Date startedAt = enqueuedAt;
    // Text that is missing or doesn't parse, or a file not named as a recording, leaves the
    // queuing time in place. A file recording_20240305_142530 queued again a day later is still
    // shown as begun on 5 March at 14:25:30.
    if (audioURLText)
        if (const auto url = FileURL::parse(*audioURLText))
            startedAt = recordingStartTime(url->path, deps_.timeZone).value_or(enqueuedAt);
    const Outcome outcome = sent ? Outcome::sent() : Outcome::notDelivered(reason);
    // The result is only logged in this case; nothing here keeps it to be shown later.
    if (notifications_ == nullptr) {
        logger_.info("result of jobId=%s not shown: no notification manager yet", jobId.toString());
        return;
    }
    notifications_->notifyRecordingResult(jobId, startedAt, outcome);
}

// --- Transcripts ---

Task<void> PollWorker::drainPendingQueue() {
    const Weak weak = self_.weak();
    PendingTranscriptQueue& queue = deps_.pendingTranscriptQueue;
    // The loop walks its own list, so removing or rescheduling entries in the queue doesn't
    // disturb it. Entries that fall due during the requests wait for a later drain.
    const std::vector<PendingTranscriptEntry> due = queue.due(now());
    if (due.empty())
        co_return;
    logger_.info("draining %ld pending transcript(s)", static_cast<long>(due.size()));
    const TranscriptPersistence persistence(deps_.fileSystem);

    for (const PendingTranscriptEntry& entry : due) {
        const std::string jobText = entry.jobId.toString();
        // A refusal skips the entry without endAttempt, since no attempt was opened here. Once it
        // returns true, the success path, the hold and the end of the loop body each have to close
        // the attempt.
        if (!queue.beginAttempt(entry.jobId))
            continue;
        std::optional<TranscriptResponse> answer;
        // The failure is carried out of the handler because a coroutine can't await inside a catch
        // block, and so that judge can examine it after the check that the worker still exists.
        std::exception_ptr failure;
        try {
            // Inside the try, so a stored request that throws when its value is taken is judged
            // like a failed delivery and doesn't end the whole drain.
            TranscriptRequest request = entry.request.value();
            answer = co_await deps_.serverClient.sendTranscript(std::move(request));
        } catch (...) {
            failure = std::current_exception();
        }
        // The request may have outlived the worker. Logger, dependencies and settings are all
        // reached through it, so this check has to follow each await before any of them is used.
        if (weak.get() == nullptr)
            co_return;

        if (answer) {
            const std::int64_t transcriptId = answer->transcriptId;
            logger_.info("retry succeeded for jobId=%s → transcript_id=%ld", jobText,
                         static_cast<long>(transcriptId));
            logSendDone(entry.jobId, transcriptId, "retry");
            // An entry without a usable audio URL skips the marking and the clean-up, and goes
            // straight to its removal from the queue.
            if (const auto audioURL = entry.audioURL()) {
                const std::filesystem::path audio =
                    co_await deps_.storageLocations.locateRecordingFile(audioURL->path, deps_.fileSystem);
                if (weak.get() == nullptr)
                    co_return;
                // Marking comes before any deletion, because the result decides whether the audio
                // may go.
                const auto mark = persistence.markDelivered(audio, transcriptId, now());
                if (mark == TranscriptPersistence::DeliveryMark::finalFile)
                    logger_.info("retried jobId=%s: transcript marked as sent", jobText);
                else if (mark == TranscriptPersistence::DeliveryMark::sentMarker)
                    logger_.error(
                        "retried jobId=%s: transcript file not finalised; sent marker written instead",
                        jobText);
                // Asked after the delivery and for each entry, so a setting changed during the
                // drain applies to the entries that follow. The recording is deleted only when it
                // is off and some mark was written.
                if (keepAudioProvider_()) {
                    logger_.info("retried jobId=%s: audio kept locally at %s", jobText, audio.string());
                } else if (mark == TranscriptPersistence::DeliveryMark::none) {
                    logger_.error("retried jobId=%s: no transcript file could be written; audio kept",
                                  jobText);
                } else {
                    const int removed = RecordingFiles::removeAudio(audio, deps_.fileSystem);
                    logger_.info("retried jobId=%s: local audio deleted (keepAudio=OFF), %ld file(s)",
                                 jobText, static_cast<long>(removed));
                }
            }
            // Removed only now, so a worker that vanishes while the file is being located leaves
            // the entry queued. No notification is posted on this path, unlike the audio drain's
            // success.
            queue.remove(entry.jobId);
            queue.endAttempt(entry.jobId);
            continue;
        }

        // The entry is a copy from before this attempt, so its count doesn't include the failure
        // just caught. The number serves the limit and the log; the queue does its own counting in
        // incrementRetry.
        const std::int64_t attempt = nextRetryCount(entry.retryCount);
        const Judged judged = judge(failure, attempt, now());
        switch (judged.step) {
        case Step::holdCycle:
            logger_.error("retry held for jobId=%{public}s: %{public}s — not the job's fault, cycle stopped",
                          jobText, VelLog::describe(failure));
            // The count and the due time stay as they were, and the remaining entries of the list
            // are not tried. The attempt is closed here because the return skips the call after
            // the switch.
            queue.endAttempt(entry.jobId);
            co_return;
        case Step::refuse:
            logger_.error("jobId=%{public}s refused for good: %{public}s — moving to dead letter", jobText,
                          judged.reason);
            VelLog::error(VelLog::Category::queue, "sendRefused",
                          {{"jobId", jobTag(entry.jobId)}, {"reason", judged.reason}});
            moveToDeadLetter(entry, judged.reason, "сервер не принял запись: " + judged.reason);
            break;
        case Step::countAttempt:
            logger_.error("retry failed for jobId=%s attempt=%ld: %s — backing off", jobText,
                          static_cast<long>(attempt), description(failure));
            // The wait is empty unless the server named one.
            queue.incrementRetry(entry.jobId, now(), judged.notBefore);
            break;
        case Step::giveUp:
            logger_.error("retry limit reached for jobId=%{public}s — moving to dead letter", jobText);
            moveToDeadLetter(entry, description(failure),
                             "не удалось отправить после " + std::to_string(attemptLimit) + " попыток");
            break;
        }
        queue.endAttempt(entry.jobId);
    }
}

void PollWorker::moveToDeadLetter(const PendingTranscriptEntry& entry, const std::string& lastError,
                                  const std::string& userReason) {
    // The entry leaves the pending queue only once the dead letter is written, so a failed write
    // can't lose it. The user is told only then too, and so not once per failed write.
    if (deps_.deadLetterQueue.append(entry, lastError)) {
        notifyResult(entry.jobId, entry.audioURLString, entry.enqueuedAt, false, userReason);
        deps_.pendingTranscriptQueue.remove(entry.jobId);
        return;
    }
    logger_.error("dead letter for jobId=%{public}s could not be written — keeping it queued",
                  entry.jobId.toString());
    // The higher count doesn't free the entry from the limit: judge compares with "at least", so
    // the next transient failure leads back here and the write is tried again.
    deps_.pendingTranscriptQueue.incrementRetry(entry.jobId, now());
}

// --- Audio uploads ---

Task<void> PollWorker::drainPendingAudioUploadQueue() {
    const Weak weak = self_.weak();
    PendingAudioUploadQueue& queue = deps_.pendingAudioUploadQueue;
    const std::vector<PendingAudioUploadEntry> due = queue.due(now());
    if (due.empty())
        co_return;
    logger_.info("draining %ld pending audio upload(s)", static_cast<long>(due.size()));
    const TranscriptPersistence persistence(deps_.fileSystem);

    for (const PendingAudioUploadEntry& entry : due) {
        const std::string jobText = entry.jobId.toString();
        const auto micURL = entry.micURL();
        // Dropped before an attempt is opened, so there is none to close; the user gets no
        // notification.
        if (!micURL) {
            logger_.error("pending audio upload jobId=%s has an unparseable micURL — dropping", jobText);
            queue.remove(entry.jobId);
            continue;
        }
        const std::filesystem::path mic =
            co_await deps_.storageLocations.locateRecordingFile(micURL->path, deps_.fileSystem);
        if (weak.get() == nullptr)
            co_return;
        // Asked only after the file has been located, so a worker that vanishes during that wait
        // leaves no attempt open, and the queue answers from its present state.
        if (!queue.beginAttempt(entry.jobId))
            continue;
        // Stays empty for an entry without a second track, and the upload is then made from the
        // microphone file alone.
        std::optional<std::filesystem::path> system;
        if (const auto systemURL = entry.systemURL()) {
            system = co_await deps_.storageLocations.locateRecordingFile(systemURL->path, deps_.fileSystem);
            if (weak.get() == nullptr)
                co_return;
        }

        std::optional<AudioUploadResponse> answer;
        std::exception_ptr failure;
        try {
            // The job identifier stored with the entry is sent unchanged on each retry.
            answer = co_await uploadAudioForServerRecognition(
                mic, system, entry.durationSeconds, entry.clientJobID, entry.language, deps_.serverClient,
                deps_.conversionQueue, deps_.temporaryFolder);
        } catch (...) {
            failure = std::current_exception();
        }
        if (weak.get() == nullptr)
            co_return;

        if (answer) {
            const std::int64_t transcriptId = answer->transcriptId;
            logger_.info("audio upload retry succeeded jobId=%s → transcript_id=%ld", jobText,
                         static_cast<long>(transcriptId));
            logSendDone(entry.jobId, transcriptId, "audioRetry");
            const bool marked = persistence.markServerRecognitionDelivered(mic, transcriptId, now());
            if (marked)
                logger_.info("retried jobId=%s: recording marked as sent", jobText);
            else
                logger_.error("retried jobId=%s: sent-marker not written; local audio kept", jobText);
            // Without the mark the audio stays even when the setting is off, as nothing beside it
            // would show that it was delivered.
            if (marked && !keepAudioProvider_()) {
                RecordingFiles::removeAudio(mic, deps_.fileSystem);
                logger_.info("retried jobId=%s: local audio deleted (keepAudio=OFF)", jobText);
            }
            // The entry goes even when the mark failed: the server has answered with a transcript
            // id, and keeping it would upload the same audio again.
            queue.remove(entry.jobId);
            notifyResult(entry.jobId, entry.micURLString, entry.enqueuedAt, true, {});
            queue.endAttempt(entry.jobId);
            continue;
        }

        const std::int64_t attempt = nextRetryCount(entry.retryCount);
        const Judged judged = judge(failure, attempt, now());
        switch (judged.step) {
        case Step::holdCycle:
            logger_.error("audio upload held for jobId=%{public}s: %{public}s — not the job's fault, cycle "
                          "stopped",
                          jobText, VelLog::describe(failure));
            queue.endAttempt(entry.jobId);
            co_return;
        case Step::refuse:
            logger_.error("audio upload refused for good jobId=%{public}s: %{public}s", jobText,
                          judged.reason);
            VelLog::error(VelLog::Category::queue, "audioRefused",
                          {{"jobId", jobTag(entry.jobId)}, {"reason", judged.reason}});
            // A refusal is recorded beside the recording before the entry goes; giving up at the
            // limit leaves no such record.
            RecordingJobState::markGivenUp(mic, judged.reason, deps_.fileSystem);
            queue.remove(entry.jobId);
            notifyResult(entry.jobId, entry.micURLString, entry.enqueuedAt, false,
                         "сервер не принял запись: " + judged.reason);
            break;
        case Step::countAttempt:
            logger_.error("audio upload retry failed jobId=%s attempt=%ld: %s", jobText,
                          static_cast<long>(attempt), description(failure));
            queue.incrementRetry(entry.jobId, now(), judged.notBefore);
            break;
        case Step::giveUp:
            logger_.error("audio upload retry limit reached jobId=%{public}s — leaving .caf for the next "
                          "launch's OrphanRecordingSweeper",
                          jobText);
            // Audio has no dead letter: the entry is removed while the recording stays untouched
            // on disk, and the text promises another try at the next launch.
            notifyResult(entry.jobId, entry.micURLString, entry.enqueuedAt, false,
                         "не отправлено после " + std::to_string(attemptLimit) +
                             " попыток, повторим при следующем запуске");
            queue.remove(entry.jobId);
            break;
        }
        queue.endAttempt(entry.jobId);
    }
}

} // namespace velnor
