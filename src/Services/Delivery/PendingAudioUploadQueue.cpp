#include "Services/Delivery/PendingAudioUploadQueue.hpp"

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
    const bool micChanged = rewriteFileURLText(micURLString, map);
    const bool systemChanged = rewriteFileURLText(systemURLString, map);
    return micChanged || systemChanged;
}

PendingAudioUploadEntry PendingAudioUploadEntry::fromJson(const Json& value) {
    return fromJson(Json(value));
}

PendingAudioUploadEntry PendingAudioUploadEntry::fromJson(Json&& value) {
    PendingAudioUploadEntry entry;
    entry.jobId = json::required<Uuid>(value, "jobId");
    entry.micURLString = json::required<std::string>(value, "micURLString");
    entry.systemURLString = json::optional<std::string>(value, "systemURLString");
    json::optional<std::int64_t>(value, "durationSeconds");
    json::required<std::string>(value, "clientJobID");
    json::optional<std::string>(value, "language");
    json::optional<Date>(value, "enqueuedAt");
    json::optional<std::int64_t>(value, "retryCount");
    json::optional<Date>(value, "nextAttemptAt");
    entry.storedObject = std::make_shared<const Json>(std::move(value));
    return entry;
}

Json PendingAudioUploadEntry::toJson() const {
    Json object = storedObject ? *storedObject : Json::object();
    object["jobId"] = jobId.toString();
    object["micURLString"] = micURLString;
    if (systemURLString)
        object["systemURLString"] = *systemURLString;
    else
        object.erase("systemURLString");
    return object;
}

bool operator==(const PendingAudioUploadEntry& a, const PendingAudioUploadEntry& b) {
    return a.toJson() == b.toJson();
}

namespace {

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
    : DeliveryQueueFile(std::move(fileURL), fileSystem, clock, traits) {}

} // namespace velnor
