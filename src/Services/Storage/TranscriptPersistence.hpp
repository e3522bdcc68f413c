#pragma once

#include "Models/Transcript.hpp"
#include "Support/Clock.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velnor {

class FileSystem;

// The transcript files beside a recording: base + "_transcript.pending.json" waits for delivery,
// base + "_transcript.json" marks the recording delivered (the rest of the system reads its existence
// so). Each step leaves a set of files a later launch can still make sense of.
class TranscriptPersistence {
public:
    explicit TranscriptPersistence(FileSystem& fileSystem)
        : fileSystem_(&fileSystem) {}

    // What a pending transcript file holds.
    struct Pending {
        Transcript transcript;
        std::optional<std::string> clientJobID;
        friend bool operator==(const Pending&, const Pending&) = default;
    };

    // The file name without its last extension, less one of "_mic", "_system", "_merged" (the first
    // that ends it): every file of a recording gives the same base name.
    static std::string baseName(const std::filesystem::path& audio);
    static std::filesystem::path transcriptURL(const std::filesystem::path& audio);
    static std::filesystem::path pendingTranscriptURL(const std::filesystem::path& audio);

    // Writes the pending file (pretty-printed, keys sorted) atomically over any earlier one; returns
    // its location. Throws the file error when it cannot be written.
    std::filesystem::path save(const Transcript& transcript, const std::filesystem::path& audio,
                               const std::optional<std::string>& clientJobID) const;
    // The pending file's transcript and client job identifier; none for a file that is missing,
    // unreadable, not JSON or lacks a required key.
    static std::optional<Pending> loadPending(const std::filesystem::path& file, FileSystem& fileSystem);

    // The pending file becomes the final one (replacing it in one rename) and the job state goes.
    // False, with nothing changed, when there is no pending file or the rename fails.
    bool markSent(const std::filesystem::path& audio) const;
    // Writes the compact server-recognition marker as the final file ("sent_at", "server_asr",
    // "transcript_id" when given), then drops the pending file and the job state. False, with nothing
    // changed, when the marker cannot be written.
    bool markServerRecognitionSent(const std::filesystem::path& audio,
                                   std::optional<std::int64_t> transcriptID, Date now) const;

    // What records a delivered transcript beside its recording.
    enum class DeliveryMark {
        finalFile,  // the transcript itself is the final file
        sentMarker, // a compact marker stands in for it
        none,       // nothing could be written: the audio is all that is left of the recording
    };
    // Records the delivery of `transcriptId`: the pending file becomes the final one; failing that,
    // `rewritePending` (when given) writes the pending file again and that is tried once more; failing
    // that, an existing final file stands, or a compact marker ("sent_at", "transcript_id") is written
    // as the final file.
    DeliveryMark markDelivered(const std::filesystem::path& audio, std::int64_t transcriptId, Date now,
                               const std::function<void()>& rewritePending = {}) const;
    // The server-recognition marker, tried once more when it cannot be written; false when neither try
    // wrote it (then the audio must stay).
    bool markServerRecognitionDelivered(const std::filesystem::path& audio, std::int64_t transcriptID,
                                        Date now) const;

private:
    FileSystem* fileSystem_;
};

} // namespace velnor
