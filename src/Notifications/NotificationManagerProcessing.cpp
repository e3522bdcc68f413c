// The banners of processing: a recording sent, queued or not delivered, a failed or given-up
// transcription, an unwritable send queue.

#include "Notifications/NotificationManager.hpp"
#include "Notifications/NotificationManagerInternal.hpp"
#include "Services/Storage/RecordingIdentity.hpp"

#include <fmt/format.h>

namespace velnor {

using namespace std::string_literals;
using namespace notification_manager;

// Turns the outcome of sending or processing a recording into one banner, named after the job or
// the recording so that later events can find and withdraw it. Sent and queued results go out
// through postNow; failures the user should not miss go through postOrDefer. The userInfo filled
// here is what performTranscriptionFailedAction reads back when the user answers, so keys and
// value types must match on both sides. A given-up recording also reports through a callback
// whether the user was told.
void NotificationManager::notifyRecordingResult(const Uuid& jobId, Date startedAt,
                                                const RecordingSendOutcome& outcome) {
    const auto uuid = jobId.toString();
    const auto recordingID = "recording-" + uuid;
    // Must stay the same string that notifyTranscriptionFailed builds and that the retry answer
    // withdraws, or an outdated failure banner would remain on screen.
    const auto failedID = "transcription-failed-" + uuid;
    const auto time = timeText(startedAt);
    switch (outcome.kind) {
    case RecordingSendOutcome::Kind::sent:
        // An earlier failure or not-sent banner of this job goes, one of an earlier run too.
        withdraw(failedID, failedID, "jobSent", true);
        // Both withdrawals come before the post: the new banner uses recordingID too, so
        // withdrawing afterwards would take away the news just posted.
        withdraw(recordingID, recordingID, "jobSent", true);
        postNow(
            recordingID, recordingID,
            {"Velnor", "Запись " + time + " отправлена на сервер", NotificationSound::standard, std::nullopt},
            "sent"s, true, clock_.now());
        return;
    case RecordingSendOutcome::Kind::queuedForRetry:
        // Only the failure banner needs withdrawing by name; the queued one is posted under
        // recordingID itself.
        withdraw(failedID, failedID, "jobQueuedForRetry", true);
        postNow(recordingID, recordingID,
                {"Velnor — не отправлено",
                 "Запись " + time + " не отправлена — отправим, когда появится связь.",
                 NotificationSound::standard, InterruptionLevel::active},
                "pendingRetry"s, true, clock_.now());
        return;
    case RecordingSendOutcome::Kind::notDelivered: {
        // The body carries the first eight characters of the job's id, short enough to read out
        // yet enough to look the job up.
        Banner banner{std::string(notDeliveredTitle),
                      "Запись " + time + " не отправлена: " + outcome.reason + ". ID: " + uuid.substr(0, 8) +
                          ".",
                      NotificationSound::standard, InterruptionLevel::timeSensitive};
        // Recorded before posting, so the failure is noted whatever postOrDefer decides about the
        // banner.
        recordFailure("Запись " + time + " не доставлена: " + outcome.reason);
        postOrDefer(recordingID, recordingID, banner.content(), "dropped"s, true, true);
        return;
    }
    }
}

void NotificationManager::notifyTranscriptionFailed(Date startedAt, const std::string& reason,
                                                    const Uuid& jobId, const std::filesystem::path& micURL,
                                                    const std::optional<std::filesystem::path>& systemURL,
                                                    double duration) {
    const auto failedID = "transcription-failed-" + jobId.toString();
    // A retry needs jobId, createdAt and duration; if one is missing or unreadable, the answer
    // only reveals the microphone file. Without micURL the answer does nothing at all.
    Banner banner{"Velnor — обработка не удалась",
                  "Запись " + timeText(startedAt) + " не расшифрована. Аудио сохранено. Причина: " + reason +
                      ".",
                  NotificationSound::standard,
                  InterruptionLevel::timeSensitive,
                  "TRANSCRIPTION_FAILED",
                  {{"jobId", jobId.toString()},
                   {"createdAt", secondsSince1970(startedAt)},
                   {"micURL", micURL.string()},
                   {"duration", duration}}};
    // Left out when there is no system track. The retry then derives a path beside the microphone
    // file, ending in "_system.caf".
    if (systemURL)
        banner.userInfo["systemURL"] = systemURL->string();
    postOrDefer(failedID, failedID, banner.content(), std::nullopt, false, true);
}

void NotificationManager::notifyQueueUnwritable(const std::string& reason) {
    // Noted on every call, even when the banner itself is held back.
    recordFailure("Очередь отправки не записывается: " + reason);
    Banner banner{
        "Velnor — очередь отправки недоступна",
        "Не удалось сохранить очередь отправки: " + reason +
            ". Запись и расшифровка сохранены на диске, отправим позже. Проверьте свободное место и права "
            "на папку данных Velnor.",
        NotificationSound::none, InterruptionLevel::active};
    postOrDefer("queue-unwritable", "queue-unwritable", banner.content(), std::nullopt, true, true);
}

void NotificationManager::notifyRecordingGaveUp(const GaveUpRecording& recording,
                                                std::function<void(bool told)> told) {
    // Named after the base name, not the job id. The retry answer therefore withdraws two
    // identifiers, the job's and the one answered.
    const auto identifier = std::string(failedPrefix) + recording.baseName;
    // The gate is asked here, not through postNow, because a refusal has to reach the caller:
    // told(false) means the user has seen nothing. Past this point told is handed on to add, so it
    // must not be called here again.
    if (!mayPost(identifier, std::nullopt, clock_.now(), false)) {
        if (told)
            told(false);
        return;
    }
    // "после 1 попытки", "после 5 попыток": the genitive after "после".
    const auto attempts = recording.attempts;
    // The singular form goes with numbers ending in 1 except those ending in 11: 1 and 21 give
    // "попытки", while 5, 11 and 111 give "попыток".
    const char* attemptsWord = attempts % 10 == 1 && attempts % 100 != 11 ? "попытки" : "попыток";
    Banner banner{"Velnor — не удалось обработать запись",
                  fmt::format("Запись {} не обработана после {} {}, автоматически больше не повторяю. Аудио "
                              "сохранено в папке записей.",
                              timeText(recording.startedAt), attempts, attemptsWord),
                  NotificationSound::standard, InterruptionLevel::timeSensitive};
    // An empty reason counts as none, otherwise the body would end in a label with nothing after
    // it.
    if (recording.lastFailure && !recording.lastFailure->empty())
        banner.body += " Последняя причина: " + *recording.lastFailure + ".";
    // Without the category didReceive does not route the answer to a retry, so a recording that
    // cannot be retried gets the text alone.
    if (recording.retryable) {
        banner.category = transcriptionFailedCategory;
        // The job id is derived from the base name, since this record is read here by base name
        // only. Duration is 0.0 but must be present: the retry branch refuses to run without a
        // number there.
        banner.userInfo = {
            {"jobId", RecordingIdentity::clientJobIDForBaseName(recording.baseName).toString()},
            {"createdAt", secondsSince1970(recording.startedAt)},
            {"micURL", recording.micURL.string()},
            {"duration", 0.0}};
        if (recording.systemURL)
            banner.userInfo["systemURL"] = recording.systemURL->string();
    }
    // Told only once the centre shows it; a refusal leaves it for the next sweep.
    add(identifier, identifier, banner.content(), std::nullopt, true, {}, std::move(told));
}

} // namespace velnor
