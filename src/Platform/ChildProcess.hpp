#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// Runs a program to its end: no shell, no path search, standard input from /dev/null, standard output
// and error captured together, no other descriptor inherited. The wait ends when the program does, even
// when a program it started keeps the output open.
//
// A program still running at the deadline is stopped: SIGTERM, then SIGKILL once `terminateGrace` has
// passed, then the wait ends `killGrace` later without it. A zero `terminateGrace` sends SIGKILL alone
// (for a program with nothing to tidy); none sends SIGTERM alone and waits for its end without limit
// (for a system tool trusted to end on it).
struct ChildProcessRequest {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::chrono::milliseconds timeout{120'000};
    std::optional<std::chrono::milliseconds> terminateGrace = std::chrono::milliseconds(3'000);
    std::chrono::milliseconds killGrace{3'000};
    // How much of the output the result keeps: the first bytes, up to this many.
    std::size_t maxOutputBytes = 64 * 1024;
    // Each piece of output as it arrives, all of it, on the waiting thread; for callers that keep
    // something else than the first bytes.
    std::function<void(std::string_view)> onOutput;
    // Standard output and error go to /dev/null: nothing is read or kept.
    bool discardOutput = false;
};

struct ChildProcessResult {
    std::optional<int> exitStatus; // none when a signal ended it, or it outlived the grace periods
    std::optional<int> signal;     // the signal that ended it
    std::string output;            // at most the request's maxOutputBytes, from the start
    bool timedOut = false;         // the deadline passed and the program was told to stop

    static constexpr std::size_t maxOutputBytes = 64 * 1024;
};

class ChildProcesses {
public:
    virtual ~ChildProcesses() = default;
    // Blocking. Throws Error ("Не удалось запустить <program>") when the program cannot be started.
    virtual ChildProcessResult run(const ChildProcessRequest& request) = 0;
};

} // namespace velnor
