#include "App/TestHost.hpp"

#include <chrono>
#include <cstdlib>
#include <unistd.h>

// Defined only in test executables; the weak reference resolves to null everywhere else.
extern "C" __attribute__((weak)) const bool velnor_test_host_marker;

namespace velnor {

namespace detail {

bool testHostCondition(bool markerLinked, const char* configurationFilePath) {
    return markerLinked || configurationFilePath != nullptr;
}

} // namespace detail

bool isRunningTestsProcess() {
    static const bool value = detail::testHostCondition(&velnor_test_host_marker != nullptr,
                                                        std::getenv("XCTestConfigurationFilePath"));
    return value;
}

std::string testRunComponent() {
    // The start time keeps a reused process id from meeting an old run's files.
    static const std::string component = [] {
        const auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        return "run-" + std::to_string(::getpid()) + "-" + std::to_string(stamp);
    }();
    return component;
}

} // namespace velnor
