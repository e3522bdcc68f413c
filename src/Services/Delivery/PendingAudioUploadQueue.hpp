#pragma once

// Audio uploads that failed, waiting in "pending_audio_uploads.json" in the data folder to be uploaded
// again. For now the queue offers what storage needs of it (path mapping after a folder move and
// adoption of an older folder's file); uploading, back-off and the drain grow on this class.

#include "Services/Delivery/DeliveryQueueFile.hpp"
#include "Services/Storage/QueueFileAdoption.hpp"
#include "Support/Clock.hpp"
#include "Support/FileURL.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class FileSystem;

// One upload waiting to be retried. The fields storage touches are modelled; the rest of the element
// (duration, client job identifier, language, retry count and times, anything a newer version adds)
// is kept as it was read and written back unchanged.
struct PendingAudioUploadEntry {
    Uuid jobId;
    // Absolute file URL texts of the microphone track and of the system-audio track.
    std::string micURLString;
    std::optional<std::string> systemURLString;
    // The element as it was read; the fields above take precedence when writing. Null for an entry
    // made here.
    std::shared_ptr<const Json> storedObject;

    std::optional<FileURL> micURL() const;
    std::optional<FileURL> systemURL() const;
    // Maps the microphone track, then the system track; true when either stored text changed.
    bool rewriteURLs(const FileURLMapping& map);

    // Throws DecodingError for an element without "jobId", "micURLString" or "clientJobID", or with a
    // known key of the wrong type; unknown keys are kept.
    static PendingAudioUploadEntry fromJson(const Json& value);
    // The same, keeping `value` without a copy.
    static PendingAudioUploadEntry fromJson(Json&& value);
    // "systemURLString" is left out when absent.
    Json toJson() const;

    // Same encoded form.
    friend bool operator==(const PendingAudioUploadEntry& a, const PendingAudioUploadEntry& b);
};

class PendingAudioUploadQueue : public DeliveryQueueFile<PendingAudioUploadQueue, PendingAudioUploadEntry> {
public:
    static constexpr std::string_view fileName = "pending_audio_uploads.json";
    static constexpr std::string_view label = "pending_audio_uploads";

    // The queue kept in `fileURL`; the file is not read here.
    PendingAudioUploadQueue(std::filesystem::path fileURL, FileSystem& fileSystem, Clock& clock);
};

} // namespace velnor
