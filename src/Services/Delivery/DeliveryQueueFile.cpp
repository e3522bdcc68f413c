/*
 * Does the work on a queue's file that needs no knowledge of the entry's fields. The two public
 * operations lock, count a change, then give QueueFileAdoption a description in which the Traits
 * function pointers supply the entry's key and path rewrite. Leftovers of interrupted saves are
 * cleared from both description() and load(), so this happens before whichever reads the file
 * first.
 */
#include "Services/Delivery/DeliveryQueueFile.hpp"

#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Support/Files.hpp"
#include "Support/SharedInstance.hpp"

#include <string>
#include <utility>

namespace velnor {

template <class Queue, class Entry>
DeliveryQueueFile<Queue, Entry>::DeliveryQueueFile(std::filesystem::path fileURL, FileSystem& fileSystem,
                                                   Clock& clock, const Traits& traits)
    : fileURL_(std::move(fileURL))
    , fileSystem_(fileSystem)
    , clock_(clock)
    , traits_(traits)
    , logger_("com.velnor.app", traits.logCategory) {}

template <class Queue, class Entry> Queue& DeliveryQueueFile<Queue, Entry>::shared() {
    return SharedInstance<Queue>::get();
}

template <class Queue, class Entry> void DeliveryQueueFile<Queue, Entry>::removeStaleTemporariesOnce() {
    // The flag is set before the removal runs, so each queue object tries once, whatever the
    // outcome. A plain bool is enough because lock_ is held.
    if (std::exchange(temporariesRemoved_, true))
        return;
    if (const std::size_t removed = removeStaleTemporaries(fileURL_))
        logger_.info("%{public}s: removed %ld temporary file(s) of interrupted saves", Queue::label,
                     static_cast<long>(removed));
}

template <class Queue, class Entry>
QueueFileAdoption::Queue<Entry> DeliveryQueueFile<Queue, Entry>::description() {
    removeStaleTemporariesOnce();
    return {
        .fileURL = fileURL_,
        .label = Queue::label,
        .fileSystem = fileSystem_,
        .now = clock_.now(),
        .logger = logger_,
        .notAQueueMessage = traits_.notAQueueMessage,
        .adoptedMessage = traits_.adoptedMessage,
        .key = traits_.key,
        .rewrite = traits_.rewrite,
    };
}

template <class Queue, class Entry>
std::size_t DeliveryQueueFile<Queue, Entry>::rewriteAudioPaths(const FileURLMapping& map) {
    std::lock_guard guard(lock_);
    // Counted before the result is known, so a reader may read again for nothing. One that sees
    // the new number and calls a locking method such as peek() waits until the rewrite is over.
    changed();
    return QueueFileAdoption::rewriteAll(description(), map);
}

template <class Queue, class Entry>
std::size_t DeliveryQueueFile<Queue, Entry>::adoptEntries(const std::filesystem::path& oldFile,
                                                          const FileURLMapping& rewriteAudio) {
    std::lock_guard guard(lock_);
    changed();
    return QueueFileAdoption::adopt(description(), oldFile, rewriteAudio);
}

// The members use Queue::label and whole entries, so all three queue headers must be included
// above.
template class DeliveryQueueFile<PendingTranscriptQueue, PendingTranscriptEntry>;
template class DeliveryQueueFile<PendingAudioUploadQueue, PendingAudioUploadEntry>;
template class DeliveryQueueFile<DeadLetterQueue, DeadLetterEntry>;

} // namespace velnor
