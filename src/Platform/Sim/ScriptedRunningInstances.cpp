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

ScriptedRunningInstances::ScriptedRunningInstances(std::int32_t ownPid)
    : ownPid_(ownPid) {}

std::shared_ptr<ScriptedRunningInstance>
ScriptedRunningInstances::addInstance(const std::string& bundleId, std::int32_t pid, bool terminated) {
    auto instance = std::make_shared<ScriptedRunningInstance>(pid, terminated);
    std::lock_guard lock(mutex_);
    instances_[bundleId].push_back(instance);
    return instance;
}

void ScriptedRunningInstances::setClaimsFail(bool fail) {
    std::lock_guard lock(mutex_);
    claimsFail_ = fail;
}

std::shared_ptr<ScriptedRunningInstance>
ScriptedRunningInstances::firstOther(std::string_view bundleId) const {
    auto it = instances_.find(bundleId);
    if (it == instances_.end())
        return nullptr;
    for (const auto& instance : it->second)
        if (instance->processIdentifier() != ownPid_ && !instance->isTerminated())
            return instance;
    return nullptr;
}

bool ScriptedRunningInstances::claimPrimary(std::string_view bundleId) {
    std::lock_guard lock(mutex_);
    calls_.push_back("claimPrimary " + std::string(bundleId));
    if (claimed_ == bundleId)
        return true;
    if (claimsFail_ || !claimed_.empty() || firstOther(bundleId))
        return false;
    claimed_ = std::string(bundleId);
    return true;
}

std::vector<std::shared_ptr<RunningInstance>>
ScriptedRunningInstances::runningApplications(std::string_view bundleId) {
    std::lock_guard lock(mutex_);
    calls_.push_back("runningApplications " + std::string(bundleId));
    std::vector<std::shared_ptr<RunningInstance>> out;
    if (auto it = instances_.find(bundleId); it != instances_.end())
        out.assign(it->second.begin(), it->second.end());
    return out;
}

bool ScriptedRunningInstances::activateOther(std::string_view bundleId, Duration) {
    std::shared_ptr<ScriptedRunningInstance> other;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("activateOther " + std::string(bundleId));
        other = firstOther(bundleId);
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
