#pragma once

// Transcripts whose sending failed, waiting in "pending_transcripts.json" in the data folder to be sent
// again after their back-off, with the complete request that was to be sent.

#include "Services/Delivery/PendingDeliveryQueue.hpp"
#include "Services/Server/TranscriptRequest.hpp"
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

// The transcript request of a queued entry: the value, and its JSON as it was read (keys of other
// versions included) or as it was first encoded. Both are shared and immutable, so copying an entry
// or writing it back encodes nothing again; the queue never looks inside.
class StoredTranscriptRequest {
public:
    StoredTranscriptRequest();
    StoredTranscriptRequest(TranscriptRequest request);
    // Decodes `value` by the request's own rules (DecodingError otherwise) and keeps it.
    static StoredTranscriptRequest fromJson(Json&& value);

    const TranscriptRequest& value() const;
    const Json& json() const;

    friend bool operator==(const StoredTranscriptRequest& a, const StoredTranscriptRequest& b);

private:
    struct Stored;
    explicit StoredTranscriptRequest(std::shared_ptr<const Stored> stored);

    std::shared_ptr<const Stored> stored_;
};

// One transcript waiting to be sent again.
struct PendingTranscriptEntry {
    Uuid jobId;
    StoredTranscriptRequest request;
    // The absolute file URL text of the recording's audio.
    std::optional<std::string> audioURLString;
    // When the entry was (last) put into the queue.
    Date enqueuedAt{};
    // Failed attempts since then.
    std::int64_t retryCount = 0;
    // The earliest moment it may be sent again.
    Date nextAttemptAt{};
    // Keys a newer version wrote, kept to be written back; null when there were none.
    std::shared_ptr<const Json> unknownKeys;

    PendingTranscriptEntry() = default;
    // Due at once: `now` is both enqueuedAt and nextAttemptAt.
    PendingTranscriptEntry(Uuid jobId, StoredTranscriptRequest request,
                           const std::optional<FileURL>& audioURL, std::int64_t retryCount, Date now);

    // The parsed audioURLString; none when absent or not a file URL.
    std::optional<FileURL> audioURL() const;
    // Maps audioURL when there is one; true when the stored text changed.
    bool rewriteAudioURL(const FileURLMapping& map);

    // Throws DecodingError for an element without "jobId" or "request", with a request that does not
    // decode, or with a known key of the wrong type. Missing "enqueuedAt" reads as `readAt`, missing
    // "retryCount" as 0, missing "nextAttemptAt" as the distant past; unknown keys are kept.
    static PendingTranscriptEntry fromJson(Json&& value, Date readAt);
    static PendingTranscriptEntry fromJson(const Json& value, Date readAt) {
        return fromJson(Json(value), readAt);
    }
    // "audioURLString" is left out when absent; the other keys are always written.
    void writeJson(JsonTextWriter& writer) const;

    friend bool operator==(const PendingTranscriptEntry& a, const PendingTranscriptEntry& b);
};

class PendingTranscriptQueue : public PendingDeliveryQueue<PendingTranscriptQueue, PendingTranscriptEntry> {
public:
    static constexpr std::string_view fileName = "pending_transcripts.json";
    static constexpr std::string_view label = "pending_transcripts";

    // The queue kept in `fileURL`; the file is not read here.
    PendingTranscriptQueue(std::filesystem::path fileURL, FileSystem& fileSystem, Clock& clock);

    // Queues the transcript, due at once, replacing any entry of the job; throws EnqueueError.
    void enqueueOrThrow(const Uuid& jobId, StoredTranscriptRequest request,
                        const std::optional<FileURL>& audioURL, std::int64_t retryCount);
    // The same; false when it failed (the failure has been logged).
    bool enqueue(const Uuid& jobId, StoredTranscriptRequest request, const std::optional<FileURL>& audioURL,
                 std::int64_t retryCount);
};

} // namespace velnor
