/*
 * Posts tap rebuild work to an executor, now or after a delay; the dispatch variant does so over a
 * serial queue it owns.
 */
#include "Capture/RebuildQueue.hpp"

#include "Support/SerialQueue.hpp"

namespace velnor {

void ExecutorRebuildQueue::async(Work work) {
    executor_.post(std::move(work));
}

void ExecutorRebuildQueue::asyncAfter(double delaySeconds, Work work) {
    if (delaySeconds <= 0)
        executor_.post(std::move(work));
    else
        executor_.postAfter(seconds(delaySeconds), std::move(work));
}

// forward_ refers to the object in queue_, so queue_ must stay declared before it: built first,
// destroyed last.
DispatchRebuildQueue::DispatchRebuildQueue(std::string label)
    : queue_(std::make_unique<SerialQueue>(std::move(label), Priority::userInitiated))
    , forward_(*queue_) {}

// Defined here because unique_ptr needs the complete SerialQueue to delete it.
DispatchRebuildQueue::~DispatchRebuildQueue() = default;

void DispatchRebuildQueue::async(Work work) {
    forward_.async(std::move(work));
}

void DispatchRebuildQueue::asyncAfter(double delaySeconds, Work work) {
    forward_.asyncAfter(delaySeconds, std::move(work));
}

} // namespace velnor
