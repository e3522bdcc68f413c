#include "Platform/Host/ProcessCommandRunner.hpp"

#include "Platform/Host/PosixChildProcesses.hpp"
#include "Support/Async.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/Text.hpp"

#include <limits>

namespace velnor {

CommandResult ProcessCommandRunner::runBlocking(const std::string& executable,
                                                const std::vector<std::string>& arguments) const {
    PosixChildProcesses processes;
    const ChildProcessResult result = processes.run(ChildProcessRequest{
        .executable = executable,
        .arguments = arguments,
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_),
        // A system tool: told to stop once, and waited for.
        .terminateGrace = std::nullopt,
        .maxOutputBytes = std::numeric_limits<std::size_t>::max(),
    });
    // As the platform reports a process ended by a signal: the signal's number.
    const std::int32_t status = result.exitStatus.value_or(result.signal.value_or(-1));
    return CommandResult{status, text::sanitizeUtf8(result.output)};
}

namespace {

// Outside the coroutine, so no lambda with init-captures is a temporary of its frame (GCC 12).
void startRun(ProcessCommandRunner runner, std::string executable, std::vector<std::string> arguments,
              Promise<CommandResult> done) {
    ConcurrentQueue::global(Priority::userInitiated)
        .post([runner, executable = std::move(executable), arguments = std::move(arguments), done] {
            try {
                done.resolve(runner.runBlocking(executable, arguments));
            } catch (...) {
                done.reject(std::current_exception());
            }
        });
}

} // namespace

Task<CommandResult> ProcessCommandRunner::run(std::string executable, std::vector<std::string> arguments) {
    const ProcessCommandRunner runner = *this;
    const auto start = [&](Promise<CommandResult> done) { startRun(runner, executable, arguments, done); };
    co_return co_await Promise<CommandResult>::await(start);
}

} // namespace velnor
