/*
 * Runs one helper tool to its end and turns a timeout or a non-zero result into an extractFailed
 * error carrying the tool's file name.
 */
#include "Updates/UpdateProcess.hpp"

#include "Platform/ChildProcess.hpp"
#include "Updates/UpdateInstallError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace velnor::UpdateProcess {

void run(ChildProcesses& processes, const std::filesystem::path& path,
         const std::vector<std::string>& arguments, double timeout) {
    const std::string name = path.filename().string();
    ChildProcessRequest request;
    request.executable = path;
    request.arguments = arguments;
    // Negative timeouts become 0, and fractions round up to a whole millisecond: 0.0004 s gives 1
    // ms, not 0.
    request.timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::max(timeout, 0.0) * 1000)));
    request.terminateGrace = std::chrono::seconds(3);
    request.killGrace = std::chrono::seconds(3);
    request.discardOutput = true;
    const ChildProcessResult result = processes.run(request);
    // Checked before the status, so a tool stopped for being late is reported as late. The seconds
    // are cut to whole ones: 2.5 reads "2".
    if (result.timedOut)
        throw UpdateInstallError::extractFailed(name + " не ответил за " +
                                                std::to_string(static_cast<std::int64_t>(timeout)) + " с");
    if (result.exitStatus == 0)
        return;
    // A tool ended by a signal reports it as its status, as the platform's termination status does.
    const int status = result.exitStatus.value_or(result.signal.value_or(-1));
    // The number is -1 when neither an exit status nor a signal is known.
    throw UpdateInstallError::extractFailed(name + " " + std::to_string(status));
}

} // namespace velnor::UpdateProcess
