#pragma once

#include "Platform/CommandRunning.hpp"

#include <chrono>

namespace velnor {

// Runs a program without a shell, its standard output and error on one pipe, read to the end on a
// user-initiated pool thread. A program still running after `timeout` is sent SIGTERM; what it
// printed and its status are still reported.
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
