#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor {

class SystemFolders;

// The marker of a running session. For now only the application's data folder lives here: the folder
// that holds the session marker and the other small data files of the application (the seen audio
// devices, the report queue).
class SessionMarker {
public:
    static constexpr std::string_view testSessionFolderName = "velnor-tests-session";

    // The application's data folder, computed on each call and not created: the user's Application
    // Support folder plus AppConstants::dataFolderName(). In a test host it is "velnor-tests-session"
    // in a folder of this run inside the user's private temporary folder, so runs never share files.
    // Never fails.
    static std::filesystem::path standardDirectory();

    // The same rule for given folders: `runComponent` names this run's folder inside the temporary
    // folder of a test host.
    static std::filesystem::path standardDirectory(const SystemFolders& folders, bool runningTests,
                                                   std::string_view dataFolderName,
                                                   std::string_view runComponent);

    // The run folder name of this process in a test host: "run-", the process id, "-" and the start
    // time in microseconds; the same for every call in one process.
    static std::string testRunComponent();
};

} // namespace velnor
