#pragma once

#include "Models/ProcessingJob.hpp"
#include "Models/Transcript.hpp"
#include "Services/Server/TranscriptRequest.hpp"
#include "Support/Clock.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velnor {

class FileSystem;
class NotificationPosting;
class PendingTranscriptQueue;
class ServerClient;
class TranscriptPersistence;
class Uuid;

// What happens to a recording's audio once its transcript is delivered.
struct PostSendCleanup {
    enum class Kind { keepMerged, deleteMerged, deleteRawPair, keepRawPair };
    Kind kind = Kind::keepRawPair;
    std::filesystem::path merged;    // keepMerged, deleteMerged
    std::filesystem::path micURL;    // deleteRawPair
    std::filesystem::path systemURL; // deleteRawPair

    friend bool operator==(const PostSendCleanup&, const PostSendCleanup&) = default;
};

PostSendCleanup postSendCleanupDecision(const std::optional<std::filesystem::path>& mergedURL,
                                        const std::filesystem::path& micURL,
                                        const std::filesystem::path& systemURL, bool keepAudio);

// A recognised recording ready to go out.
struct RecognisedRecording {
    ProcessingJob job;
    std::string clientJobID;
    std::optional<std::string> language;
    Transcript transcript;
    std::optional<std::filesystem::path> mergedURL; // none when mixing failed
    double micSeconds = 0;
    double systemSeconds = 0; // 0 when the system track was not usable
};

// The request for the server. The duration is the job's; a job without one (a recording recovered
// after a crash) takes the longer track's.
TranscriptRequest makeTranscriptRequest(const RecognisedRecording& recording, const SystemLog& logger);

// Puts the request in the send queue for the drain; on a queue file that cannot be written, shows the
// queue-unwritable banner and returns false.
bool enqueueTranscriptForRetry(const Uuid& jobId, const TranscriptRequest& request,
                               const std::filesystem::path& audioURL, PendingTranscriptQueue& queue,
                               NotificationPosting& notifications);

// What the send step works with; everything but the log and the counter is borrowed.
struct TranscriptSendingServices {
    ServerClient& serverClient;
    const TranscriptPersistence& persistence;
    FileSystem& fileSystem;
    NotificationPosting& notifications;
    PendingTranscriptQueue& transcriptQueue;
    Clock& clock;
    // Raises the daily delivered-transcripts counter.
    std::function<void()> countTranscriptSent;
    SystemLog logger{"com.velnor.app", "Processor"};
};

// Sends the transcript once. Delivered: the transcript file becomes final, the job state goes, the
// audio stays or goes as `keepAudio` says. Not delivered: queued for the drain, whatever the error.
// Runs on the caller's (main) executor and never fails.
Task<void> sendRecognisedTranscript(RecognisedRecording recording,
                                    std::function<void(ProcessingJob::Stage)> update,
                                    std::function<bool()> keepAudio, TranscriptSendingServices& services,
                                    std::function<void(const std::string&)> onProcessingFailure);

} // namespace velnor
