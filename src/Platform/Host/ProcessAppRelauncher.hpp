#pragma once

#include "Platform/AppRelaunching.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velnor {

// Hands the restart to a shell that outlives this process, then ends the application through its
// normal path (also when the shell could not be started). The shell runs detached in a session of its
// own, with its standard streams on the null device and no other inherited descriptors, and is never
// waited for. It checks every 0.3 s whether this process is still there and starts the bundle's
// program once it has gone, which includes having exited without being reaped yet by its parent; after
// `giveUpAfter` it starts the program anyway (the single-instance rule keeps two copies from running).
// The program's path reaches the shell only as $0, never inside the script's text.
class ProcessAppRelauncher final : public AppRelaunching {
public:
    static constexpr std::string_view defaultExecutableName = "velnor";
    static constexpr std::chrono::milliseconds checkInterval{300};

    struct Options {
        std::filesystem::path shell = "/bin/sh";
        std::chrono::milliseconds giveUpAfter = std::chrono::seconds(60);
    };

    // <bundle>/Contents/MacOS/ plus the bundle's CFBundleExecutable, "velnor" when it names none.
    static std::filesystem::path executable(const std::filesystem::path& bundle);
    // The script waiting for process `pid` through at most `checks` checks, then starting $0.
    static std::string script(long pid, long checks);

    // `terminate` ends the application (through its delegate).
    explicit ProcessAppRelauncher(std::function<void()> terminate)
        : ProcessAppRelauncher(std::move(terminate), Options()) {}
    ProcessAppRelauncher(std::function<void()> terminate, Options options)
        : terminate_(std::move(terminate))
        , options_(std::move(options)) {}

    void relaunch(const std::filesystem::path& bundle) override;

private:
    std::function<void()> terminate_;
    Options options_;
};

} // namespace velnor
