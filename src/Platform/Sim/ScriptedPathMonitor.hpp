#pragma once

#include "Platform/PathMonitor.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace velnor::sim {

// A path monitor whose paths a test pushes.
// - A path pushed before start() becomes the current path, reported by start() as the first update.
// - After start(), every push is reported (also a repeat of the same path: the platform may do so).
// - Reports are posted to the start queue; they run when that queue runs them, and not at all once the
//   monitor was cancelled.
class ScriptedPathMonitor final : public PathMonitor {
public:
    explicit ScriptedPathMonitor(std::optional<NetworkPath> current = std::nullopt);
    ~ScriptedPathMonitor() override;

    void start(Executor& queue, UpdateHandler handler) override;
    void cancel() override;

    void push(NetworkPath path);

    // How often start() was called, including calls that did nothing.
    int startCalls() const;
    bool isCancelled() const;

    static NetworkPath satisfied(std::vector<std::string> interfaces);
    static NetworkPath unsatisfied();

private:
    struct Delivery {
        std::atomic<bool> cancelled{false};
        UpdateHandler handler;
    };

    void postLocked(NetworkPath path);

    mutable std::mutex mutex_;
    std::optional<NetworkPath> current_;
    Executor* queue_ = nullptr;
    std::shared_ptr<Delivery> delivery_;
    int startCalls_ = 0;
    bool cancelled_ = false;
};

} // namespace velnor::sim
