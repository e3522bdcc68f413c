#pragma once

// What the two pending queues (transcripts to send again, audio to upload again) share: entries keyed
// by job that wait until their next attempt, an in-memory set of the entries a drain is sending now,
// and the back-off after each failed attempt. The entry type has the fields `jobId` (Uuid),
// `retryCount` (std::int64_t) and `nextAttemptAt` (Date).
//
// When a change cannot be written to the file (the file may not be written back, the disk is full, the
// volume is read-only), the queue still remembers it for the life of the process: an entry that was
// removed (delivered, dead-lettered, given up) stays gone and a rescheduled one keeps its back-off, so
// a drain never sends the same thing again at every poll. Every operation sees the file with that
// record applied; the next successful write of the file carries it, and it is then forgotten.
//
// The members are defined and instantiated in PendingDeliveryQueue.cpp for the two pending queues.

#include "Services/Delivery/DeliveryQueueFile.hpp"
#include "Support/Clock.hpp"
#include "Support/Error.hpp"
#include "Support/Uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velnor {

// The delay before the next attempt, in seconds, for the retry count n after the failed attempt has
// been counted: min(300 x 2^min(max(n, 0), 6), 7200), so the first failure waits 600 s.
double pendingQueueBackoffDelay(std::int64_t retryCount);

// The retry count once one more failed attempt is counted; a count at the top of its range (a
// hand-edited file) stays there instead of wrapping.
std::int64_t nextRetryCount(std::int64_t retryCount);

// An enqueue that failed; its description is shown to the user. The error of both pending queues.
class DeliveryEnqueueError : public Error {
public:
    enum class Kind { unreadable, writeFailed };
    static constexpr std::string_view domainName = "Velnor.PendingTranscriptQueue.EnqueueError";

    // "файл очереди <name> не читается": the file exists but may not be written back.
    static DeliveryEnqueueError unreadable(std::string name);
    // "не удалось записать файл очереди <name>: <underlying>".
    static DeliveryEnqueueError writeFailed(std::string name, std::string underlying,
                                            std::exception_ptr cause = nullptr);

    Kind kind() const noexcept { return kind_; }
    // The last path component of the queue file.
    const std::string& name() const noexcept { return name_; }

private:
    DeliveryEnqueueError(Kind kind, std::string name, std::string description, std::exception_ptr cause);

    Kind kind_;
    std::string name_;
};

template <class Queue, class Entry> class PendingDeliveryQueue : public DeliveryQueueFile<Queue, Entry> {
public:
    using EnqueueError = DeliveryEnqueueError;

    // Every entry, in file order. What a file that cannot be read gives: usually nothing.
    std::vector<Entry> peek();
    // The entries whose next attempt is not later than `now` and that no drain holds, in file order.
    std::vector<Entry> due(Date now);
    // Claims the entry for one attempt; false when it is claimed already (then it must not be sent).
    bool beginAttempt(const Uuid& jobId);
    // Gives the claim up, whatever the outcome; no effect when there is none.
    void endAttempt(const Uuid& jobId);
    // Removes every entry of the job; writes only when something was removed.
    void remove(const Uuid& jobId);
    // Counts a failed attempt on the job's first entry and puts its next attempt off by the back-off,
    // and to `notBefore` when that is later.
    void incrementRetry(const Uuid& jobId, Date now, std::optional<Date> notBefore = std::nullopt);
    // Makes every entry that waits beyond `now` due at `now`, keeping the retry counts.
    void releaseBackoff(Date now);

protected:
    using DeliveryQueueFile<Queue, Entry>::DeliveryQueueFile;
    ~PendingDeliveryQueue() = default;

    // Adds `entry` at the end, replacing every entry of its job, and writes the whole list. Throws
    // EnqueueError (logging it first) when the file may not be written back or the write fails. Returns
    // the number of entries now queued.
    std::size_t enqueueEntry(Entry entry);

private:
    // What the file should say about a job but may not yet.
    struct Remembered {
        bool removed = false;
        std::int64_t retryCount = 0;
        Date nextAttemptAt{};
    };

    // The file as loaded, with the remembered changes applied.
    QueueFile::Loaded<Entry> loadCurrent();
    // Writes `entries` when the file may be written; when that is not possible, or fails, keeps the
    // changes `remember` records instead. lock_ is held.
    template <class Remember>
    void commit(const QueueFile::Loaded<Entry>& loaded, const std::vector<Entry>& entries, Remember remember);

    // Jobs a drain is sending right now; never stored.
    std::unordered_set<Uuid> inFlight_;
    std::unordered_map<Uuid, Remembered> remembered_;
};

} // namespace velnor
