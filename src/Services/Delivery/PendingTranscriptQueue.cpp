/*
 * Holds transcript requests that wait to be sent again, and turns each into queue-file JSON and
 * back. A request is kept as a decoded value together with its JSON behind one shared pointer, so
 * entries can be copied, compared and written without encoding again. Reading takes the known keys
 * out of an element and carries the remaining ones along until the entry is written back. The
 * queue class itself adds just the enqueue calls; the base template does the queueing, steered by
 * the traits defined here.
 */
#include "Services/Delivery/PendingTranscriptQueue.hpp"

#include "Services/Delivery/QueueEntryCoding.hpp"
#include "Services/Storage/JsonTextWriter.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace velnor {

struct StoredTranscriptRequest::Stored {
    TranscriptRequest value;
    Json json;
};

StoredTranscriptRequest::StoredTranscriptRequest()
    : StoredTranscriptRequest(TranscriptRequest{}) {}

StoredTranscriptRequest::StoredTranscriptRequest(TranscriptRequest request) {
    // Through text once, so that the stored JSON holds only well-formed UTF-8 (ill-formed text from
    // elsewhere becomes U+FFFD here) exactly as if it had been read from a file.
    Json encoded = json::parseJson(json::encodeJson(request.toJson()));
    // The encoding above must be finished before this line, because the request is moved away
    // here.
    stored_ = std::make_shared<const Stored>(Stored{std::move(request), std::move(encoded)});
}

StoredTranscriptRequest::StoredTranscriptRequest(std::shared_ptr<const Stored> stored)
    : stored_(std::move(stored)) {}

// Decoding comes before the move: if it throws, nothing has been stored, and if it succeeds the
// same JSON is kept beside the value it produced.
StoredTranscriptRequest StoredTranscriptRequest::fromJson(Json&& value) {
    TranscriptRequest request = TranscriptRequest::fromJson(value);
    return StoredTranscriptRequest(
        std::make_shared<const Stored>(Stored{std::move(request), std::move(value)}));
}

const TranscriptRequest& StoredTranscriptRequest::value() const {
    return stored_->value;
}

const Json& StoredTranscriptRequest::json() const {
    return stored_->json;
}

bool operator==(const StoredTranscriptRequest& a, const StoredTranscriptRequest& b) {
    // Copies share one pointer, so the first test settles the common case without walking the
    // JSON. Requests built separately are compared by their JSON, which means that a differing key
    // unknown to the request type also makes them unequal.
    return a.stored_ == b.stored_ || a.json() == b.json();
}

PendingTranscriptEntry::PendingTranscriptEntry(Uuid jobId, StoredTranscriptRequest request,
                                               const std::optional<FileURL>& audioURL,
                                               std::int64_t retryCount, Date now)
    : jobId(jobId)
    , request(std::move(request))
    , audioURLString(audioURL ? std::optional<std::string>(audioURL->toString()) : std::nullopt)
    , enqueuedAt(now)
    , retryCount(retryCount)
    , nextAttemptAt(now) {}

std::optional<FileURL> PendingTranscriptEntry::audioURL() const {
    if (!audioURLString)
        return std::nullopt;
    return FileURL::parse(*audioURLString);
}

bool PendingTranscriptEntry::rewriteAudioURL(const FileURLMapping& map) {
    return rewriteFileURLText(audioURLString, map);
}

