#include "Diagnostics/CrashReporter.hpp"

namespace velnor {

bool CrashReporter::launch(const std::string& /*version*/, const std::string& /*build*/) {
    return false;
}

void CrashReporter::setRecording(bool /*recording*/) {}

void CrashReporter::enqueueSystemCrash(const std::string& /*payload*/) {}

void CrashReporter::startDraining(Duration /*interval*/) {}

Task<int> CrashReporter::drain() {
    co_return 0;
}

void CrashReporter::purge() {}

void CrashReporter::stop() {}

void CrashReporter::endCleanly() {}

void CrashReporter::reportError(ClientErrorCode /*code*/, const std::string& /*message*/,
                                const Context& /*context*/) {}

} // namespace velnor
