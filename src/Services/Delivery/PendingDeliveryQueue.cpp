/*
 * Runs the retry cycle of the pending queues and keeps it consistent when the file cannot be
 * written. Each change loads the file with remembered changes laid over it, edits that list under
 * the lock, and lets commit() either write it whole or record the change in memory. Enqueueing
 * throws instead, so its caller knows the entry was not stored. A sender takes entries from due(),
 * claims each with beginAttempt(), reports through remove() or incrementRetry(), and calls
 * endAttempt() last; ending the claim earlier would let due() offer the entry again.
 */
#include "Services/Delivery/PendingDeliveryQueue.hpp"

#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace velnor {

namespace {

// Errors of this program carry their text in description(); for other exceptions what() is used.
// The result becomes part of the message shown to the user.
std::string localizedDescription(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const Error*>(&error))
        return ours->description();
    return error.what();
}

} // namespace

double pendingQueueBackoffDelay(std::int64_t retryCount) {
    // Count 4 waits 4800 s; count 5 would give 9600 s and is cut to 7200 s. The lower clamp
    // matters for a negative count in the file: -3 waits 300 s instead of 37.5 s.
    const std::int64_t exponent = std::min<std::int64_t>(std::max<std::int64_t>(retryCount, 0), 6);
    return std::min(300.0 * std::pow(2.0, static_cast<double>(exponent)), 7200.0);
}

std::int64_t nextRetryCount(std::int64_t retryCount) {
    return retryCount < std::numeric_limits<std::int64_t>::max() ? retryCount + 1 : retryCount;
}

// The position in Kind becomes the number given to Error, 0 for unreadable and 1 for writeFailed,
// so reordering the enum changes it.
DeliveryEnqueueError::DeliveryEnqueueError(Kind kind, std::string name, std::string description,
                                           std::exception_ptr cause)
    : Error(std::move(description), std::string(domainName), static_cast<std::int64_t>(kind),
            std::move(cause), "PendingTranscriptQueue.EnqueueError")
    , kind_(kind)
    , name_(std::move(name)) {}

DeliveryEnqueueError DeliveryEnqueueError::unreadable(std::string name) {
    // Built in a statement of its own because the next line moves `name` away, and the order in
    // which arguments are evaluated is not fixed.
    std::string description = "файл очереди " + name + " не читается";
    return DeliveryEnqueueError(Kind::unreadable, std::move(name), std::move(description), nullptr);
}

DeliveryEnqueueError DeliveryEnqueueError::writeFailed(std::string name, std::string underlying,
                                                       std::exception_ptr cause) {
    std::string description = "не удалось записать файл очереди " + name + ": " + underlying;
    return DeliveryEnqueueError(Kind::writeFailed, std::move(name), std::move(description), std::move(cause));
}

template <class Queue, class Entry>
QueueFile::Loaded<Entry> PendingDeliveryQueue<Queue, Entry>::loadCurrent() {
    QueueFile::Loaded<Entry> loaded = this->load();
    if (remembered_.empty())
        return loaded;
    // Removed jobs are dropped first, so the loop below meets only rescheduled ones. That loop
    // replaces just the schedule: a file saying retry count 2 with 3 remembered yields 3, and the
    // other fields stay as read.
    std::erase_if(loaded.entries, [&](const Entry& entry) {
        const auto found = remembered_.find(entry.jobId);
        return found != remembered_.end() && found->second.removed;
    });
    for (Entry& entry : loaded.entries) {
        if (const auto found = remembered_.find(entry.jobId); found != remembered_.end()) {
            entry.retryCount = found->second.retryCount;
            entry.nextAttemptAt = found->second.nextAttemptAt;
        }
    }
    return loaded;
}

template <class Queue, class Entry>
template <class Remember>
void PendingDeliveryQueue<Queue, Entry>::commit(const QueueFile::Loaded<Entry>& loaded,
                                                const std::vector<Entry>& entries, Remember remember) {
    // `entries` must come from loadCurrent() under the same lock. Only then does the written list
    // contain the earlier remembered changes, which makes forgetting them all correct. Testing
    // canSave first keeps an unreadable file from being overwritten.
    if (loaded.canSave && this->save(entries)) {
        // The file now says everything that was remembered.
        remembered_.clear();
        return;
    }
    // save() is not reached when canSave is false, so the change is counted here. After a failed
    // save the revision grows twice, which costs a reader nothing.
    this->changed();
    remember();
}

template <class Queue, class Entry> std::vector<Entry> PendingDeliveryQueue<Queue, Entry>::peek() {
    std::lock_guard guard(this->lock_);
    return loadCurrent().entries;
}

template <class Queue, class Entry> std::vector<Entry> PendingDeliveryQueue<Queue, Entry>::due(Date now) {
    std::lock_guard guard(this->lock_);
    std::vector<Entry> entries = loadCurrent().entries;
    std::erase_if(entries, [&](const Entry& entry) {
        return entry.nextAttemptAt > now || inFlight_.contains(entry.jobId);
    });
    return entries;
}

template <class Queue, class Entry> bool PendingDeliveryQueue<Queue, Entry>::beginAttempt(const Uuid& jobId) {
    std::lock_guard guard(this->lock_);
    // Testing and claiming are one step under the lock, so of two drains that got the same entry
    // from due(), one gets true and the other false.
    return inFlight_.insert(jobId).second;
}

