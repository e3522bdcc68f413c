/*
 * Turns a recording's tracks into temporary 16 kHz mono WAV files, sends them to the server and
 * settles what happens to the recording afterwards. uploadForServerRecognition drives the flow: it
 * settles the duration, awaits uploadAudioForServerRecognition, which converts the tracks one
 * after the other on the background executor and uploads them, and then takes one of three exits:
 * delivered, refused for good, or queued for another try. Conversion and upload failures travel as
 * exceptions up to that function, which keeps them as an exception_ptr and sorts them by the
 * server client's verdict. Local audio is deleted only after the sent marker has been written.
 */
#include "Services/Processing/ServerRecognitionUpload.hpp"

#include "Platform/Audio/AudioAsset.hpp"
#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFileOutput.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/FileSystem.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Storage/RecordingFiles.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"
#include "Support/FileURL.hpp"
#include "Support/Uuid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string text) {
    throw CaptureEngineError::systemAudioUnavailable(std::move(text));
}

// Uses the error_code overload, so a file that is missing or cannot be deleted raises nothing.
// That matters in a destructor, and before a pending failure is rethrown, where a second exception
// would hide the first.
void removeQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// Removes the file unless released; a conversion that fails half-way leaves nothing behind.
class PartialFile {
public:
    explicit PartialFile(fs::path file)
        : file_(std::move(file)) {}
    ~PartialFile() {
        if (!released_)
            removeQuietly(file_);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    // Disarms the destructor's removal. The returned reference points into this object, so the
    // caller has to copy the path before the guard goes out of scope.
    const fs::path& release() {
        released_ = true;
        return file_;
    }

private:
    fs::path file_;
    bool released_ = false;
};

std::uint32_t twoSeconds(double rate) {
    return static_cast<std::uint32_t>(std::clamp(2.0 * rate, 1.0, double(UINT32_MAX)));
}

} // namespace

