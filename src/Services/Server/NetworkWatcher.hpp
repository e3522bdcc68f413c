#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class Executor;
class PathMonitor;
class SerialQueue;

// Calls its owner back when the network becomes usable or the set of usable interfaces changes, so the
// server is asked at once rather than at the next regular poll. There is no stop: the watcher lives as
// long as the process.
class NetworkWatcher final {
public:
    static constexpr const char* queueLabel = "com.velnor.network-watcher";

    struct Snapshot {
        bool satisfied = false;
        // Names of the path's available interfaces, sorted ascending.
        std::vector<std::string> interfaces;

        bool operator==(const Snapshot&) const = default;
    };

    // Path updates arrive on the watcher's own serial queue (utility priority).
    explicit NetworkWatcher(std::unique_ptr<PathMonitor> monitor);
    // Path updates arrive on `queue`, which must outlive the watcher (tests pass a ManualScheduler).
    NetworkWatcher(std::unique_ptr<PathMonitor> monitor, Executor& queue);
    ~NetworkWatcher();
    NetworkWatcher(const NetworkWatcher&) = delete;
    NetworkWatcher& operator=(const NetworkWatcher&) = delete;

    // Starts the monitor on the first call; later calls do nothing. `onNetworkAvailable` runs on the
    // watcher's queue. Call from one thread only (the main thread).
    void start(std::function<void()> onNetworkAvailable);

    // True when `current` is usable and differs in a way worth a poll from a known `previous`: the
    // network came up, or the interfaces changed while up. The first snapshot never polls.
    static bool shouldPoll(const std::optional<Snapshot>& previous, const Snapshot& current);

private:
    struct State;

    // Declared before the monitor so the monitor (which posts to the queue) goes first.
    std::unique_ptr<SerialQueue> ownQueue_;
    Executor& queue_;
    std::unique_ptr<PathMonitor> monitor_;
    std::shared_ptr<State> state_;
    bool started_ = false;
};

} // namespace velnor
