#include "Platform/Host/XdgWorkspace.hpp"

#include "Support/FileURL.hpp"
#include "Support/SystemLog.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

extern char** environ;

namespace velnor {

namespace {

const SystemLog& workspaceLog() {
    static const SystemLog log("com.velnor.app", "Workspace");
    return log;
}

// Starts `program` with `arguments`, standard input and output on /dev/null; none when it could not
// be started.
std::optional<pid_t> spawnQuietly(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int result = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        workspaceLog().error("could not start %{public}s: %{public}s", program, std::strerror(result));
        return std::nullopt;
    }
    return pid;
}

// The exit status of `pid`, or -1 when it did not exit normally.
int waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The opener may keep running for as long as the handler it starts; it is reaped off the caller's
// thread so that it leaves no zombie. Whether it failed is only known then (xdg-open exits with 3 when
// nothing on the desktop handles the link), so `onFailure` gets its exit status there.
void reapInBackground(pid_t pid, std::function<void(int)> onFailure = {}) {
    std::thread([pid, onFailure = std::move(onFailure)] {
        if (const int status = waitForExit(pid); status != 0 && onFailure)
            onFailure(status);
    }).detach();
}

} // namespace

XdgWorkspace::XdgWorkspace()
    : XdgWorkspace(Programs{}) {}

XdgWorkspace::XdgWorkspace(Programs programs)
    : programs_(std::move(programs)) {}

bool XdgWorkspace::open(const Url& url) {
    const std::vector<std::string> arguments{url.toString()};
    const std::optional<pid_t> pid = spawnQuietly(programs_.opener, arguments);
    if (!pid)
        return false;
    reapInBackground(*pid, [program = programs_.opener, link = arguments.front()](int status) {
        workspaceLog().error("%{public}s could not open %{public}s (exit status %d)", program, link, status);
    });
    return true;
}

std::vector<std::string> XdgWorkspace::showItemsArguments(const std::string& fileURL,
                                                          std::chrono::milliseconds replyTimeout) {
    // dbus-send splits array elements at commas and has no escape for them; the URL form of a comma
    // means the same path to the file manager.
    std::string item;
    for (char c : fileURL) {
        if (c == ',')
            item += "%2C";
        else
            item += c;
    }
    return {"--session",
            "--print-reply",
            "--reply-timeout=" + std::to_string(replyTimeout.count()),
            "--dest=org.freedesktop.FileManager1",
            "--type=method_call",
            "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1.ShowItems",
            "array:string:" + item,
            "string:"};
}

bool XdgWorkspace::revealInFileManager(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : file;
    const std::string folderURL = FileURL::fromPath(folder, true).toString();
    const std::optional<pid_t> dbus = spawnQuietly(
        programs_.dbusSend, showItemsArguments(FileURL::fromPath(file).toString(), programs_.replyTimeout));
    if (!dbus) {
        const std::vector<std::string> arguments{folderURL};
        const std::optional<pid_t> opener = spawnQuietly(programs_.opener, arguments);
        if (!opener)
            return false;
        reapInBackground(*opener);
        return true;
    }
    // Without a file manager on the bus the call fails once its time-out ends; then the folder is
    // opened instead.
    std::thread([pid = *dbus, folderURL, opener = programs_.opener] {
        if (waitForExit(pid) == 0)
            return;
        const std::vector<std::string> arguments{folderURL};
        if (const std::optional<pid_t> fallback = spawnQuietly(opener, arguments))
            (void)waitForExit(*fallback);
    }).detach();
    return true;
}

} // namespace velnor
