#pragma once

namespace velnor {

// True when this process is a test host: a test executable (which links the marker symbol
// velnor_test_host_marker, the way a test framework's class is loadable on the desktop platform), or a
// process whose environment names XCTestConfigurationFilePath (its presence is enough). Computed once
// per process. Test hosts skip the single-instance rule and the delegate, and keep their files in
// temporary folders.
bool isRunningTestsProcess();

namespace detail {
// The rule itself, for tests: the marker linked in, or else the variable present.
bool testHostCondition(bool markerLinked, const char* configurationFilePath);
} // namespace detail

} // namespace velnor
