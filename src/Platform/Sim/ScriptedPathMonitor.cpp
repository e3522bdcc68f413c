/*
 * Posts network paths to the queue given to start(), where the handler runs. The handler and a
 * cancel flag live in a Delivery shared with the posted tasks, so a task still waiting when the
 * monitor is destroyed finds the flag set and does nothing.
 */
#include "Platform/Sim/ScriptedPathMonitor.hpp"

#include "Support/Executor.hpp"

#include <utility>

namespace velnor::sim {

ScriptedPathMonitor::ScriptedPathMonitor(std::optional<NetworkPath> current)
    : current_(std::move(current)) {}

ScriptedPathMonitor::~ScriptedPathMonitor() {
    cancel();
}

void ScriptedPathMonitor::start(Executor& queue, UpdateHandler handler) {
    std::lock_guard lock(mutex_);
    ++startCalls_;
    // The first start() before any cancel() is the one that counts; later ones drop their handler,
    // and a cancelled monitor cannot be started.
    if (queue_ || cancelled_)
        return;
    queue_ = &queue;
    delivery_ = std::make_shared<Delivery>();
    delivery_->handler = std::move(handler);
    if (current_)
        postLocked(*current_);
}

void ScriptedPathMonitor::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (delivery_)
        delivery_->cancelled = true;
}

void ScriptedPathMonitor::push(NetworkPath path) {
    std::lock_guard lock(mutex_);
    // Remembered even when nothing is posted, so that a later start() can report it.
    current_ = path;
    if (queue_ && !cancelled_)
        postLocked(std::move(path));
}

// Needs mutex_ held and a completed start(), as it uses queue_ and delivery_ unchecked. The task
// captures delivery_ rather than this.
void ScriptedPathMonitor::postLocked(NetworkPath path) {
    queue_->post([delivery = delivery_, path = std::move(path)] {
        if (!delivery->cancelled && delivery->handler)
            delivery->handler(path);
    });
}

int ScriptedPathMonitor::startCalls() const {
    std::lock_guard lock(mutex_);
    return startCalls_;
}

bool ScriptedPathMonitor::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

NetworkPath ScriptedPathMonitor::satisfied(std::vector<std::string> interfaces) {
    return NetworkPath{PathStatus::satisfied, std::move(interfaces)};
}

NetworkPath ScriptedPathMonitor::unsatisfied() {
    return NetworkPath{PathStatus::unsatisfied, {}};
}

} // namespace velnor::sim
