#include "Services/Delivery/PollWorker.hpp"

#include "Support/SharedInstance.hpp"

#include <cassert>

namespace velnor {

PollWorker::PollWorker(Executor& mainQueue)
    : mainQueue_(mainQueue)
    , logger_("com.velnor.app", "PollWorker") {}

PollWorker::~PollWorker() {
    timer_.cancel();
}

PollWorker& PollWorker::shared() {
    return SharedInstance<PollWorker>::get();
}

Task<void> PollWorker::pollOnce(bool waitForDrain) {
    assertOnMainQueue();
    pollCalls_.push_back(waitForDrain);
    co_return;
}

void PollWorker::ensureScheduled() {
    assertOnMainQueue();
    if (timer_)
        return;
    logger_.info("scheduling — interval=%fs", toSeconds(interval));
    scheduleTick();
}

void PollWorker::scheduleTick() {
    timer_ = mainQueue_.postAfter(interval, [weak = self_.weak()] {
        PollWorker* worker = weak.get();
        if (!worker)
            return;
        worker->scheduleTick();
        worker->pollCalls_.push_back(true);
    });
}

void PollWorker::assertOnMainQueue() const {
    assert(mainQueue_.isCurrent() && "PollWorker is used on the main queue only");
}

} // namespace velnor
