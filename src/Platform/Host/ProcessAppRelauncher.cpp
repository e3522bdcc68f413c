#include "Platform/Host/ProcessAppRelauncher.hpp"

#include "Platform/BundleInfo.hpp"
#include "Support/SystemLog.hpp"

#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace velnor {

std::filesystem::path ProcessAppRelauncher::executable(const std::filesystem::path& bundle) {
    std::string name = BundleInfo::load(bundle).string("CFBundleExecutable").value_or("");
    if (name.empty())
        name = defaultExecutableName;
    return bundle / "Contents" / "MacOS" / name;
}

std::string ProcessAppRelauncher::script(long pid, long checks) {
    const std::string id = std::to_string(pid);
    // `kill -0` also succeeds for a process that has exited but is not reaped yet; its state in /proc
    // ("Z" after the command name's closing parenthesis) tells that one apart.
    return "i=0; while [ \"$i\" -lt " + std::to_string(checks) + " ] && kill -0 " + id +
           " 2>/dev/null; do s=; read -r s </proc/" + id +
           "/stat; s=${s##*) }; case $s in Z*) break;; esac; /bin/sleep 0.3; i=$((i+1)); done; exec \"$0\"";
}

void ProcessAppRelauncher::relaunch(const std::filesystem::path& bundle) {
    const std::string program = executable(bundle).string();
    const long checks = static_cast<long>(
        (options_.giveUpAfter + checkInterval - std::chrono::milliseconds(1)) / checkInterval);
    const std::string source = script(static_cast<long>(getpid()), checks);
    const std::string shell = options_.shell.string();
    const char* argv[] = {shell.c_str(), "-c", source.c_str(), program.c_str(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the end of ours (a closed terminal, a signal to our group) leaves it be.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int result =
        posix_spawn(&pid, shell.c_str(), &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        SystemLog("com.velnor.app", "Relaunch")
            .error("could not start the relaunch shell: %{public}s", std::strerror(result));
    if (terminate_)
        terminate_();
}

} // namespace velnor
