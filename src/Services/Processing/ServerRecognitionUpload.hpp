#pragma once

#include "Models/ProcessingJob.hpp"
#include "Services/Server/ServerPayloads.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class Executor;
class FileSystem;
class NotificationPosting;
class PendingAudioUploadQueue;
class ServerClient;
class TranscriptPersistence;
class Uuid;

// The job tag of the pipeline's structured log: the first 8 characters of the job identifier.
std::string jobTag(const Uuid& id);

// The sample rate the server's recogniser takes.
inline constexpr double uploadSampleRate = 16000;

// Converts the audio file `source` into a new WAV file in `temporaryFolder`, named
// "velnor-upload-<UUID>.wav": 16-bit signed little-endian PCM, one channel, `sampleRate` Hz. Streams in
// 2-second pieces, so memory does not grow with the recording. Errors from opening, reading or writing
// the source or the output pass on unchanged; our own failures are
// CaptureEngineError::systemAudioUnavailable. A failed conversion leaves no output file behind.
std::filesystem::path convertToUploadWAV(const std::filesystem::path& source, double sampleRate,
                                         const std::filesystem::path& temporaryFolder);

// The playing time of `url` in seconds, read on `background`; 0 when it cannot be read.
Task<double> audioDurationSeconds(std::filesystem::path url, Executor& background);

// Whether an error in its platform form (domain, code) is a network failure worth retrying: the
// URL-loading errors of a lost, refused or untrusted connection. Nothing of another domain is.
bool isTransientNetworkError(std::string_view domain, std::int64_t code);
bool isTransientNetworkError(const std::exception_ptr& error);

// Converts the tracks (on `background`) and uploads them. The temporary WAV files are removed whatever
// the outcome. Fails with the conversion's or the upload's error.
Task<AudioUploadResponse>
uploadAudioForServerRecognition(std::filesystem::path micURL, std::optional<std::filesystem::path> systemURL,
                                std::int64_t durationSeconds, std::string clientJobID,
                                std::optional<std::string> language, ServerClient& serverClient,
                                Executor& background, std::filesystem::path temporaryFolder);

// Called with the error's description when the audio-upload queue cannot be saved.
using QueueUnwritableHandler = std::function<void(const std::string& reason)>;

// The usual handler: the queue-unwritable banner, and the recording's attempt given back so the
// recovery sweep does not count a failure that was ours.
QueueUnwritableHandler defaultAudioQueueUnwritableHandler(NotificationPosting& notifications,
                                                          std::filesystem::path micURL,
                                                          FileSystem& fileSystem);

// Queues the recording for a later re-upload; false (after `onUnwritable`) when the queue file could
// not be saved.
bool enqueueAudioForRetry(const Uuid& jobId, const std::filesystem::path& micURL,
                          const std::optional<std::filesystem::path>& systemURL, std::int64_t durationSeconds,
                          const std::string& clientJobID, const std::optional<std::string>& language,
                          PendingAudioUploadQueue& queue, const QueueUnwritableHandler& onUnwritable);

// What the server-recognition branch works with; everything but the log is borrowed.
struct ServerRecognitionServices {
    ServerClient& serverClient;
    const TranscriptPersistence& persistence;
    FileSystem& fileSystem;
    NotificationPosting& notifications;
    PendingAudioUploadQueue& audioQueue;
    Clock& clock;
    // Where the conversion runs: it blocks its thread for the length of the conversion.
    Executor& background;
    std::filesystem::path temporaryFolder;
    SystemLog logger{"com.velnor.app", "Processor"};
};

// Hands a recording to the server for recognition instead of recognising it here: converts and
// uploads the tracks, then marks the recording sent (removing its audio unless it is kept), queues it
// for a re-upload, or records the server's refusal. Runs on the caller's (main) executor and never
// fails; the outcome goes to the job state, the banners, `onProcessingFailure` and the logs.
Task<void> uploadForServerRecognition(ProcessingJob job, std::optional<std::filesystem::path> systemURL,
                                      std::string clientJobID,
                                      std::function<void(ProcessingJob::Stage)> update,
                                      std::optional<std::string> language, bool keepAudio,
                                      ServerRecognitionServices& services,
                                      std::function<void(const std::string&)> onProcessingFailure);

} // namespace velnor