fs::path convertToUploadWAV(const fs::path& source, double sampleRate, const fs::path& temporaryFolder) {
    auto reader = openAudioFile(source);
    const auto& inputFormat = reader->processingFormat();

    // The negated comparison rejects NaN together with zero and negative rates; isfinite then
    // rejects infinity.
    if (!(sampleRate > 0) || !std::isfinite(sampleRate))
        fail("не удалось создать формат WAV");
    const auto target = AudioStreamDescription::int16(sampleRate, 1, true);

    auto converter = AudioConverter::make(inputFormat, target);
    if (!converter)
        fail("не удалось создать конвертер WAV");

    // The random identifier gives the microphone and system conversions of one recording separate
    // files in the shared folder.
    const fs::path outputURL = temporaryFolder / ("velnor-upload-" + Uuid::random().toString() + ".wav");
    // Declared before the file, so the file is closed before a failure removes it.
    PartialFile guard(outputURL);
    std::unique_ptr<AudioFileOutput> file;
    try {
        file = createAudioFile(outputURL, AudioFileSettings::pcm16(sampleRate, 1), target);
    } catch (const Error& e) {
        // Only an Error thrown while creating the file is reworded here; exceptions of other types
        // pass through as they are.
        fail("не удалось создать WAV файл: " + e.description());
    }

    const std::uint32_t inputChunk = twoSeconds(inputFormat.sampleRate);
    const std::uint32_t outputChunk = twoSeconds(sampleRate);

    std::optional<PcmBuffer> input;
    // The supplier parks its failure here instead of throwing through the converter that calls it.
    // The loop below rethrows it once convert has returned.
    std::exception_ptr readError;
    // Called by the converter whenever it wants more input. The requested frame count is ignored:
    // the reader's position decides how much is left, and each call hands over at most one input
    // chunk.
    auto supply = [&](std::uint32_t) -> ConverterInput {
        const std::int64_t remaining = reader->length() - reader->framePosition();
        if (remaining < 1 || readError)
            return ConverterInput::endOfStream();
        // At 48 kHz the chunk is 96000 frames, so a source of 100000 frames is supplied as 96000
        // and then 4000. The second piece fits the buffer already allocated, so that buffer is
        // reused.
        const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, inputChunk));
        if (!input || input->frameCapacity() < frames) {
            input = PcmBuffer::make(inputFormat, frames);
            if (!input) {
                readError = std::make_exception_ptr(
                    CaptureEngineError::systemAudioUnavailable("не удалось выделить входной буфер WAV"));
                return ConverterInput::endOfStream();
            }
        }
        try {
            reader->read(*input, frames);
        } catch (...) {
            readError = std::current_exception();
            return ConverterInput::endOfStream();
        }
        // A read that delivers nothing although frames seemed to remain counts as the end;
        // otherwise the converter could keep asking for input that does not arrive.
        if (input->frameLength() == 0)
            return ConverterInput::endOfStream();
        return ConverterInput::haveData(*input);
    };

    auto out = PcmBuffer::make(target, outputChunk);
    if (!out)
        fail("не удалось выделить буфер WAV");
    // Runs until the converter itself reports the end, not merely until the source is read: the
    // resampler still holds the last few milliseconds when the source runs out.
    for (;;) {
        // The same output buffer serves every round. Clearing its length keeps a round that
        // produces nothing from writing the previous round's frames again.
        out->setFrameLength(0);
        const auto result = converter->convert(*out, supply);
        // Checked before the status, because the supplier reports a failed read as the end of the
        // stream. Without this the converter could appear to finish normally and a shortened file
        // would be returned as good.
        if (readError)
            std::rethrow_exception(readError);
        if (result.status == AudioConverter::Status::error) {
            if (result.error)
                std::rethrow_exception(result.error);
            fail("ошибка конвертации WAV");
        }
        if (result.status == AudioConverter::Status::haveData) {
            // Having data and having zero frames can go together; such a round writes nothing and
            // the loop goes on.
            if (out->frameLength() > 0)
                file->write(*out);
            continue;
        }
        if (result.status == AudioConverter::Status::inputRanDry)
            continue; // the supplier never answers "no data now"; kept for the converter's contract
        break;
    }
    // Closed while the guard is still armed, so an exception from closing also removes the file.
    // The path is given up by the guard only after that.
    file->close();
    return guard.release();
}

// The path is taken by value because the coroutine outlives the call: after the switch to the
// background executor a reference to the caller's path could be dangling.
Task<double> audioDurationSeconds(fs::path url, Executor& background) {
    co_await resumeOn(background);
    co_return audioAssetDurationSeconds(url);
}

// Both parts must match: a listed code such as -1001 under another domain is not transient, and
// neither is an unlisted code in the URL domain.
bool isTransientNetworkError(std::string_view domain, std::int64_t code) {
    static constexpr std::array<std::int64_t, 16> transientCodes = {
        -1001, -1003, -1004, -1005, -1006, -1008, -1009, -1011,
        -1018, -1019, -1020, -1021, -1200, -1201, -1202, -1206,
    };
    return domain == ErrorDomain::url &&
           std::find(transientCodes.begin(), transientCodes.end(), code) != transientCodes.end();
}

bool isTransientNetworkError(const std::exception_ptr& error) {
    const auto info = errorInfo(error);
    return isTransientNetworkError(info.domain, info.code);
}

namespace {

// Moves the blocking conversion off the calling executor. An exception from it reaches whoever
// awaits the task.
Task<fs::path> convertOn(Executor& background, fs::path source, fs::path temporaryFolder) {
    co_await resumeOn(background);
    co_return convertToUploadWAV(source, uploadSampleRate, temporaryFolder);
}

} // namespace

