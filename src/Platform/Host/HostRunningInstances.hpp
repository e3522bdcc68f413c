#pragma once

#include "Platform/RunningInstances.hpp"

#include <filesystem>
#include <memory>

namespace velnor {

// Single instance on Linux. In the runtime folder (private to the user):
//   <id>.lock  held with flock by the primary instance for its lifetime; holds the primary's pid.
//   <id>.sock  a Unix stream socket (0600) on which the primary accepts "activate\n" and answers "ok\n".
// The kernel drops the lock when a process dies, so the lock, not the socket file, tells whether a
// primary lives; a socket left by a crashed primary is replaced by the next one. Connections from other
// users are refused (SO_PEERCRED). Locks belong to open file descriptions, so two objects in one process
// behave like two processes.
class HostRunningInstances final : public RunningInstances {
public:
    // `runtimeFolder` is made (0700) when missing; an existing one must be the user's own and private.
    explicit HostRunningInstances(std::filesystem::path runtimeFolder);
    ~HostRunningInstances() override;
    HostRunningInstances(const HostRunningInstances&) = delete;
    HostRunningInstances& operator=(const HostRunningInstances&) = delete;

    bool claimPrimary(std::string_view bundleID) override;
    std::vector<std::shared_ptr<RunningInstance>> runningApplications(std::string_view bundleID) override;
    using RunningInstances::activateOther;
    bool activateOther(std::string_view bundleID, Duration timeout) override;
    void onActivateRequest(Executor& executor, std::function<void()> callback) override;

    const std::filesystem::path& runtimeFolder() const { return runtimeFolder_; }

private:
    struct State;

    std::filesystem::path runtimeFolder_;
    std::shared_ptr<State> state_;
};

} // namespace velnor
