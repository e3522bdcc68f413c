#include "Services/Delivery/PollWorker.hpp"

#include "Support/Error.hpp"

#include <cassert>

namespace velnor {

PollWorker::PollWorker(Executor& mainQueue)
    : mainQueue_(mainQueue)
    , logger_("com.velnor.app", "PollWorker")
    , self_(std::make_shared<PollWorker*>(this)) {}

PollWorker::~PollWorker() {
    timer_.cancel();
}

PollWorker& PollWorker::shared() {
    // Never destroyed: the timer may fire until the process is gone.
    static PollWorker* const instance = [] {
        Executor* current = Executor::current();
        if (!current)
            throw Error("PollWorker.shared впервые вызван вне главной очереди",
                        std::string(ErrorDomain::velnor), 1);
        return new PollWorker(*current);
    }();
    return *instance;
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
    timer_ = mainQueue_.postAfter(interval, [weak = std::weak_ptr<PollWorker*>(self_)] {
        const std::shared_ptr<PollWorker*> self = weak.lock();
        if (!self)
            return;
        PollWorker& worker = **self;
        worker.scheduleTick();
        worker.pollCalls_.push_back(true);
    });
}

void PollWorker::assertOnMainQueue() const {
    assert(mainQueue_.isCurrent() && "PollWorker is used on the main queue only");
}

} // namespace velnor
