#pragma once

// Transcripts given up on, kept in "dead_letters.json" in the data folder until the user asks for them
// to be sent again. For now the queue offers what storage needs of it (path mapping after a folder
// move and adoption of an older folder's file); appending and re-queuing grow on this class.

#include "Services/Delivery/DeliveryQueueFile.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Storage/QueueFileAdoption.hpp"
#include "Support/Clock.hpp"
#include "Support/Json.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace velnor {

class FileSystem;

// One given-up transcript: the pending entry as it was, identified by its jobId. The rest of the
// element (when and why it was dropped, anything a newer version adds) is kept as it was read and
// written back unchanged.
struct DeadLetterEntry {
    PendingTranscriptEntry originalEntry;
    // The element as it was read; originalEntry takes precedence when writing. Null for an entry made
    // here.
    std::shared_ptr<const Json> storedObject;

    // Throws DecodingError for an element without a decodable "originalEntry", or with a known key of
    // the wrong type; unknown keys are kept.
    static DeadLetterEntry fromJson(const Json& value);
    Json toJson() const;

    // Same encoded form.
    friend bool operator==(const DeadLetterEntry& a, const DeadLetterEntry& b);
};

class DeadLetterQueue : public DeliveryQueueFile<DeadLetterQueue, DeadLetterEntry> {
public:
    static constexpr std::string_view fileName = "dead_letters.json";
    static constexpr std::string_view label = "dead_letters";

    // The queue kept in `fileURL`; the file is not read here.
    DeadLetterQueue(std::filesystem::path fileURL, FileSystem& fileSystem, Clock& clock);
};

} // namespace velnor
