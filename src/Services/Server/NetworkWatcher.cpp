/*
 * Turns network path updates into a callback when the network comes up or its interfaces change
 * while it is up. start() hands the monitor a handler, which reduces each path to a snapshot,
 * compares it with the last one and keeps it for the next comparison. That remembered snapshot is
 * touched only on the queue, so it needs no lock.
 */
#include "Services/Server/NetworkWatcher.hpp"

#include "Platform/PathMonitor.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <utility>

namespace velnor {

// Touched only on the watcher's queue, except `onNetworkAvailable`, which start() sets before the
// monitor can deliver anything.
struct NetworkWatcher::State {
    std::optional<Snapshot> previous;
    std::function<void()> onNetworkAvailable;
    SystemLog logger{"com.velnor.app", "NetworkWatcher"};

    void handle(const NetworkPath& path) {
        Snapshot current{path.status == PathStatus::satisfied, path.availableInterfaces};
        // Snapshots compare their lists element by element, so without sorting the same interfaces
        // in another order would pass for a change.
        std::ranges::sort(current.interfaces);
        bool poll = shouldPoll(previous, current);
        // Stored even when no poll follows: a drop must be remembered for the return to count as
        // coming up.
        previous = std::move(current);
        if (!poll)
            return;
        logger.info("network changed (up=%{bool,public}d) — asking the server", true);
        if (onNetworkAvailable)
            onNetworkAvailable();
    }
};

NetworkWatcher::NetworkWatcher(std::unique_ptr<PathMonitor> monitor)
    : ownQueue_(std::make_unique<SerialQueue>(queueLabel, Priority::utility))
    , queue_(*ownQueue_)
    , monitor_(std::move(monitor))
    , state_(std::make_shared<State>()) {}

NetworkWatcher::NetworkWatcher(std::unique_ptr<PathMonitor> monitor, Executor& queue)
    : queue_(queue)
    , monitor_(std::move(monitor))
    , state_(std::make_shared<State>()) {}

NetworkWatcher::~NetworkWatcher() = default;

void NetworkWatcher::start(std::function<void()> onNetworkAvailable) {
    if (started_)
        return;
    started_ = true;
    state_->onNetworkAvailable = std::move(onNetworkAvailable);
    // Weak: an update still queued when the watcher goes away finds nobody to tell.
    monitor_->start(queue_, [weak = std::weak_ptr<State>(state_)](const NetworkPath& path) {
        if (auto state = weak.lock())
            state->handle(path);
    });
}

bool NetworkWatcher::shouldPoll(const std::optional<Snapshot>& previous, const Snapshot& current) {
    // Going from ["en0"] to ["en0", "en1"] while up polls; going down does not.
    return current.satisfied && previous &&
           (!previous->satisfied || previous->interfaces != current.interfaces);
}

} // namespace velnor
