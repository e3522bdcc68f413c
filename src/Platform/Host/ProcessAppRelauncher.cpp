#include "Platform/Host/ProcessAppRelauncher.hpp"

#include "Support/SystemLog.hpp"

#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velnor {

std::string ProcessAppRelauncher::startCommand(const std::string& executableName) {
    return "exec \"$0/Contents/MacOS/" + executableName + "\"";
}

std::string ProcessAppRelauncher::script(long pid, const std::string& executableName) {
    return "while /bin/kill -0 " + std::to_string(pid) + " 2>/dev/null; do /bin/sleep 0.3; done; " +
           startCommand(executableName);
}

void ProcessAppRelauncher::relaunch(const std::filesystem::path& bundle) {
    const std::string source = script(static_cast<long>(getpid()), executableName_);
    const std::string path = bundle.string();
    const char* argv[] = {"/bin/sh", "-c", source.c_str(), path.c_str(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so a signal to ours (a terminal's Ctrl-C) does not end the waiting shell.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        SystemLog("com.velnor.app", "Relaunch")
            .error("could not start the relaunch shell: %{public}s", std::strerror(result));
    if (terminate_)
        terminate_();
}

} // namespace velnor
