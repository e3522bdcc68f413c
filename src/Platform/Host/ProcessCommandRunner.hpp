#pragma once

#include "Platform/CommandRunning.hpp"

#include <chrono>

namespace velnor {

// Runs a system tool through the child-process facility (PosixChildProcesses) on a user-initiated pool
// thread: standard output and error together, all of it. A tool still running after `timeout` is sent
// SIGTERM and waited for; what it printed and its status are still reported.
class ProcessCommandRunner final : public CommandRunning {
public:
    static constexpr Duration defaultTimeout = std::chrono::seconds(10);

    explicit ProcessCommandRunner(Duration timeout = defaultTimeout)
        : timeout_(timeout) {}

    Task<CommandResult> run(std::string executable, std::vector<std::string> arguments) override;

    // The same, blocking the calling thread.
    CommandResult runBlocking(const std::string& executable, const std::vector<std::string>& arguments) const;

    Duration timeout() const { return timeout_; }

private:
    Duration timeout_;
};

} // namespace velnor