// Consumes the element piece by piece: the request is moved out, the other known keys are read,
// and what remains is collected last.
PendingTranscriptEntry PendingTranscriptEntry::fromJson(Json&& value, Date readAt) {
    PendingTranscriptEntry entry;
    entry.jobId = json::required<Uuid>(value, "jobId");
    try {
        entry.request =
            StoredTranscriptRequest::fromJson(std::move(queueentry::requiredMember(value, "request")));
    } catch (const DecodingError& error) {
        // Adds the member name to the error, so that a failure inside the request is reported with
        // its place in the entry.
        throw error.nestedIn("request");
    }
    entry.audioURLString = json::optional<std::string>(value, "audioURLString");
    const queueentry::Schedule schedule = queueentry::readSchedule(value, readAt);
    entry.enqueuedAt = schedule.enqueuedAt;
    entry.retryCount = schedule.retryCount;
    entry.nextAttemptAt = schedule.nextAttemptAt;
    // This list has to name each key read above. A key missing from it would be kept as unknown
    // and then written twice, once by its own field and once from unknownKeys.
    entry.unknownKeys = queueentry::takeUnknownKeys(
        value, {"jobId", "request", "audioURLString", "enqueuedAt", "retryCount", "nextAttemptAt"});
    return entry;
}

void PendingTranscriptEntry::writeJson(JsonTextWriter& writer) const {
    writer.beginObject();
    writer.key("jobId");
    writer.string(jobId.toString());
    writer.key("request");
    // Writes the stored JSON instead of encoding the value, so request keys that the decoder does
    // not know survive a read and write of the file.
    writer.parsedValue(request.json());
    if (audioURLString) {
        writer.key("audioURLString");
        writer.string(*audioURLString);
    }
    queueentry::writeSchedule(writer, {enqueuedAt, retryCount, nextAttemptAt});
    queueentry::writeUnknownKeys(writer, unknownKeys);
    writer.endObject();
}

bool operator==(const PendingTranscriptEntry& a, const PendingTranscriptEntry& b) {
    // unknownKeys is a shared pointer, so == on it would compare addresses; the helper is used to
    // compare two entries that were read separately.
    return a.jobId == b.jobId && a.request == b.request && a.audioURLString == b.audioURLString &&
           a.enqueuedAt == b.enqueuedAt && a.retryCount == b.retryCount &&
           a.nextAttemptAt == b.nextAttemptAt && queueentry::sameUnknownKeys(a.unknownKeys, b.unknownKeys);
}

namespace {

const DeliveryQueueFile<PendingTranscriptQueue, PendingTranscriptEntry>::Traits traits{
    .logCategory = "PendingTranscriptQueue",
    .notAQueueMessage = "old queue file %{public}s is not a queue — set aside",
    .adoptedMessage = "adopted %ld queued transcript(s) from the old folder",
    .key = [](const PendingTranscriptEntry& entry) { return entry.jobId; },
    .rewrite = [](PendingTranscriptEntry& entry,
                  const FileURLMapping& map) { return entry.rewriteAudioURL(map); },
};

} // namespace

PendingTranscriptQueue::PendingTranscriptQueue(std::filesystem::path fileURL, FileSystem& fileSystem,
                                               Clock& clock)
    : PendingDeliveryQueue(std::move(fileURL), fileSystem, clock, traits) {}

void PendingTranscriptQueue::enqueueOrThrow(const Uuid& jobId, StoredTranscriptRequest request,
                                            const std::optional<FileURL>& audioURL, std::int64_t retryCount) {
    // The clock is read once, so the entry is due from the moment it was queued. The retry count
    // does not delay it: an entry queued with retryCount 3 keeps the 3 but is still due at once.
    const std::size_t size =
        enqueueEntry(PendingTranscriptEntry(jobId, std::move(request), audioURL, retryCount, now()));
    logger().info("enqueued jobId=%s retryCount=%ld — queue size=%ld", jobId.toString(), retryCount, size);
}

bool PendingTranscriptQueue::enqueue(const Uuid& jobId, StoredTranscriptRequest request,
                                     const std::optional<FileURL>& audioURL, std::int64_t retryCount) {
    try {
        enqueueOrThrow(jobId, std::move(request), audioURL, retryCount);
        return true;
    } catch (const DeliveryEnqueueError&) {
        // Just DeliveryEnqueueError becomes false; an exception of another type passes through to
        // the caller.
        return false;
    }
}

} // namespace velnor
