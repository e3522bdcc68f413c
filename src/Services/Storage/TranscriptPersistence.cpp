#include "Services/Storage/TranscriptPersistence.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Support/Dates.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velnor {

namespace {

// A pending transcript of a very long meeting is a few megabytes; a file far beyond that is not one.
constexpr std::size_t maxPendingFileBytes = std::size_t(256) << 20;

std::filesystem::path besideAudio(const std::filesystem::path& audio, std::string_view suffix) {
    return audio.parent_path() / (TranscriptPersistence::baseName(audio) + std::string(suffix));
}

} // namespace

std::string TranscriptPersistence::baseName(const std::filesystem::path& audio) {
    std::string name = audio.stem().string();
    for (std::string_view suffix : std::array<std::string_view, 3>{"_mic", "_system", "_merged"}) {
        if (name.ends_with(suffix)) {
            name.erase(name.size() - suffix.size());
            break;
        }
    }
    return name;
}

std::filesystem::path TranscriptPersistence::transcriptURL(const std::filesystem::path& audio) {
    return besideAudio(audio, "_transcript.json");
}

std::filesystem::path TranscriptPersistence::pendingTranscriptURL(const std::filesystem::path& audio) {
    return besideAudio(audio, "_transcript.pending.json");
}

std::filesystem::path TranscriptPersistence::save(const Transcript& transcript,
                                                  const std::filesystem::path& audio,
                                                  const std::optional<std::string>& clientJobID) const {
    Json object = transcript.toJson();
    json::putOptional(object, "client_job_id", clientJobID);
    const std::filesystem::path file = pendingTranscriptURL(audio);
    fileSystem_->writeAtomically(file, json::encodeJson(object, {.prettyPrinted = true}));
    return file;
}

std::optional<TranscriptPersistence::Pending>
TranscriptPersistence::loadPending(const std::filesystem::path& file, FileSystem& fileSystem) {
    try {
        const Json object = json::parseJson(fileSystem.read(file, maxPendingFileBytes));
        return Pending{Transcript::fromJson(object), json::optional<std::string>(object, "client_job_id")};
    } catch (...) {
        return std::nullopt;
    }
}

bool TranscriptPersistence::markSent(const std::filesystem::path& audio) const {
    const std::filesystem::path pending = pendingTranscriptURL(audio);
    if (!fileSystem_->exists(pending))
        return false;
    // rename(2) replaces the final file in one step, so there is never a moment with the old final
    // file gone and the pending one not yet in its place.
    try {
        fileSystem_->rename(pending, transcriptURL(audio));
    } catch (...) {
        return false;
    }
    RecordingJobState::clear(audio, *fileSystem_);
    return true;
}

bool TranscriptPersistence::markServerRecognitionSent(const std::filesystem::path& audio,
                                                      std::optional<std::int64_t> transcriptID,
                                                      Date now) const {
    Json marker = Json::object();
    marker["server_asr"] = true;
    marker["sent_at"] = formatIso8601(now);
    json::putOptional(marker, "transcript_id", transcriptID);
    try {
        fileSystem_->writeAtomically(transcriptURL(audio), json::encodeJson(marker));
    } catch (...) {
        return false;
    }
    try {
        fileSystem_->remove(pendingTranscriptURL(audio));
    } catch (...) {
    }
    RecordingJobState::clear(audio, *fileSystem_);
    return true;
}

TranscriptPersistence::DeliveryMark
TranscriptPersistence::markDelivered(const std::filesystem::path& audio, std::int64_t transcriptId, Date now,
                                     const std::function<void()>& rewritePending) const {
    // The final transcript file is the one durable sign of delivery: without it the recovery sweep sends
    // the recording again and retention never lets its audio go.
    if (markSent(audio))
        return DeliveryMark::finalFile;
    if (rewritePending) {
        try {
            rewritePending();
            if (markSent(audio))
                return DeliveryMark::finalFile;
        } catch (...) {
        }
    }
    const std::filesystem::path final = transcriptURL(audio);
    if (fileSystem_->exists(final))
        return DeliveryMark::finalFile;
    Json marker = Json::object();
    marker["sent_at"] = formatIso8601(now);
    marker["transcript_id"] = transcriptId;
    try {
        fileSystem_->writeAtomically(final, json::encodeJson(marker), 0644);
    } catch (...) {
        return DeliveryMark::none;
    }
    return DeliveryMark::sentMarker;
}

bool TranscriptPersistence::markServerRecognitionDelivered(const std::filesystem::path& audio,
                                                           std::int64_t transcriptID, Date now) const {
    // The marker is the only durable sign that the server has this recording: without it the recovery
    // sweep would upload it again and retention would never let its audio go.
    return markServerRecognitionSent(audio, transcriptID, now) ||
           markServerRecognitionSent(audio, transcriptID, now);
}

} // namespace velnor
