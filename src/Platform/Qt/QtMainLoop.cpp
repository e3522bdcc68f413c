#include "Platform/Qt/QtMainLoop.hpp"

#include "Support/MainQueue.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QTimerEvent>
#include <atomic>
#include <chrono>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace velnor {

namespace {

// Qt hands a posted event to its thread through locks of its own, in code ThreadSanitizer does not
// see; these two tell it that what the posting thread did (making the event) comes before the event
// is handled.
void handOver([[maybe_unused]] void* address) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(address);
#endif
}

void takeOver([[maybe_unused]] void* address) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(address);
#endif
}

QEvent::Type pumpEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace

// Shared with the main queue's wake-up, which may run on another thread after the loop is gone.
struct QtMainLoop::Waker {
    std::mutex mutex;
    QtMainLoop* target = nullptr;
    // One pump event in flight at a time, however many posts come in.
    std::atomic<bool> pending{false};

    void wake() {
        if (pending.exchange(true))
            return;
        std::lock_guard lock(mutex);
        if (!target)
            return;
        auto* event = new QEvent(pumpEventType());
        handOver(this);
        QCoreApplication::postEvent(target, event);
    }
};

QtMainLoop::QtMainLoop(MainQueue& queue)
    : queue_(queue)
    , waker_(std::make_shared<Waker>()) {
    waker_->target = this;
    queue_.setWakeUp([waker = waker_] { waker->wake(); });
    // Work posted before the loop existed.
    waker_->wake();
}

QtMainLoop::~QtMainLoop() {
    queue_.setWakeUp(nullptr);
    std::lock_guard lock(waker_->mutex);
    waker_->target = nullptr;
}

void QtMainLoop::exec(const std::function<void()>& onQuit) {
    while (!stopped_) {
        QCoreApplication::exec();
        if (stopped_)
            break;
        if (!onQuit)
            return;
        onQuit();
    }
}

bool QtMainLoop::event(QEvent* event) {
    takeOver(waker_.get());
    if (event->type() != pumpEventType())
        return QObject::event(event);
    pump();
    return true;
}

void QtMainLoop::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timerId_)
        return;
    pump();
}

void QtMainLoop::pump() {
    if (stopped_)
        return;
    // Cleared first: a post while the work runs wakes again.
    waker_->pending.store(false);
    auto pass = queue_.runReady();
    if (stopped_)
        return; // a nested loop inside that work saw the stop
    if (pass.stopped) {
        stopped_ = true;
        if (timerId_ != 0)
            killTimer(timerId_);
        timerId_ = 0;
        // Ends nested loops too, so an open menu or alert does not hold the process.
        QCoreApplication::exit(0);
        return;
    }
    if (pass.moreReady)
        waker_->wake(); // after Qt's own pending events
    if (timerId_ != 0)
        killTimer(timerId_);
    timerId_ = 0;
    if (pass.nextDue) {
        using namespace std::chrono;
        auto wait = ceil<milliseconds>(*pass.nextDue - queue_.clock().monotonicNow());
        timerId_ = startTimer(std::max(wait, milliseconds(0)), Qt::PreciseTimer);
    }
}

} // namespace velnor
