/*
 * Keeps dead-lettered transcripts in a file and can hand them back to the send queue. append() and
 * requeueAll() each load the whole list, change that copy and save it under one lock, so neither
 * can overwrite the other's change. Both give up before changing anything when the loaded list may
 * not be saved. Letters carry their unknown keys along, so these survive reading and writing.
 */
#include "Services/Delivery/DeadLetterQueue.hpp"

#include "Services/Delivery/QueueEntryCoding.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Storage/JsonTextWriter.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace velnor {

DeadLetterEntry::DeadLetterEntry(PendingTranscriptEntry originalEntry, Date droppedAt, std::string lastError)
    : originalEntry(std::move(originalEntry))
    , droppedAt(droppedAt)
    , lastError(std::move(lastError)) {}

DeadLetterEntry DeadLetterEntry::fromJson(Json&& value, Date readAt) {
    DeadLetterEntry entry;
    try {
        // The member is moved out of `value`, so no later step may rely on its content there; the
        // reads below use other keys.
        entry.originalEntry = PendingTranscriptEntry::fromJson(
            std::move(queueentry::requiredMember(value, "originalEntry")), readAt);
    } catch (const DecodingError& error) {
        throw error.nestedIn("originalEntry");
    }
    entry.droppedAt = queueentry::date(value, "droppedAt", readAt);
    entry.lastError = json::defaulted<std::string>(value, "lastError", "");
    // A key that gets its own member must also join this list, or it would be kept as unknown and
    // written twice.
    entry.unknownKeys = queueentry::takeUnknownKeys(value, {"originalEntry", "droppedAt", "lastError"});
    return entry;
}

void DeadLetterEntry::writeJson(JsonTextWriter& writer) const {
    writer.beginObject();
    writer.key("originalEntry");
    originalEntry.writeJson(writer);
    writer.key("droppedAt");
    writer.date(droppedAt);
    writer.key("lastError");
    writer.string(lastError);
    queueentry::writeUnknownKeys(writer, unknownKeys);
    writer.endObject();
}

bool operator==(const DeadLetterEntry& a, const DeadLetterEntry& b) {
    return a.originalEntry == b.originalEntry && a.droppedAt == b.droppedAt && a.lastError == b.lastError &&
           queueentry::sameUnknownKeys(a.unknownKeys, b.unknownKeys);
}

namespace {

const DeliveryQueueFile<DeadLetterQueue, DeadLetterEntry>::Traits traits{
    .logCategory = "DeadLetterQueue",
    .notAQueueMessage = "old dead-letter file is not a queue — set aside",
    .adoptedMessage = {},
    .key = [](const DeadLetterEntry& entry) { return entry.originalEntry.jobId; },
    .rewrite = [](DeadLetterEntry& entry,
                  const FileURLMapping& map) { return entry.originalEntry.rewriteAudioURL(map); },
};

} // namespace

DeadLetterQueue::DeadLetterQueue(std::filesystem::path fileURL, FileSystem& fileSystem, Clock& clock)
    : DeliveryQueueFile(std::move(fileURL), fileSystem, clock, traits) {}

std::vector<DeadLetterEntry> DeadLetterQueue::all() {
    std::lock_guard guard(lock_);
    return load().entries;
}

bool DeadLetterQueue::append(const PendingTranscriptEntry& entry, const std::string& reason) {
    std::lock_guard guard(lock_);
    QueueFile::Loaded<DeadLetterEntry> loaded = load();
    const std::string id = entry.jobId.toString();
    // Saving now could replace contents that load() was unable to read.
    if (!loaded.canSave) {
        logger().error(
            "not dead-lettering jobId=%{public}s — the file could not be read and is left untouched", id);
        return false;
    }
    // Keeps one letter per job: with letters for jobs A, B and C, appending B again gives A, C, B,
    // the last with the new date and reason.
    std::erase_if(loaded.entries,
                  [&](const DeadLetterEntry& letter) { return letter.originalEntry.jobId == entry.jobId; });
    loaded.entries.emplace_back(entry, now(), reason);
    if (!save(loaded.entries))
        return false;
    logger().error("dead-lettered jobId=%{public}s (%{public}ld total)", id, loaded.entries.size());
    return true;
}

std::size_t DeadLetterQueue::requeueAll(PendingTranscriptQueue& pending) {
    std::lock_guard guard(lock_);
    QueueFile::Loaded<DeadLetterEntry> loaded = load();
    if (!loaded.canSave || loaded.entries.empty())
        return 0;
    std::vector<DeadLetterEntry> remaining;
    for (DeadLetterEntry& letter : loaded.entries) {
        const PendingTranscriptEntry& original = letter.originalEntry;
        // A letter is queued before it is removed here, so a failure in between leaves the job in
        // both queues rather than in neither. `original` refers into the letter, so the move comes
        // after its last use.
        if (!pending.enqueue(original.jobId, original.request, original.audioURL(), 0))
            remaining.push_back(std::move(letter));
    }
    // Moved-from letters still count in the vector's size, so this is the number loaded: with 5
    // letters and 2 refused, 3 were re-queued.
    const std::size_t total = loaded.entries.size();
    // Nothing was accepted, so the file already holds the right list and is not written.
    if (remaining.size() == total) {
        logger().error("could not re-queue %{public}ld dead-lettered transcript(s) — the send queue is not "
                       "writable, they stay here",
                       total);
        return 0;
    }
    const std::size_t requeued = total - remaining.size();
    if (save(remaining)) {
        logger().log("re-queued %{public}ld dead-lettered transcript(s)", requeued);
        VelLog::info(VelLog::Category::queue, "deadLettersRequeued", {{"count", std::to_string(requeued)}});
    } else {
        logger().error(
            "re-queued %{public}ld dead-lettered transcript(s) but could not update the dead-letter file",
            requeued);
    }
    // Counts what the send queue accepted, whether or not the dead-letter file could be updated.
    return requeued;
}

} // namespace velnor
