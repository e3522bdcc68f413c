/*
 * Does for queued transcripts what a persistent queue needs when files move: decodes and encodes
 * entries, remaps their audio URL and takes over entries from an older file. Decoding checks that
 * a request is there but leaves it inside the stored object, and encoding writes that object back
 * with the current job id and audio URL on top. Both queue operations lock first, then pass a
 * fresh description of the file to QueueFileAdoption.
 */
#include "Services/PendingTranscriptQueue.hpp"

#include "Services/StorageLocations.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace velnor {

namespace {

// Passed to `json::required` as the check for the request. A JSON array, for example, ends in a
// DecodingError whose text closes with "найдено array".
void requireObject(const Json& value) {
    if (!value.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, {},
                            "ожидался Dictionary, а найдено " + std::string(value.type_name()));
}

} // namespace

// An entry may have no audio at all, which gives an empty result without any parsing.
std::optional<FileURL> PendingTranscriptEntry::audioURL() const {
    if (!audioURLString)
        return std::nullopt;
    return FileURL::parse(*audioURLString);
}

bool PendingTranscriptEntry::rewriteAudioURL(const FileURLMapping& map) {
    return rewriteFileURLText(audioURLString, map);
}

PendingTranscriptEntry PendingTranscriptEntry::fromJson(const Json& value) {
    // Costs one deep copy of the JSON; a caller done with its object can move it in and avoid
    // that.
    return fromJson(Json(value));
}

PendingTranscriptEntry PendingTranscriptEntry::fromJson(Json&& value) {
    PendingTranscriptEntry entry;
    entry.jobId = json::required<Uuid>(value, "jobId");
    // The request is the sender's business; an entry without one cannot be sent.
    json::required(value, "request", requireObject);
    entry.audioURLString = json::optional<std::string>(value, "audioURLString");
    // Read without keeping the values; `toJson` gets these fields from the stored object.
    json::optional<Date>(value, "enqueuedAt");
    json::optional<std::int64_t>(value, "retryCount");
    json::optional<Date>(value, "nextAttemptAt");
    // `value` is moved from here, so any new field has to be read above this line.
    entry.storedObject = std::make_shared<const Json>(std::move(value));
    return entry;
}

Json PendingTranscriptEntry::toJson() const {
    // Example: a stored object with `retryCount` 3 and audio URL A, whose entry was remapped to B,
    // is written with `retryCount` 3 and B.
    Json object = storedObject ? *storedObject : Json::object();
    object["jobId"] = jobId.toString();
    // The member decides, not the stored object: an absent URL removes the key instead of leaving
    // the old text.
    if (audioURLString)
        object["audioURLString"] = *audioURLString;
    else
        object.erase("audioURLString");
    return object;
}

bool operator==(const PendingTranscriptEntry& a, const PendingTranscriptEntry& b) {
    // Two entries with equal job ids and audio URLs still differ when their requests do.
    return a.toJson() == b.toJson();
}

PendingTranscriptQueue::PendingTranscriptQueue(std::filesystem::path fileURL, FileSystem& fileSystem,
                                               Clock& clock)
    : fileURL_(std::move(fileURL))
    , fileSystem_(fileSystem)
    , clock_(clock)
    , logger_("com.velnor.app", "PendingTranscriptQueue") {}

PendingTranscriptQueue& PendingTranscriptQueue::shared() {
    // Never destroyed: any thread may still use it while the process exits.
    static PendingTranscriptQueue* const instance = [] {
        // Runs once, on the first call, so the queue file's path is settled then for the rest of
        // the process.
        const StorageLocations& locations = StorageLocations::shared();
        return new PendingTranscriptQueue(locations.queueFileURL(fileName), locations.fileSystem(),
                                          SystemClock::instance());
    }();
    return *instance;
}

// The callbacks capture nothing and act on the entry they are given; `jobId` is what identifies an
// entry. Call it with the lock held, as both users below do.
QueueFileAdoption::Queue<PendingTranscriptEntry> PendingTranscriptQueue::description() {
    return {
        .fileURL = fileURL_,
        .label = label,
        .fileSystem = fileSystem_,
        .now = clock_.now(),
        .logger = logger_,
        .notAQueueMessage = "old queue file %{public}s is not a queue — set aside",
        .adoptedMessage = "adopted %ld queued transcript(s) from the old folder",
        .key = [](const PendingTranscriptEntry& entry) { return entry.jobId; },
        .rewrite = [](PendingTranscriptEntry& entry,
                      const FileURLMapping& map) { return entry.rewriteAudioURL(map); },
    };
}

std::size_t PendingTranscriptQueue::rewriteAudioPaths(const FileURLMapping& map) {
    std::lock_guard guard(lock_);
    return QueueFileAdoption::rewriteAll(description(), map);
}

std::size_t PendingTranscriptQueue::adoptEntries(const std::filesystem::path& oldFile,
                                                 const FileURLMapping& rewriteAudio) {
    // Taken before the description is built, so its time is read after any wait for another
    // operation.
    std::lock_guard guard(lock_);
    return QueueFileAdoption::adopt(description(), oldFile, rewriteAudio);
}

} // namespace velnor
