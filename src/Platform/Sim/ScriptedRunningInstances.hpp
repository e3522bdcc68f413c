#pragma once

#include "Platform/RunningInstances.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velnor::sim {

// A running instance whose state a test sets; counts how often it was brought forward.
class ScriptedRunningInstance final : public RunningInstance {
public:
    explicit ScriptedRunningInstance(std::int32_t pid, bool terminated = false)
        : pid_(pid)
        , terminated_(terminated) {}

    std::int32_t processIdentifier() const override { return pid_; }
    bool isTerminated() const override;
    void bringToFront() override;

    void setTerminated(bool terminated);
    int bringToFrontCount() const;

private:
    std::int32_t pid_;
    mutable std::mutex mutex_;
    bool terminated_;
    int bringToFrontCount_ = 0;
};

// Scripted single-instance machinery for tests of the entry point.
// - runningApplications(id) answers the instances added for id, in the order they were added.
// - claimPrimary(id) succeeds unless a live instance with another pid than ownPID() is listed for id
//   (or claims were made to fail); a successful claim lists nothing by itself.
// - activateOther(id) brings the first live instance with another pid forward.
// - requestActivation() plays another launch asking this process to come forward.
// Every call is recorded in calls(), e.g. "claimPrimary com.velnor.app".
class ScriptedRunningInstances final : public RunningInstances {
public:
    explicit ScriptedRunningInstances(std::int32_t ownPID);

    std::shared_ptr<ScriptedRunningInstance> addInstance(const std::string& bundleID, std::int32_t pid,
                                                         bool terminated = false);
    void setClaimsFail(bool fail);

    bool claimPrimary(std::string_view bundleID) override;
    std::vector<std::shared_ptr<RunningInstance>> runningApplications(std::string_view bundleID) override;
    using RunningInstances::activateOther;
    bool activateOther(std::string_view bundleID, Duration timeout) override;
    void onActivateRequest(Executor& executor, std::function<void()> callback) override;

    // Delivers an activation request as the host would: posted to the callback's executor, or kept
    // until a callback is set.
    void requestActivation();

    std::int32_t ownPID() const { return ownPID_; }
    std::vector<std::string> calls() const;
    // The identifier claimed successfully, empty when none.
    std::string claimedIdentifier() const;

private:
    std::shared_ptr<ScriptedRunningInstance> firstOther(std::string_view bundleID) const;

    std::int32_t ownPID_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::shared_ptr<ScriptedRunningInstance>>, std::less<>> instances_;
    bool claimsFail_ = false;
    std::string claimed_;
    std::vector<std::string> calls_;
    Executor* executor_ = nullptr;
    std::shared_ptr<std::function<void()>> callback_;
    bool pending_ = false;
};

} // namespace velnor::sim
