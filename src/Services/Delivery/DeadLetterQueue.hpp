#pragma once

// Transcripts given up on (refused by the server, or failed too often), kept in "dead_letters.json" in
// the data folder with when and why, until the user asks for them to be sent again.

#include "Services/Delivery/DeliveryQueueFile.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Storage/QueueFileAdoption.hpp"
#include "Support/Clock.hpp"
#include "Support/Json.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class FileSystem;
class JsonTextWriter;

// One given-up transcript: the pending entry as it was, identified by its jobId.
struct DeadLetterEntry {
    PendingTranscriptEntry originalEntry;
    // When it was given up.
    Date droppedAt{};
    // The reason the drain gave.
    std::string lastError;
    // Keys a newer version wrote, kept to be written back; null when there were none.
    std::shared_ptr<const Json> unknownKeys;

    DeadLetterEntry() = default;
    DeadLetterEntry(PendingTranscriptEntry originalEntry, Date droppedAt, std::string lastError);

    // Throws DecodingError for an element without a decodable "originalEntry", or with a known key of
    // the wrong type. Missing "droppedAt" reads as `readAt`, missing "lastError" as empty text.
    static DeadLetterEntry fromJson(Json&& value, Date readAt);
    static DeadLetterEntry fromJson(const Json& value, Date readAt) { return fromJson(Json(value), readAt); }
    // Always writes all three keys.
    void writeJson(JsonTextWriter& writer) const;

    friend bool operator==(const DeadLetterEntry& a, const DeadLetterEntry& b);
};

class DeadLetterQueue : public DeliveryQueueFile<DeadLetterQueue, DeadLetterEntry> {
public:
    static constexpr std::string_view fileName = "dead_letters.json";
    static constexpr std::string_view label = "dead_letters";

    // The queue kept in `fileURL`; the file is not read here.
    DeadLetterQueue(std::filesystem::path fileURL, FileSystem& fileSystem, Clock& clock);

    // Every dead letter, in file order (what could be read when the file may not be written back).
    std::vector<DeadLetterEntry> all();
    std::size_t count() { return all().size(); }

    // Stores the entry as a dead letter with the reason, replacing any of the same job. True only when
    // the file was written; on false the caller keeps the entry pending.
    bool append(const PendingTranscriptEntry& entry, const std::string& reason);

    // Puts every dead letter back into `pending` as a fresh entry (retry count 0, due at once); those
    // the pending queue would not take stay here. Holds this queue's lock while it enqueues, so the
    // order is always this lock, then the pending queue's. Returns how many were re-queued.
    std::size_t requeueAll(PendingTranscriptQueue& pending);
};

} // namespace velnor
