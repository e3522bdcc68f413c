#pragma once

// Transcripts whose sending failed, waiting in "pending_transcripts.json" in the data folder to be sent
// again. For now the queue offers what storage needs of it (path mapping after a folder move and
// adoption of an older folder's file); sending, back-off and the drain grow on this class.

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

// One transcript waiting to be sent again. The fields storage touches are modelled; the rest of the
// element ("request", the retry count and times, and anything a newer version adds) is kept as it was
// read and written back unchanged, so mapping paths or adopting never loses data.
struct PendingTranscriptEntry {
    Uuid jobId;
    // The absolute file URL text of the recording's audio.
    std::optional<std::string> audioURLString;
    // The element as it was read; the fields above take precedence when writing. Null for an entry
    // made here.
    std::shared_ptr<const Json> storedObject;

    // The parsed audioURLString; none when absent or not a file URL.
    std::optional<FileURL> audioURL() const;
    // Maps audioURL when there is one; true when the stored text changed.
    bool rewriteAudioURL(const FileURLMapping& map);

    // Throws DecodingError for an element without "jobId" or "request", or with a known key of the
    // wrong type; unknown keys are kept.
    static PendingTranscriptEntry fromJson(const Json& value);
    // The same, keeping `value` without a copy.
    static PendingTranscriptEntry fromJson(Json&& value);
    // "audioURLString" is left out when absent.
    Json toJson() const;

    // Same encoded form.
    friend bool operator==(const PendingTranscriptEntry& a, const PendingTranscriptEntry& b);
};

class PendingTranscriptQueue : public DeliveryQueueFile<PendingTranscriptQueue, PendingTranscriptEntry> {
public:
    static constexpr std::string_view fileName = "pending_transcripts.json";
    static constexpr std::string_view label = "pending_transcripts";

    // The queue kept in `fileURL`; the file is not read here.
    PendingTranscriptQueue(std::filesystem::path fileURL, FileSystem& fileSystem, Clock& clock);
};

} // namespace velnor
