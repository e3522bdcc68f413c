/*
 * Runs one program to its end, collecting its output and bounding how long it may take. The run
 * loop alternates between draining a shared stdout/stderr pipe and polling waitpid without
 * blocking, so neither a silent child nor a chatty one holds up the deadline. Once a deadline
 * passes, the loop moves from waiting to SIGTERM to SIGKILL, each stage with its own limit.
 */
#include "Platform/Host/PosixChildProcesses.hpp"

#include "Support/Error.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velnor {

namespace {

using Steady = std::chrono::steady_clock;

// How often the exit is checked while the output pipe stays quiet; the pipe may outlive the program
// when a grandchild holds it, so the exit, not the pipe's end, ends the wait.
constexpr std::chrono::milliseconds tick{10};

// Closes the descriptor on every way out of run(), including when spawn() throws; -1 means there
// is nothing left to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// The argv pointers borrow from the local path copy and from the request, so both must stay alive
// until posix_spawn returns.
pid_t spawn(const ChildProcessRequest& request, int output) {
    std::vector<char*> argv;
    const std::string executable = request.executable.string();
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : request.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (request.discardOutput) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    }
    // File actions run in the order added, so this must come last: the pipe's write end has to be
    // duplicated onto 1 and 2 before it is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (result != 0)
        throw posixError(result, "Не удалось запустить " + executable);
    return pid;
}

// Reads until the pipe is empty, which needs a non-blocking descriptor; only end of file clears
// `open`.
void readAvailable(int fd, const ChildProcessRequest& request, std::string& into, bool& open) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // The inner min keeps the subtraction from wrapping. With a limit of 5000, a first
            // read of 4096 is kept whole and a second keeps 904; later bytes are still read, so
            // the child never stalls on a full pipe, and onOutput still gets them.
            const std::size_t room = request.maxOutputBytes - std::min(into.size(), request.maxOutputBytes);
            into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            if (request.onOutput)
                request.onOutput(std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0)
            open = false;
        else if (errno == EINTR)
            continue;
        return;
    }
}

} // namespace

ChildProcessResult PosixChildProcesses::run(const ChildProcessRequest& request) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw posixError(errno, "pipe2");
    Fd readEnd{fds[0]};
    Fd writeEnd{fds[1]};
    const pid_t pid = spawn(request, writeEnd.fd);
    // While this copy stays open, the read end can never report end of file.
    close(writeEnd.fd);
    writeEnd.fd = -1;

    enum class Stage { running, terminated, killed };
    Stage stage = Stage::running;
    auto stageEnd = Steady::now() + request.timeout;
    ChildProcessResult result;
    bool pipeOpen = !request.discardOutput;
    for (;;) {
        if (pipeOpen) {
            pollfd entry{readEnd.fd, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(tick.count())) > 0)
                readAvailable(readEnd.fd, request, result.output, pipeOpen);
        } else {
            std::this_thread::sleep_for(tick);
        }
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            // Picks up what the child wrote between the last read and its exit.
            if (pipeOpen)
                readAvailable(readEnd.fd, request, result.output, pipeOpen);
            if (WIFEXITED(status))
                result.exitStatus = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                result.signal = WTERMSIG(status);
            return result;
        }
        // The child can't be waited for, so the result carries neither exit status nor signal.
        if (ended < 0 && errno != EINTR)
            return result;
        if (Steady::now() < stageEnd)
            continue;
        result.timedOut = true;
        // An absent grace differs from zero and so still sends SIGTERM; zero goes straight to
        // SIGKILL. With a timeout of 5 s, a grace of 2 s and a killGrace of 1 s, the signals go
        // out at about 5 s and 7 s, and run() gives up at about 8 s.
        if (stage == Stage::running && request.terminateGrace != std::chrono::milliseconds::zero()) {
            kill(pid, SIGTERM);
            stage = Stage::terminated;
            // SIGTERM alone: waited for without limit.
            stageEnd =
                request.terminateGrace ? Steady::now() + *request.terminateGrace : Steady::time_point::max();
        } else if (stage != Stage::killed) {
            kill(pid, SIGKILL);
            stage = Stage::killed;
            stageEnd = Steady::now() + request.killGrace;
        } else {
            // Not gone even after SIGKILL (stuck in the kernel): reaped whenever it ends.
            std::thread([pid] {
                int ignored = 0;
                while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return result;
        }
    }
}

} // namespace velnor
