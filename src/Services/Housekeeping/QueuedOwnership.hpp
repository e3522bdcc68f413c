#pragma once

// What holds recordings, asked about many base names in a row. The retention pass asks before each
// slice of 20 deletions, and the delivery queues may hold thousands of entries: OwnershipIndex gives
// the answers of OrphanRecordingSweeper::Ownership::owner from sets built once, and QueuedOwnership
// reads the three delivery queues for it off the main queue, decoding a queue again only when it
// changed since the last read.

#include "Platform/FileSystem.hpp"
#include "Services/Housekeeping/OrphanRecordingSweeper.hpp"
#include "Support/Uuid.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velnor {

class DeadLetterQueue;
class PendingAudioUploadQueue;
class PendingTranscriptQueue;

class OwnershipIndex {
public:
    OwnershipIndex() = default;
    explicit OwnershipIndex(const OrphanRecordingSweeper::Ownership& ownership);

    // The same answer as Ownership::owner of what the index was built from.
    std::optional<std::string> owner(std::string_view base) const;

private:
    // What names a recording in one queue's entries.
    struct Holders {
        std::unordered_set<Uuid> jobIds;
        std::unordered_set<std::string> clientJobIds;
        std::unordered_set<std::string> audioBases;
        void add(const PendingTranscriptEntry& entry);
        void add(const PendingAudioUploadEntry& entry);
        bool holds(std::string_view base, const Uuid& id) const;
    };

    std::set<std::string, std::less<>> bases_;
    Holders transcripts_;
    Holders deadLetters_;
    Holders uploads_;
};

// The send queue, the dead letters and the upload queue as holders of recordings. A queue is decoded
// again when this process changed it (its revision) or anything else replaced its file (the file's
// status), so reading before every slice costs a stat per queue while nothing changes. Blocks on the
// queue files: never on the main queue. Safe on any thread.
class QueuedOwnership {
public:
    // All four must outlive this object.
    QueuedOwnership(PendingTranscriptQueue& transcripts, PendingAudioUploadQueue& uploads,
                    DeadLetterQueue& deadLetters, FileSystem& fileSystem);
    ~QueuedOwnership();
    QueuedOwnership(const QueuedOwnership&) = delete;
    QueuedOwnership& operator=(const QueuedOwnership&) = delete;

    // What the queues hold now.
    std::shared_ptr<const OwnershipIndex> current();

private:
    // What a queue looked like when it was last decoded.
    struct Seen {
        std::uint64_t revision = 0;
        std::optional<FileStatus> file; // none: no file, or none that could be looked at
        bool operator==(const Seen&) const = default;
    };
    Seen look(std::uint64_t revision, const std::filesystem::path& file);

    PendingTranscriptQueue& transcripts_;
    PendingAudioUploadQueue& uploads_;
    DeadLetterQueue& deadLetters_;
    FileSystem& fileSystem_;

    std::mutex lock_;
    std::optional<Seen> transcriptsSeen_;
    std::optional<Seen> uploadsSeen_;
    std::optional<Seen> deadLettersSeen_;
    OrphanRecordingSweeper::Ownership held_;
    std::shared_ptr<const OwnershipIndex> index_;
};

} // namespace velnor
