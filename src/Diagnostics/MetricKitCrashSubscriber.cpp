/*
 * Turns each non-empty batch of crash diagnostics into MetricKitCrash values on the delivering
 * thread and posts them as one task to the main queue, where the callback runs once per crash. The
 * callback lives in a block owned by the subscriber and by posted tasks, while the source's
 * handler holds only a weak reference to it. Destruction unregisters first and then clears the
 * callback under the lock.
 */
#include "Diagnostics/MetricKitCrashSubscriber.hpp"

#include "Support/Executor.hpp"
#include "Support/Text.hpp"

#include <mutex>

namespace velnor {

// Outlives the subscriber for a delivery already on its way to the main queue, which then finds the
// callback gone.
struct MetricKitCrashSubscriber::Shared {
    Shared(Executor& queue, std::function<void(const MetricKitCrash&)> callback)
        : mainQueue(queue)
        , onCrash(std::move(callback)) {}

    // Held by reference, so the queue must outlive this block.
    Executor& mainQueue;
    std::mutex lock;
    std::function<void(const MetricKitCrash&)> onCrash;
};

MetricKitCrashSubscriber::MetricKitCrashSubscriber(SystemCrashSource& source, Executor& mainQueue,
                                                   std::function<void(const MetricKitCrash&)> onCrash)
    : source_(source)
    , shared_(std::make_shared<Shared>(mainQueue, std::move(onCrash))) {}

MetricKitCrashSubscriber::~MetricKitCrashSubscriber() {
    unregister();
    std::lock_guard guard(shared_->lock);
    shared_->onCrash = nullptr;
}

void MetricKitCrashSubscriber::registerWithSource() {
    registered_ = true;
    source_.registerSubscriber(
        [weak = std::weak_ptr<Shared>(shared_)](std::vector<CrashDiagnostic> diagnostics) {
            if (auto shared = weak.lock())
                deliver(shared, std::move(diagnostics));
        });
}

void MetricKitCrashSubscriber::unregister() {
    // The flag makes a repeated call do nothing, including the destructor's call after an explicit
    // one.
    if (!registered_)
        return;
    registered_ = false;
    source_.unregister();
}

void MetricKitCrashSubscriber::didReceive(std::vector<CrashDiagnostic> diagnostics) {
    deliver(shared_, std::move(diagnostics));
}

void MetricKitCrashSubscriber::deliver(const std::shared_ptr<Shared>& shared,
                                       std::vector<CrashDiagnostic> diagnostics) {
    if (diagnostics.empty())
        return;
    std::vector<MetricKitCrash> crashes;
    for (const auto& diagnostic : diagnostics)
        crashes.push_back(crash(diagnostic));
    shared->mainQueue.post([shared, crashes = std::move(crashes)] {
        std::function<void(const MetricKitCrash&)> onCrash;
        {
            // The callback is copied out and run without the lock: if it destroyed the subscriber,
            // the destructor would block on this same mutex.
            std::lock_guard guard(shared->lock);
            onCrash = shared->onCrash;
        }
        if (onCrash)
            for (const auto& crash : crashes)
                onCrash(crash);
    });
}

MetricKitCrash MetricKitCrashSubscriber::crash(const CrashDiagnostic& diagnostic) {
    return MetricKitCrash{summary(diagnostic), diagnostic.callStack, diagnostic.appVersion, diagnostic.build,
                          diagnostic.pid};
}

std::string MetricKitCrashSubscriber::summary(const CrashDiagnostic& diagnostic) {
    std::string text = "crash";
    if (diagnostic.signal)
        text += " signal=" + std::to_string(*diagnostic.signal);
    if (diagnostic.signalCode)
        text += " code=" + std::to_string(*diagnostic.signalCode);
    // The cut counts graphemes, so no visible character is split; an absent or empty field adds
    // nothing, as in "crash signal=11 reason=abc" without a code.
    if (diagnostic.terminationReason && !diagnostic.terminationReason->empty())
        text += " reason=" + text::graphemePrefix(*diagnostic.terminationReason, maxReasonCharacters);
    return text;
}

} // namespace velnor
