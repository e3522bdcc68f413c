#pragma once

// Audio uploads that failed, waiting in "pending_audio_uploads.json" in the data folder to be uploaded
// again after their back-off, with everything the upload needs: the track files, the duration, the
// client job identifier and the language.

#include "Services/Delivery/PendingDeliveryQueue.hpp"
#include "Services/Storage/QueueFileAdoption.hpp"
#include "Support/Clock.hpp"
#include "Support/FileURL.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class FileSystem;
class JsonTextWriter;

// One upload waiting to be retried.
struct PendingAudioUploadEntry {
    Uuid jobId;
    // Absolute file URL texts of the microphone track and of the system-audio track.
    std::string micURLString;
    std::optional<std::string> systemURLString;
    // The recording's length in whole seconds.
    std::int64_t durationSeconds = 0;
    // The recording's client job identifier, sent with the upload.
    std::string clientJobID;
    // The language code to send.
    std::optional<std::string> language;
    Date enqueuedAt{};
    std::int64_t retryCount = 0;
    Date nextAttemptAt{};
    // Keys a newer version wrote, kept to be written back; null when there were none.
    std::shared_ptr<const Json> unknownKeys;

    PendingAudioUploadEntry() = default;
    PendingAudioUploadEntry(Uuid jobId, const FileURL& micURL, const std::optional<FileURL>& systemURL,
                            std::int64_t durationSeconds, std::string clientJobID,
                            std::optional<std::string> language, std::int64_t retryCount, Date enqueuedAt,
                            Date nextAttemptAt);

    // The parsed URL texts; none when absent or not a file URL.
    std::optional<FileURL> micURL() const;
    std::optional<FileURL> systemURL() const;
    // Maps the microphone track, then the system track; true when either stored text changed.
    bool rewriteURLs(const FileURLMapping& map);

    // Throws DecodingError for an element without "jobId", "micURLString" or "clientJobID", or with a
    // known key of the wrong type. Missing "durationSeconds" and "retryCount" read as 0, "enqueuedAt"
    // as `readAt`, "nextAttemptAt" as the distant past; unknown keys are kept.
    static PendingAudioUploadEntry fromJson(Json&& value, Date readAt);
    static PendingAudioUploadEntry fromJson(const Json& value, Date readAt) {
        return fromJson(Json(value), readAt);
    }
    // "systemURLString" and "language" are left out when absent; the other keys are always written.
    void writeJson(JsonTextWriter& writer) const;

    friend bool operator==(const PendingAudioUploadEntry& a, const PendingAudioUploadEntry& b);
};

class PendingAudioUploadQueue
    : public PendingDeliveryQueue<PendingAudioUploadQueue, PendingAudioUploadEntry> {
public:
    static constexpr std::string_view fileName = "pending_audio_uploads.json";
    static constexpr std::string_view label = "pending_audio_uploads";

    // The queue kept in `fileURL`; the file is not read here.
    PendingAudioUploadQueue(std::filesystem::path fileURL, FileSystem& fileSystem, Clock& clock);

    // The back-off of the pending transcript queue.
    static double backoffDelay(std::int64_t retryCount) { return pendingQueueBackoffDelay(retryCount); }

    // Queues the upload with retry count 0, due at once, replacing any entry of the job; throws
    // EnqueueError.
    void enqueueOrThrow(const Uuid& jobId, const FileURL& micURL, const std::optional<FileURL>& systemURL,
                        std::int64_t durationSeconds, std::string clientJobID,
                        std::optional<std::string> language);
};

} // namespace velnor