template <class Queue, class Entry> void PendingDeliveryQueue<Queue, Entry>::endAttempt(const Uuid& jobId) {
    std::lock_guard guard(this->lock_);
    inFlight_.erase(jobId);
}

template <class Queue, class Entry> void PendingDeliveryQueue<Queue, Entry>::remove(const Uuid& jobId) {
    std::lock_guard guard(this->lock_);
    QueueFile::Loaded<Entry> loaded = loadCurrent();
    const std::size_t removed =
        std::erase_if(loaded.entries, [&](const Entry& entry) { return entry.jobId == jobId; });
    // A job hidden by an earlier remembered removal also ends here; the next successful write
    // takes it out of the file.
    if (removed == 0 && loaded.canSave)
        return;
    if (removed == 0) {
        // Nothing to write, but a file that cannot be read may still hold the job.
        this->changed();
        remembered_[jobId] = {.removed = true};
        return;
    }
    commit(loaded, loaded.entries, [&] { remembered_[jobId] = {.removed = true}; });
}

template <class Queue, class Entry>
void PendingDeliveryQueue<Queue, Entry>::incrementRetry(const Uuid& jobId, Date now,
                                                        std::optional<Date> notBefore) {
    std::lock_guard guard(this->lock_);
    QueueFile::Loaded<Entry> loaded = loadCurrent();
    const auto found =
        std::ranges::find_if(loaded.entries, [&](const Entry& entry) { return entry.jobId == jobId; });
    // A failure reported for a job already removed is dropped, so it cannot bring the entry back.
    if (found == loaded.entries.end())
        return;
    // The count goes up before the delay is computed: 1 becomes 2 and waits 1200 s. A `notBefore`
    // 1800 s away then wins, while one 60 s away changes nothing.
    found->retryCount = nextRetryCount(found->retryCount);
    found->nextAttemptAt = now + std::chrono::duration_cast<Date::duration>(
                                     seconds(pendingQueueBackoffDelay(found->retryCount)));
    if (notBefore && *notBefore > found->nextAttemptAt)
        found->nextAttemptAt = *notBefore;
    commit(loaded, loaded.entries, [&] {
        remembered_[jobId] = {.retryCount = found->retryCount, .nextAttemptAt = found->nextAttemptAt};
    });
}

template <class Queue, class Entry> void PendingDeliveryQueue<Queue, Entry>::releaseBackoff(Date now) {
    std::lock_guard guard(this->lock_);
    QueueFile::Loaded<Entry> loaded = loadCurrent();
    // These pointers lead into loaded.entries, which must not grow or shrink before commit() has
    // run its callback.
    std::vector<const Entry*> released;
    for (Entry& entry : loaded.entries) {
        if (entry.nextAttemptAt > now) {
            entry.nextAttemptAt = now;
            released.push_back(&entry);
        }
    }
    if (released.empty())
        return;
    commit(loaded, loaded.entries, [&] {
        for (const Entry* entry : released)
            remembered_[entry->jobId] = {.retryCount = entry->retryCount, .nextAttemptAt = now};
    });
}

template <class Queue, class Entry>
std::size_t PendingDeliveryQueue<Queue, Entry>::enqueueEntry(Entry entry) {
    std::lock_guard guard(this->lock_);
    QueueFile::Loaded<Entry> loaded = loadCurrent();
    // Taken now because `entry` is moved into the list before the failure messages need its job.
    const std::string id = entry.jobId.toString();
    const std::string name = this->fileURL().filename().string();
    // A new entry cannot be remembered in place of a write, since Remembered holds only a removal
    // or a schedule.
    if (!loaded.canSave) {
        this->logger().error(
            "not enqueuing jobId=%s — the queue file could not be read and is left untouched", id);
        throw EnqueueError::unreadable(name);
    }
    std::erase_if(loaded.entries, [&](const Entry& queued) { return queued.jobId == entry.jobId; });
    loaded.entries.push_back(std::move(entry));
    try {
        // write() is used rather than save() because the thrown error supplies the reason and the
        // cause for EnqueueError. The failure event that save() would log is therefore logged in
        // the handler.
        this->write(loaded.entries);
    } catch (const std::exception& error) {
        const std::string underlying = localizedDescription(error);
        this->logger().error("not enqueuing jobId=%s — the queue file could not be written: %{public}s", id,
                             underlying);
        VelLog::error(
            VelLog::Category::queue, "queueSaveFailed",
            {{"queue", std::string(Queue::label)}, {"error", VelLog::describe(std::current_exception())}});
        throw EnqueueError::writeFailed(name, underlying, std::current_exception());
    }
    // Needed for more than tidiness: if this job was remembered as removed, loadCurrent() would go
    // on hiding the entry just queued.
    remembered_.clear();
    return loaded.entries.size();
}

// commit() is a template over its callback as well, and needs no instantiation of its own because
// its callers are all above.
template class PendingDeliveryQueue<PendingTranscriptQueue, PendingTranscriptEntry>;
template class PendingDeliveryQueue<PendingAudioUploadQueue, PendingAudioUploadEntry>;

} // namespace velnor
