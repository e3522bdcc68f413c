/*
 * Decodes queued audio uploads from JSON, encodes them back, and has the audio URLs in a queue
 * file remapped or the entries of an older queue file adopted. An entry keeps the whole object it
 * was read from and lays just its job id and two URLs over it when written, so its other fields
 * pass through untouched. The queue's own operations take the lock, describe the file and the
 * entry handling, and leave the work to QueueFileAdoption.
 */
#include "Services/PendingAudioUploadQueue.hpp"

#include "Services/StorageLocations.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

namespace velnor {

std::optional<FileURL> PendingAudioUploadEntry::micURL() const {
    return FileURL::parse(micURLString);
}

std::optional<FileURL> PendingAudioUploadEntry::systemURL() const {
    if (!systemURLString)
        return std::nullopt;
    return FileURL::parse(*systemURLString);
}

bool PendingAudioUploadEntry::rewriteURLs(const FileURLMapping& map) {
    // Both rewrites run before the results are combined; calling them inside the `||` would skip
    // the system track whenever the microphone URL had changed.
    const bool micChanged = rewriteFileURLText(micURLString, map);
    const bool systemChanged = rewriteFileURLText(systemURLString, map);
    return micChanged || systemChanged;
}

PendingAudioUploadEntry PendingAudioUploadEntry::fromJson(const Json& value) {
    // The explicit copy is an rvalue, so this picks the overload below instead of calling itself,
    // and the caller's object stays intact.
    return fromJson(Json(value));
}

PendingAudioUploadEntry PendingAudioUploadEntry::fromJson(Json&& value) {
    PendingAudioUploadEntry entry;
    entry.jobId = json::required<Uuid>(value, "jobId");
    entry.micURLString = json::required<std::string>(value, "micURLString");
    entry.systemURLString = json::optional<std::string>(value, "systemURLString");
    // The results of these reads are dropped: the fields have no member here and live on in
    // `storedObject`.
    json::optional<std::int64_t>(value, "durationSeconds");
    json::required<std::string>(value, "clientJobID");
    json::optional<std::string>(value, "language");
    json::optional<Date>(value, "enqueuedAt");
    json::optional<std::int64_t>(value, "retryCount");
    json::optional<Date>(value, "nextAttemptAt");
    // Moving comes last, since every read above still needs `value`.
    entry.storedObject = std::make_shared<const Json>(std::move(value));
    return entry;
}

Json PendingAudioUploadEntry::toJson() const {
    // Works on a copy, because entries copied from one another share the same const object. An
    // entry without a stored object starts from an empty one.
    Json object = storedObject ? *storedObject : Json::object();
    object["jobId"] = jobId.toString();
    object["micURLString"] = micURLString;
    // Without the erase, a system URL cleared in the entry would come back from the stored object.
    if (systemURLString)
        object["systemURLString"] = *systemURLString;
    else
        object.erase("systemURLString");
    return object;
}

bool operator==(const PendingAudioUploadEntry& a, const PendingAudioUploadEntry& b) {
    // Compares the written form, so fields without a member count too: the same job with
    // `retryCount` 1 and 2 is unequal.
    return a.toJson() == b.toJson();
}

PendingAudioUploadQueue::PendingAudioUploadQueue(std::filesystem::path fileURL, FileSystem& fileSystem,
                                                 Clock& clock)
    : fileURL_(std::move(fileURL))
    , fileSystem_(fileSystem)
    , clock_(clock)
    , logger_("com.velnor.app", "PendingAudioUploadQueue") {}

PendingAudioUploadQueue& PendingAudioUploadQueue::shared() {
    // Never destroyed: any thread may still use it while the process exits.
    static PendingAudioUploadQueue* const instance = [] {
        const StorageLocations& locations = StorageLocations::shared();
        return new PendingAudioUploadQueue(locations.queueFileURL(fileName), locations.fileSystem(),
                                           SystemClock::instance());
    }();
    return *instance;
}

// Built anew for each operation, so `now` is the time of that call. It takes no lock itself; both
// callers already hold it.
QueueFileAdoption::Queue<PendingAudioUploadEntry> PendingAudioUploadQueue::description() {
    return {
        .fileURL = fileURL_,
        .label = label,
        .fileSystem = fileSystem_,
        .now = clock_.now(),
        .logger = logger_,
        .notAQueueMessage = "old audio upload queue file is not a queue — set aside",
        .adoptedMessage = {},
        .key = [](const PendingAudioUploadEntry& entry) { return entry.jobId; },
        .rewrite = [](PendingAudioUploadEntry& entry,
                      const FileURLMapping& map) { return entry.rewriteURLs(map); },
    };
}

std::size_t PendingAudioUploadQueue::rewriteAudioPaths(const FileURLMapping& map) {
    // Held until the result is returned, so a remap and an adoption on this queue cannot
    // interleave.
    std::lock_guard guard(lock_);
    return QueueFileAdoption::rewriteAll(description(), map);
}

std::size_t PendingAudioUploadQueue::adoptEntries(const std::filesystem::path& oldFile,
                                                  const FileURLMapping& rewriteAudio) {
    std::lock_guard guard(lock_);
    return QueueFileAdoption::adopt(description(), oldFile, rewriteAudio);
}

} // namespace velnor
