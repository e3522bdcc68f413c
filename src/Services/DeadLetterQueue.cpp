/*
 * Rewrites the audio paths in a file of dead letters, or adopts the entries of an older file into
 * it. Both operations hand QueueFileAdoption a fresh description of the queue while holding the
 * lock. An entry keeps the JSON object it was read from, and writing it starts from that object.
 */
#include "Services/DeadLetterQueue.hpp"

#include "Services/StorageLocations.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace velnor {

DeadLetterEntry DeadLetterEntry::fromJson(const Json& value) {
    DeadLetterEntry entry;
    entry.originalEntry = json::required<PendingTranscriptEntry>(value, "originalEntry");
    json::optional<Date>(value, "droppedAt");
    json::optional<std::string>(value, "lastError");
    // The whole object is kept, so keys that are not read into a member here are still there when
    // toJson() writes the entry back.
    entry.storedObject = std::make_shared<const Json>(value);
    return entry;
}

Json DeadLetterEntry::toJson() const {
    Json object = storedObject ? *storedObject : Json::object();
    // Set after the copy so that a rewritten audio path replaces the stored one; an entry without
    // a stored object is written with this key alone.
    object["originalEntry"] = originalEntry.toJson();
    return object;
}

bool operator==(const DeadLetterEntry& a, const DeadLetterEntry& b) {
    // Comparing the written form makes the kept keys count too, not just the original entry.
    return a.toJson() == b.toJson();
}

DeadLetterQueue::DeadLetterQueue(std::filesystem::path fileURL, FileSystem& fileSystem, Clock& clock)
    : fileURL_(std::move(fileURL))
    , fileSystem_(fileSystem)
    , clock_(clock)
    , logger_("com.velnor.app", "DeadLetterQueue") {}

DeadLetterQueue& DeadLetterQueue::shared() {
    // Never destroyed: any thread may still use it while the process exits.
    static DeadLetterQueue* const instance = [] {
        const StorageLocations& locations = StorageLocations::shared();
        return new DeadLetterQueue(locations.queueFileURL(fileName), locations.fileSystem(),
                                   SystemClock::instance());
    }();
    return *instance;
}

// Takes no lock itself; its callers hold lock_. The time is read anew at each call.
QueueFileAdoption::Queue<DeadLetterEntry> DeadLetterQueue::description() {
    return {
        .fileURL = fileURL_,
        .label = label,
        .fileSystem = fileSystem_,
        .now = clock_.now(),
        .logger = logger_,
        .notAQueueMessage = "old dead-letter file is not a queue — set aside",
        .adoptedMessage = {},
        .key = [](const DeadLetterEntry& entry) { return entry.originalEntry.jobId; },
        .rewrite = [](DeadLetterEntry& entry,
                      const FileURLMapping& map) { return entry.originalEntry.rewriteAudioURL(map); },
    };
}

std::size_t DeadLetterQueue::rewriteAudioPaths(const FileURLMapping& map) {
    std::lock_guard guard(lock_);
    return QueueFileAdoption::rewriteAll(description(), map);
}

std::size_t DeadLetterQueue::adoptEntries(const std::filesystem::path& oldFile,
                                          const FileURLMapping& rewriteAudio) {
    std::lock_guard guard(lock_);
    return QueueFileAdoption::adopt(description(), oldFile, rewriteAudio);
}

} // namespace velnor
