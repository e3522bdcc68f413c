/*
 * Plays the single-instance machinery from a scripted list of instances per bundle identifier.
 * Claims and activations both ask firstOther() whether a live process with a pid other than
 * ownPID_ is listed. An activation request and its callback may arrive in either order: a request
 * without a callback is remembered in pending_ and delivered once one is set. The list's mutex may
 * be held while an instance's own mutex is taken, and the instances never reach back the other
 * way.
 */
#include "Platform/Sim/ScriptedRunningInstances.hpp"

#include "Support/Executor.hpp"

#include <utility>

namespace velnor::sim {

bool ScriptedRunningInstance::isTerminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

void ScriptedRunningInstance::bringToFront() {
    std::lock_guard lock(mutex_);
    ++bringToFrontCount_;
}

void ScriptedRunningInstance::setTerminated(bool terminated) {
    std::lock_guard lock(mutex_);
    terminated_ = terminated;
}

int ScriptedRunningInstance::bringToFrontCount() const {
    std::lock_guard lock(mutex_);
    return bringToFrontCount_;
}

ScriptedRunningInstances::ScriptedRunningInstances(std::int32_t ownPID)
    : ownPID_(ownPID) {}

std::shared_ptr<ScriptedRunningInstance>
ScriptedRunningInstances::addInstance(const std::string& bundleID, std::int32_t pid, bool terminated) {
    auto instance = std::make_shared<ScriptedRunningInstance>(pid, terminated);
    std::lock_guard lock(mutex_);
    instances_[bundleID].push_back(instance);
    return instance;
}

void ScriptedRunningInstances::setClaimsFail(bool fail) {
    std::lock_guard lock(mutex_);
    claimsFail_ = fail;
}

// Reads instances_ without locking, so the caller must hold mutex_; it is not recursive, and
// taking it here would deadlock. With own pid 10 and listed pids 10, 20 (terminated) and 30, the
// answer is 30.
std::shared_ptr<ScriptedRunningInstance>
ScriptedRunningInstances::firstOther(std::string_view bundleID) const {
    auto it = instances_.find(bundleID);
    if (it == instances_.end())
        return nullptr;
    for (const auto& instance : it->second)
        if (instance->processIdentifier() != ownPID_ && !instance->isTerminated())
            return instance;
    return nullptr;
}

bool ScriptedRunningInstances::claimPrimary(std::string_view bundleID) {
    std::lock_guard lock(mutex_);
    calls_.push_back("claimPrimary " + std::string(bundleID));
    // Checked first, so repeating a successful claim still succeeds after setClaimsFail(true) or
    // after another instance was added.
    if (claimed_ == bundleID)
        return true;
    // One identifier is held at most: once "a" is claimed, "b" is refused even with no instance of
    // "b" listed.
    if (claimsFail_ || !claimed_.empty() || firstOther(bundleID))
        return false;
    claimed_ = std::string(bundleID);
    return true;
}

std::vector<std::shared_ptr<RunningInstance>>
ScriptedRunningInstances::runningApplications(std::string_view bundleID) {
    std::lock_guard lock(mutex_);
    calls_.push_back("runningApplications " + std::string(bundleID));
    std::vector<std::shared_ptr<RunningInstance>> out;
    if (auto it = instances_.find(bundleID); it != instances_.end())
        out.assign(it->second.begin(), it->second.end());
    return out;
}

bool ScriptedRunningInstances::activateOther(std::string_view bundleID, Duration) {
    std::shared_ptr<ScriptedRunningInstance> other;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("activateOther " + std::string(bundleID));
        other = firstOther(bundleID);
    }
    if (!other)
        return false;
    other->bringToFront();
    return true;
}

void ScriptedRunningInstances::onActivateRequest(Executor& executor, std::function<void()> callback) {
    bool deliverNow = false;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("onActivateRequest");
        executor_ = &executor;
        callback_ = std::make_shared<std::function<void()>>(std::move(callback));
        // Reads and clears the flag in one step, so several early requests lead to one delivery.
        // That delivery waits until the lock is released, because requestActivation() takes the
        // same mutex.
        deliverNow = std::exchange(pending_, false);
    }
    if (deliverNow)
        requestActivation();
}

void ScriptedRunningInstances::requestActivation() {
    Executor* executor = nullptr;
    std::shared_ptr<std::function<void()>> callback;
    {
        std::lock_guard lock(mutex_);
        if (!executor_ || !callback_) {
            pending_ = true;
            return;
        }
        executor = executor_;
        callback = callback_;
    }
    // The task shares ownership of the callback, so replacing it before the executor gets here
    // leaves the posted one intact.
    executor->post([callback] { (*callback)(); });
}

std::vector<std::string> ScriptedRunningInstances::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::string ScriptedRunningInstances::claimedIdentifier() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

} // namespace velnor::sim
