#include "Services/Delivery/DeadLetterQueue.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace velnor {

DeadLetterEntry DeadLetterEntry::fromJson(const Json& value) {
    DeadLetterEntry entry;
    entry.originalEntry = json::required<PendingTranscriptEntry>(value, "originalEntry");
    json::optional<Date>(value, "droppedAt");
    json::optional<std::string>(value, "lastError");
    entry.storedObject = std::make_shared<const Json>(value);
    return entry;
}

Json DeadLetterEntry::toJson() const {
    Json object = storedObject ? *storedObject : Json::object();
    object["originalEntry"] = originalEntry.toJson();
    return object;
}

bool operator==(const DeadLetterEntry& a, const DeadLetterEntry& b) {
    return a.toJson() == b.toJson();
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

} // namespace velnor
