#pragma once

// Running a command-line tool of the system and collecting what it printed.

#include "Support/Task.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velnor {

struct CommandResult {
    // The process's termination status.
    std::int32_t exitCode = 0;
    // Standard output and standard error together, as UTF-8 with invalid bytes replaced.
    std::string output;

    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

class CommandRunning {
public:
    virtual ~CommandRunning() = default;
    // Runs `executable` with `arguments` (no shell) off the caller's thread; throws when it cannot be
    // started.
    virtual Task<CommandResult> run(std::string executable, std::vector<std::string> arguments) = 0;
};

} // namespace velnor
