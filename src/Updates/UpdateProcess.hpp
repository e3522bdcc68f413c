#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velnor {

class ChildProcesses;

// Runs the update machinery's helper tools.
namespace UpdateProcess {

// Runs `path` with `arguments` to its end, its output sent to /dev/null, and returns only on exit
// status 0. Past `timeout` seconds the tool gets SIGTERM, 3 s later SIGKILL, and the wait ends at most
// 3 s after that: extractFailed("<name> не ответил за <whole seconds> с"). Another status (or the
// signal that ended it) is extractFailed("<name> <status>"); <name> is the last component of `path`.
// A tool that cannot be started throws the platform's error. Blocks at most `timeout` + 6 s.
void run(ChildProcesses& processes, const std::filesystem::path& path,
         const std::vector<std::string>& arguments, double timeout);

} // namespace UpdateProcess

} // namespace velnor
