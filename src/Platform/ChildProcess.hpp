#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// Runs one of our helper programs to its end: no shell, no path search, standard input from
// /dev/null, standard output and error captured together, no other descriptor inherited. A program
// still running at the deadline gets SIGTERM, then SIGKILL after the first grace period; after the
// second the wait ends without it.
struct ChildProcessRequest {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::chrono::milliseconds timeout{120'000};
    std::chrono::milliseconds terminateGrace{3'000};
    std::chrono::milliseconds killGrace{3'000};
};

struct ChildProcessResult {
    std::optional<int> exitStatus; // none when a signal ended it, or it outlived the grace periods
    std::optional<int> signal;     // the signal that ended it
    std::string output;            // at most the first maxOutputBytes of both streams
    bool timedOut = false;         // the deadline passed and the program was told to stop

    static constexpr std::size_t maxOutputBytes = 64 * 1024;
};

class ChildProcesses {
public:
    virtual ~ChildProcesses() = default;
    // Blocking. Throws Error when the program cannot be started.
    virtual ChildProcessResult run(const ChildProcessRequest& request) = 0;
};

} // namespace velnor