Task<AudioUploadResponse> uploadAudioForServerRecognition(fs::path micURL, std::optional<fs::path> systemURL,
                                                          std::int64_t durationSeconds,
                                                          std::string clientJobID,
                                                          std::optional<std::string> language,
                                                          ServerClient& serverClient, Executor& background,
                                                          fs::path temporaryFolder) {
    // If this first conversion throws, the exception leaves directly: its partial file is already
    // gone and no other temporary file exists yet.
    const fs::path micWAV = co_await convertOn(background, micURL, temporaryFolder);
    std::optional<fs::path> systemWAV;
    std::exception_ptr failure;
    if (systemURL) {
        try {
            systemWAV = co_await convertOn(background, *systemURL, temporaryFolder);
        } catch (...) {
            // Held back rather than thrown, because the finished microphone WAV still has to be
            // deleted. The upload is then skipped, so a recording is not sent with its system
            // track silently missing.
            failure = std::current_exception();
        }
    }
    std::optional<AudioUploadResponse> answer;
    if (!failure) {
        try {
            answer = co_await serverClient.uploadAudio(micWAV, systemWAV, durationSeconds,
                                                       std::move(clientJobID), std::move(language));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Success and failure meet here, after the upload has finished with the files. Removing them
    // earlier would take them away while they may still be read.
    removeQuietly(micWAV);
    if (systemWAV)
        removeQuietly(*systemWAV);
    if (failure)
        std::rethrow_exception(failure);
    // With no failure recorded the upload has returned, so the optional is sure to hold a value.
    co_return std::move(*answer);
}

// The handler owns its copy of the path but holds references to the notifications and the file
// system, so it must not outlive either of them.
QueueUnwritableHandler defaultAudioQueueUnwritableHandler(NotificationPosting& notifications, fs::path micURL,
                                                          FileSystem& fileSystem) {
    return [&notifications, micURL = std::move(micURL), &fileSystem](const std::string& reason) {
        notifications.notifyQueueUnwritable(reason);
        RecordingJobState::refundAttempt(micURL, fileSystem);
    };
}

// An exception from queueing becomes a false result. The handler runs first, with the error's
// description, and an empty handler is simply skipped.
bool enqueueAudioForRetry(const Uuid& jobId, const fs::path& micURL, const std::optional<fs::path>& systemURL,
                          std::int64_t durationSeconds, const std::string& clientJobID,
                          const std::optional<std::string>& language, PendingAudioUploadQueue& queue,
                          const QueueUnwritableHandler& onUnwritable) {
    std::optional<FileURL> systemFile;
    if (systemURL)
        systemFile = FileURL::fromPath(*systemURL);
    try {
        queue.enqueueOrThrow(jobId, FileURL::fromPath(micURL), systemFile, durationSeconds, clientJobID,
                             language);
        return true;
    } catch (...) {
        if (onUnwritable)
            onUnwritable(userDescription(std::current_exception(), "очередь не сохранена"));
        return false;
    }
}

std::string jobTag(const Uuid& id) {
    return id.toString().substr(0, 8);
}

// `services` is held by reference across suspensions, so the caller must keep it alive until the
// task completes. The other arguments are copies owned by the coroutine.
Task<void> uploadForServerRecognition(ProcessingJob job, std::optional<fs::path> systemURL,
                                      std::string clientJobID,
                                      std::function<void(ProcessingJob::Stage)> update,
                                      std::optional<std::string> language, bool keepAudio,
                                      ServerRecognitionServices& services,
                                      std::function<void(const std::string&)> onProcessingFailure) {
    const std::string jobId = job.id.toString();
    const std::string tag = jobTag(job.id);
    const SystemLog& logger = services.logger;
    if (update)
        update(ProcessingJob::Stage::sending);

    double duration = job.duration;
    // A zero, negative or NaN duration in the job is replaced by the playing time measured from
    // the microphone file. The fraction is then cut off: 90.7 seconds is sent as 90.
    if (!(duration > 0))
        duration = co_await audioDurationSeconds(job.micURL, services.background);
    const auto seconds = static_cast<std::int64_t>(duration);
    logger.info("[%s] server-side recognition: uploading %lds of audio", jobId, seconds);
    VelLog::info(
        VelLog::Category::pipeline, "serverAsrUploadStart",
        {{"jobId", tag}, {"durationSec", std::to_string(seconds)}, {"system", systemURL ? "true" : "false"}});

    std::optional<AudioUploadResponse> answer;
    std::exception_ptr failure;
    try {
        // The client job identifier and language are copied into the call, not moved, because the
        // retry queue below needs the same values if the upload fails.
        answer = co_await uploadAudioForServerRecognition(job.micURL, systemURL, seconds, clientJobID,
                                                          language, services.serverClient,
                                                          services.background, services.temporaryFolder);
    } catch (...) {
        failure = std::current_exception();
    }

    if (answer) {
        const std::int64_t transcriptId = answer->transcriptId;
        logger.info("[%s] uploaded → transcript_id=%ld", jobId, transcriptId);
        VelLog::info(VelLog::Category::pipeline, "serverAsrUploadDone",
                     {{"jobId", tag}, {"transcriptId", std::to_string(transcriptId)}});
        const bool marked = services.persistence.markServerRecognitionDelivered(job.micURL, transcriptId,
                                                                                services.clock.now());
        if (marked)
            logger.info("[%s] recording marked as sent", jobId);
        else
            logger.error("[%s] sent-marker not written; local audio kept", jobId);
        // The marker is the local proof of delivery, so the audio is deleted only when it was
        // written. The result is still announced as sent, since the server has answered.
        if (!keepAudio && marked) {
            RecordingFiles::removeAudio(job.micURL, services.fileSystem);
            logger.info("[%s] local audio deleted (keepAudio=OFF)", jobId);
        }
        services.notifications.notifyRecordingResult(job.id, job.createdAt,
                                                     NotificationPosting::RecordingSendOutcome::sent());
        co_return;
    }

    const DeliveryVerdict verdict = ServerClient::deliveryVerdict(failure);
    // A final refusal is recorded with its reason and not queued, because sending the same audio
    // again is not expected to help. The local audio is left alone.
    if (verdict.kind == DeliveryVerdict::Kind::refused) {
        logger.error("[%s] audio upload refused for good: %{public}s", jobId, verdict.reason);
        VelLog::error(VelLog::Category::pipeline, "serverAsrUploadRefused",
                      {{"jobId", tag}, {"reason", verdict.reason}});
        RecordingJobState::markGivenUp(job.micURL, verdict.reason, services.fileSystem);
        services.notifications.notifyRecordingResult(job.id, job.createdAt,
                                                     NotificationPosting::RecordingSendOutcome::notDelivered(
                                                         "сервер не принял запись: " + verdict.reason));
        co_return;
    }

    const ErrorInfo info = errorInfo(failure);
    const bool transient = isTransientNetworkError(info.domain, info.code);
    logger.error("[%s] audio upload failed: %s transient=%{bool}d — queued for retry", jobId,
                 info.description, transient);
    VelLog::error(VelLog::Category::pipeline, "serverAsrUploadFailed",
                  {{"jobId", tag},
                   {"errorCode", std::to_string(info.code)},
                   {"errorMsg", info.description},
                   {"transient", transient ? "true" : "false"}});
    // If the queue cannot be saved, the handler shows its own banner and refunds the attempt
    // before finishAttempt runs below. The queued notification is therefore posted only when the
    // entry was stored.
    const bool stored = enqueueAudioForRetry(
        job.id, job.micURL, systemURL, seconds, clientJobID, language, services.audioQueue,
        defaultAudioQueueUnwritableHandler(services.notifications, job.micURL, services.fileSystem));
    RecordingJobState::finishAttempt(job.micURL, std::nullopt, services.fileSystem);
    if (stored)
        services.notifications.notifyRecordingResult(
            job.id, job.createdAt, NotificationPosting::RecordingSendOutcome::queuedForRetry());
    // A transient network error stays quiet here, as the queued retry covers it; other errors are
    // also passed to the caller.
    if (!transient && onProcessingFailure)
        onProcessingFailure("Аудио не отправлено: " + info.description);
}

} // namespace velnor
