#pragma once

#include "Support/Executor.hpp"

#include <memory>
#include <string>

namespace velnor {

class SerialQueue;

// Where tap rebuilds are evaluated and run, one at a time.
class RebuildQueue {
public:
    virtual ~RebuildQueue() = default;
    virtual void async(Work work) = 0;
    // A delay of 0 or less means now.
    virtual void asyncAfter(double delaySeconds, Work work) = 0;
};

// A rebuild queue over an executor (a serial queue in production, a test scheduler's executor in tests).
class ExecutorRebuildQueue : public RebuildQueue {
public:
    explicit ExecutorRebuildQueue(Executor& executor)
        : executor_(executor) {}
    void async(Work work) override;
    void asyncAfter(double delaySeconds, Work work) override;

private:
    Executor& executor_;
};

// The production queue: a serial queue of its own at user-initiated priority.
class DispatchRebuildQueue final : public RebuildQueue {
public:
    static constexpr const char* kLabel = "com.velnor.app.systemaudio.rebuild";

    explicit DispatchRebuildQueue(std::string label = kLabel);
    ~DispatchRebuildQueue() override;
    void async(Work work) override;
    void asyncAfter(double delaySeconds, Work work) override;

private:
    std::unique_ptr<SerialQueue> queue_;
    ExecutorRebuildQueue forward_;
};

} // namespace velnor
