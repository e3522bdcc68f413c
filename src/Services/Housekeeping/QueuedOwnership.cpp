/*
 * Turns the contents of the delivery queues into lookup sets that tell which holder, if any, still
 * claims a recording's base name. current() compares each queue's revision and file status with
 * what it saw last, copies the entries of changed queues into held_, and builds a new index from
 * held_ if anything changed. Callers then put their base names to owner() on that index, which
 * touches neither files nor locks.
 */
#include "Services/Housekeeping/QueuedOwnership.hpp"

#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"

#include <utility>

namespace velnor {

using Ownership = OrphanRecordingSweeper::Ownership;

// --- OwnershipIndex ---

void OwnershipIndex::Holders::add(const PendingTranscriptEntry& entry) {
    jobIds.insert(entry.jobId);
    if (const auto& clientJobId = entry.request.value().clientJobId)
        clientJobIds.insert(*clientJobId);
    // An entry without an audio URL can still be found by its ids.
    if (const auto audio = entry.audioURL())
        audioBases.insert(TranscriptPersistence::baseName(audio->path));
}

void OwnershipIndex::Holders::add(const PendingAudioUploadEntry& entry) {
    jobIds.insert(entry.jobId);
    clientJobIds.insert(entry.clientJobID);
    if (const auto mic = entry.micURL())
        audioBases.insert(TranscriptPersistence::baseName(mic->path));
}

// One match is enough: `id` is compared as a Uuid with the job ids and as text with the client job
// ids, so the latter match only in the exact form toString() gives.
bool OwnershipIndex::Holders::holds(std::string_view base, const Uuid& id) const {
    return jobIds.contains(id) || clientJobIds.contains(id.toString()) ||
           audioBases.contains(std::string(base));
}

OwnershipIndex::OwnershipIndex(const Ownership& ownership)
    : bases_(ownership.bases.begin(), ownership.bases.end()) {
    for (const auto& entry : ownership.transcriptEntries)
        transcripts_.add(entry);
    for (const auto& entry : ownership.deadLetterEntries)
        deadLetters_.add(entry);
    for (const auto& entry : ownership.audioEntries)
        uploads_.add(entry);
}

// The first holder found wins, so a recording both in the send queue and among the dead letters is
// reported as in the send queue.
std::optional<std::string> OwnershipIndex::owner(std::string_view base) const {
    if (bases_.contains(base))
        return std::string(Ownership::inProcessing);
    const Uuid id = RecordingIdentity::clientJobIDForBaseName(base);
    if (transcripts_.holds(base, id))
        return std::string(Ownership::inSendQueue);
    if (deadLetters_.holds(base, id))
        return std::string(Ownership::inDeadLetters);
    if (uploads_.holds(base, id))
        return std::string(Ownership::inUploadQueue);
    return std::nullopt;
}

// --- QueuedOwnership ---

QueuedOwnership::QueuedOwnership(PendingTranscriptQueue& transcripts, PendingAudioUploadQueue& uploads,
                                 DeadLetterQueue& deadLetters, FileSystem& fileSystem)
    : transcripts_(transcripts)
    , uploads_(uploads)
    , deadLetters_(deadLetters)
    , fileSystem_(fileSystem) {}

QueuedOwnership::~QueuedOwnership() = default;

QueuedOwnership::Seen QueuedOwnership::look(std::uint64_t revision, const std::filesystem::path& file) {
    // The revision is taken before the file is looked at and read: a change made meanwhile shows at the
    // next call at the latest.
    Seen seen{revision, std::nullopt};
    try {
        seen.file = fileSystem_.stat(file);
    } catch (const std::exception&) {
        // Missing or not to be looked at: the queue reads what it reads, and a file that appears later
        // changes what is seen.
    }
    return seen;
}

std::shared_ptr<const OwnershipIndex> QueuedOwnership::current() {
    std::lock_guard guard(lock_);
    bool changed = !index_;
    // On the first call transcriptsSeen_ is empty and differs from any Seen, so the queue is read
    // even when it has no file.
    if (Seen now = look(transcripts_.revision(), transcripts_.fileURL()); now != transcriptsSeen_) {
        held_.transcriptEntries = transcripts_.peek();
        // Stored only after peek() returned: if that throws, the old state stays and the next call
        // reads again.
        transcriptsSeen_ = std::move(now);
        changed = true;
    }
    if (Seen now = look(uploads_.revision(), uploads_.fileURL()); now != uploadsSeen_) {
        held_.audioEntries = uploads_.peek();
        uploadsSeen_ = std::move(now);
        changed = true;
    }
    if (Seen now = look(deadLetters_.revision(), deadLetters_.fileURL()); now != deadLettersSeen_) {
        // The letters are appended one by one, so without clearing, earlier ones would stay and
        // pile up.
        held_.deadLetterEntries.clear();
        for (auto& letter : deadLetters_.all())
            held_.deadLetterEntries.push_back(std::move(letter.originalEntry));
        deadLettersSeen_ = std::move(now);
        changed = true;
    }
    // A new index replaces the old one instead of altering it, so callers still holding the
    // earlier pointer keep a consistent snapshot without the lock.
    if (changed)
        index_ = std::make_shared<const OwnershipIndex>(held_);
    return index_;
}

} // namespace velnor
