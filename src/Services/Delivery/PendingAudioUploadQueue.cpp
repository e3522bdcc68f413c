/*
 * Turns audio uploads into stored JSON entries and back, and queues new ones. enqueueOrThrow()
 * builds an entry from one clock reading and hands it to enqueueEntry(), which does the locking,
 * replacing and writing. Track locations stay as text inside the entry and are parsed on request,
 * so text that is not a file URL still passes through a load and a save unchanged. A new field has
 * to be added to fromJson(), writeJson() and the comparison alike.
 */
#include "Services/Delivery/PendingAudioUploadQueue.hpp"

#include "Services/Delivery/QueueEntryCoding.hpp"
#include "Services/Storage/JsonTextWriter.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace velnor {

// The arguments put retryCount before enqueuedAt, unlike the members. The two dates stand side by
// side and share a type, so swapping them would compile and make the entry due at the wrong time.
PendingAudioUploadEntry::PendingAudioUploadEntry(Uuid jobId, const FileURL& micURL,
                                                 const std::optional<FileURL>& systemURL,
                                                 std::int64_t durationSeconds, std::string clientJobID,
                                                 std::optional<std::string> language, std::int64_t retryCount,
                                                 Date enqueuedAt, Date nextAttemptAt)
    : jobId(jobId)
    , micURLString(micURL.toString())
    , systemURLString(systemURL ? std::optional<std::string>(systemURL->toString()) : std::nullopt)
    , durationSeconds(durationSeconds)
    , clientJobID(std::move(clientJobID))
    , language(std::move(language))
    , enqueuedAt(enqueuedAt)
    , retryCount(retryCount)
    , nextAttemptAt(nextAttemptAt) {}

std::optional<FileURL> PendingAudioUploadEntry::micURL() const {
    return FileURL::parse(micURLString);
}

// An empty result has two causes, no system track or text that does not parse; systemURLString
// tells them apart.
std::optional<FileURL> PendingAudioUploadEntry::systemURL() const {
    if (!systemURLString)
        return std::nullopt;
    return FileURL::parse(*systemURLString);
}

bool PendingAudioUploadEntry::rewriteURLs(const FileURLMapping& map) {
    // Both rewrites run before the results are combined. Written as one || expression, a changed
    // microphone path would skip the second call and leave the system track pointing at the old
    // folder.
    const bool micChanged = rewriteFileURLText(micURLString, map);
    const bool systemChanged = rewriteFileURLText(systemURLString, map);
    return micChanged || systemChanged;
}

PendingAudioUploadEntry PendingAudioUploadEntry::fromJson(Json&& value, Date readAt) {
    PendingAudioUploadEntry entry;
    entry.jobId = json::required<Uuid>(value, "jobId");
    entry.micURLString = json::required<std::string>(value, "micURLString");
    entry.systemURLString = json::optional<std::string>(value, "systemURLString");
    entry.durationSeconds = json::defaulted<std::int64_t>(value, "durationSeconds", 0);
    entry.clientJobID = json::required<std::string>(value, "clientJobID");
    entry.language = json::optional<std::string>(value, "language");
    const queueentry::Schedule schedule = queueentry::readSchedule(value, readAt);
    entry.enqueuedAt = schedule.enqueuedAt;
    entry.retryCount = schedule.retryCount;
    entry.nextAttemptAt = schedule.nextAttemptAt;
    // Every key read above, the three schedule keys included, must be in this list. One left out
    // would count as unknown and be written back beside the field's own key.
    entry.unknownKeys = queueentry::takeUnknownKeys(value, {"jobId", "micURLString", "systemURLString",
                                                            "durationSeconds", "clientJobID", "language",
                                                            "enqueuedAt", "retryCount", "nextAttemptAt"});
    return entry;
}

void PendingAudioUploadEntry::writeJson(JsonTextWriter& writer) const {
    writer.beginObject();
    writer.key("jobId");
    writer.string(jobId.toString());
    writer.key("micURLString");
    writer.string(micURLString);
    if (systemURLString) {
        writer.key("systemURLString");
        writer.string(*systemURLString);
    }
    writer.key("durationSeconds");
    writer.integer(durationSeconds);
    writer.key("clientJobID");
    writer.string(clientJobID);
    if (language) {
        writer.key("language");
        writer.string(*language);
    }
    // The braces fill the schedule by position, so this order must match its fields.
    queueentry::writeSchedule(writer, {enqueuedAt, retryCount, nextAttemptAt});
    // Written before the object is closed, so that the kept keys return to the same level of the
    // entry they came from.
    queueentry::writeUnknownKeys(writer, unknownKeys);
    writer.endObject();
}

// Unknown keys go through a helper because == on shared pointers compares addresses, and two
// entries read separately from the same JSON would then differ.
bool operator==(const PendingAudioUploadEntry& a, const PendingAudioUploadEntry& b) {
    return a.jobId == b.jobId && a.micURLString == b.micURLString && a.systemURLString == b.systemURLString &&
           a.durationSeconds == b.durationSeconds && a.clientJobID == b.clientJobID &&
           a.language == b.language && a.enqueuedAt == b.enqueuedAt && a.retryCount == b.retryCount &&
           a.nextAttemptAt == b.nextAttemptAt && queueentry::sameUnknownKeys(a.unknownKeys, b.unknownKeys);
}

namespace {

// Entries are told apart by job, so adoption treats two uploads of one job as duplicates. The
// lambdas must stay without captures to convert to the plain function pointers of Traits.
const DeliveryQueueFile<PendingAudioUploadQueue, PendingAudioUploadEntry>::Traits traits{
    .logCategory = "PendingAudioUploadQueue",
    .notAQueueMessage = "old audio upload queue file is not a queue — set aside",
    .adoptedMessage = {},
    .key = [](const PendingAudioUploadEntry& entry) { return entry.jobId; },
    .rewrite = [](PendingAudioUploadEntry& entry,
                  const FileURLMapping& map) { return entry.rewriteURLs(map); },
};

} // namespace

PendingAudioUploadQueue::PendingAudioUploadQueue(std::filesystem::path fileURL, FileSystem& fileSystem,
                                                 Clock& clock)
    : PendingDeliveryQueue(std::move(fileURL), fileSystem, clock, traits) {}

void PendingAudioUploadQueue::enqueueOrThrow(const Uuid& jobId, const FileURL& micURL,
                                             const std::optional<FileURL>& systemURL,
                                             std::int64_t durationSeconds, std::string clientJobID,
                                             std::optional<std::string> language) {
    // One reading serves as both enqueue time and next attempt, so the two are equal. due()
    // accepts an attempt time equal to its own `now`, which makes the entry available without any
    // back-off.
    const Date at = now();
    const std::size_t size = enqueueEntry(PendingAudioUploadEntry(
        jobId, micURL, systemURL, durationSeconds, std::move(clientJobID), std::move(language), 0, at, at));
    // Reached only once the entry is written, since enqueueEntry() throws otherwise. Its lock is
    // already released, so the size may be out of date when logged.
    logger().info("enqueued jobId=%s — queue size=%ld", jobId.toString(), size);
}

} // namespace velnor
