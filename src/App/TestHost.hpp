#pragma once

#include <string>

namespace velnor {

// True when this process is a test host: a test executable (which links the marker symbol
// velnor_test_host_marker, the way a test framework's class is loadable on the desktop platform), or a
// process whose environment names XCTestConfigurationFilePath (its presence is enough). Computed once
// per process. Only `main` asks: a test host skips the single-instance rule and the delegate, and the
// composition root keeps its files in temporary folders and its stores in memory.
bool isRunningTestsProcess();

// The folder name of this process's run in a test host: "run-", the process id, "-" and the start time
// in microseconds; the same for every call in one process, so the log, the data folder and the storage
// of one run lie side by side and apart from parallel and earlier runs.
std::string testRunComponent();

namespace detail {
// The rule itself, for tests: the marker linked in, or else the variable present.
bool testHostCondition(bool markerLinked, const char* configurationFilePath);
} // namespace detail

} // namespace velnor
