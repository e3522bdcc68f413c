#pragma once

// Starting an outside program for a test: its output goes to a file, and it is killed should the test
// process end without ending it (a test that aborts), so no program outlives its test.

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velnor {

// The program is /usr/bin/<args[0]> unless args[0] is a path. The child keeps the descriptors it
// inherits without close-on-exec. -1 when it cannot be started.
inline pid_t spawnProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::filesystem::path& output) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string program =
        args.front().find('/') == std::string::npos ? "/usr/bin/" + args.front() : args.front();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0)
        return -1;
    // A program that cannot be started ends at once with 127.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return -1;
    return pid;
}

// Ends a program started by spawnProcess and reaps it.
inline void endProcess(pid_t& pid, int signal = SIGKILL) {
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

} // namespace velnor
