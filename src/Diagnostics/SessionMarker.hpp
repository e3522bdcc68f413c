#pragma once

#include <filesystem>
#include <string_view>

namespace velnor {

class SystemFolders;

// The marker of a running session. For now only the application's data folder lives here: the folder
// that holds the session marker and the other small data files of the application (the seen audio
// devices, the report queue).
class SessionMarker {
public:
    static constexpr std::string_view testSessionFolderName = "velnor-tests-session";

    // The application's data folder, not created: the user's Application Support folder (the private
    // temporary folder when there is none) plus `dataFolderName`. In a test host it is
    // "velnor-tests-session" in the folder of this run (`runComponent`) inside the user's private
    // temporary folder, so runs never share files. Never fails.
    static std::filesystem::path standardDirectory(const SystemFolders& folders, bool runningTests,
                                                   std::string_view dataFolderName,
                                                   std::string_view runComponent);
};

} // namespace velnor
