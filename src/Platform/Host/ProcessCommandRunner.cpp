#include "Platform/Host/ProcessCommandRunner.hpp"

#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/Text.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velnor {

namespace {

// Both ends close on exec, so a second command started meanwhile does not inherit this pipe and keep
// it open past this command's end.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw posixError(errno, "pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0)
            close(read);
        if (write >= 0)
            close(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

pid_t launch(const std::string& executable, const std::vector<std::string>& arguments, int output) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    pid_t pid = 0;
    // No path search: the executable is named by its path, as a file URL names it.
    const int result = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        throw posixError(result, "Не удалось запустить " + executable);
    return pid;
}

std::int32_t waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // As the platform reports a process ended by a signal: the signal's number.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

} // namespace

CommandResult ProcessCommandRunner::runBlocking(const std::string& executable,
                                                const std::vector<std::string>& arguments) const {
    Pipe pipe;
    const pid_t pid = launch(executable, arguments, pipe.write);
    close(pipe.write);
    pipe.write = -1;

    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + timeout_;
    bool terminated = false;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        int waitMs = -1;
        if (!terminated) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
            waitMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        pollfd entry{pipe.read, POLLIN, 0};
        const int ready = poll(&entry, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // Still running at the time-out; it may hold the pipe through its children, so the
            // reading goes on until the pipe closes.
            kill(pid, SIGTERM);
            terminated = true;
            continue;
        }
        const ssize_t n = read(pipe.read, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return CommandResult{waitForExit(pid), text::sanitizeUtf8(bytes)};
}

namespace {

// Outside the coroutine, so no lambda with init-captures is a temporary of its frame (GCC 12).
void startRun(ProcessCommandRunner runner, std::string executable, std::vector<std::string> arguments,
              Promise<CommandResult> done) {
    ConcurrentQueue::global(Priority::userInitiated)
        .post([runner, executable = std::move(executable), arguments = std::move(arguments), done] {
            try {
                done.resolve(runner.runBlocking(executable, arguments));
            } catch (...) {
                done.reject(std::current_exception());
            }
        });
}

} // namespace

Task<CommandResult> ProcessCommandRunner::run(std::string executable, std::vector<std::string> arguments) {
    const ProcessCommandRunner runner = *this;
    const auto start = [&](Promise<CommandResult> done) { startRun(runner, executable, arguments, done); };
    co_return co_await Promise<CommandResult>::await(start);
}

} // namespace velnor
