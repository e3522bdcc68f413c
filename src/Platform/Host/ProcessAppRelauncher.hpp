#pragma once

#include "Platform/AppRelaunching.hpp"

#include <functional>
#include <string>

namespace velnor {

// Hands the restart to a shell that outlives this process: it checks every 0.3 s whether this
// process still exists and, once it has gone, starts the bundle, whose path it gets as $0 (so spaces
// and quotes in it never reach the script's text). Then the application terminates through its
// normal path, also when the shell could not be started.
class ProcessAppRelauncher final : public AppRelaunching {
public:
    // The script's last step: the bundle's executable on this platform, where bundles are not opened
    // by a launcher.
    static std::string startCommand(const std::string& executableName);
    // The whole script for process `pid`.
    static std::string script(long pid, const std::string& executableName);

    // `terminate` ends the application (through its delegate); `executableName` is the program inside
    // <bundle>/Contents/MacOS.
    explicit ProcessAppRelauncher(std::function<void()> terminate, std::string executableName = "velnor")
        : terminate_(std::move(terminate))
        , executableName_(std::move(executableName)) {}

    void relaunch(const std::filesystem::path& bundle) override;

private:
    std::function<void()> terminate_;
    std::string executableName_;
};

} // namespace velnor
