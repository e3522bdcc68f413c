#include "Services/TestHost.hpp"

#include <cstdlib>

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

} // namespace velnor
