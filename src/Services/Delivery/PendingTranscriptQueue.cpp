#include "Services/Delivery/PendingTranscriptQueue.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace velnor {

namespace {

void requireObject(const Json& value) {
    if (!value.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, {},
                            "ожидался Dictionary, а найдено " + std::string(value.type_name()));
}

} // namespace

std::optional<FileURL> PendingTranscriptEntry::audioURL() const {
    if (!audioURLString)
        return std::nullopt;
    return FileURL::parse(*audioURLString);
}

bool PendingTranscriptEntry::rewriteAudioURL(const FileURLMapping& map) {
    return rewriteFileURLText(audioURLString, map);
}

PendingTranscriptEntry PendingTranscriptEntry::fromJson(const Json& value) {
    return fromJson(Json(value));
}

PendingTranscriptEntry PendingTranscriptEntry::fromJson(Json&& value) {
    PendingTranscriptEntry entry;
    entry.jobId = json::required<Uuid>(value, "jobId");
    // The request is the sender's business; an entry without one cannot be sent.
    json::required(value, "request", requireObject);
    entry.audioURLString = json::optional<std::string>(value, "audioURLString");
    json::optional<Date>(value, "enqueuedAt");
    json::optional<std::int64_t>(value, "retryCount");
    json::optional<Date>(value, "nextAttemptAt");
    entry.storedObject = std::make_shared<const Json>(std::move(value));
    return entry;
}

Json PendingTranscriptEntry::toJson() const {
    Json object = storedObject ? *storedObject : Json::object();
    object["jobId"] = jobId.toString();
    if (audioURLString)
        object["audioURLString"] = *audioURLString;
    else
        object.erase("audioURLString");
    return object;
}

bool operator==(const PendingTranscriptEntry& a, const PendingTranscriptEntry& b) {
    return a.toJson() == b.toJson();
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
    : DeliveryQueueFile(std::move(fileURL), fileSystem, clock, traits) {}

} // namespace velnor
