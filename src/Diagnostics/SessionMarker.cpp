#include "Diagnostics/SessionMarker.hpp"

#include "Platform/Host/XdgSystemFolders.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/TestHost.hpp"

#include <chrono>
#include <string>
#include <unistd.h>

namespace velnor {

namespace {

// The private temporary folder, or the caches folder when none can be made: never a shared folder.
std::filesystem::path privateTemporary(const SystemFolders& folders) {
    try {
        return folders.temporary();
    } catch (...) {
        return folders.caches();
    }
}

const SystemFolders& processFolders() {
    static const XdgSystemFolders folders;
    return folders;
}

} // namespace

std::filesystem::path SessionMarker::standardDirectory() {
    return standardDirectory(processFolders(), isRunningTestsProcess(), AppConstants::dataFolderName(),
                             testRunComponent());
}

std::filesystem::path SessionMarker::standardDirectory(const SystemFolders& folders, bool runningTests,
                                                       std::string_view dataFolderName,
                                                       std::string_view runComponent) {
    if (runningTests)
        return privateTemporary(folders) / runComponent / testSessionFolderName;
    std::filesystem::path support = folders.applicationSupport();
    if (support.empty())
        support = privateTemporary(folders);
    return support / dataFolderName;
}

std::string SessionMarker::testRunComponent() {
    // Fixed for the process; the start time keeps a reused process id from meeting an old run's files.
    static const std::string component = [] {
        const auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        return "run-" + std::to_string(::getpid()) + "-" + std::to_string(stamp);
    }();
    return component;
}

} // namespace velnor
