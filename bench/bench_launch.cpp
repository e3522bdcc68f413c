// The release application's launch, from exec to its first log line (the first line of main) and to
// the line saying the launch is done and the status item shown, each launch with a fresh home:
//   - without a screen and under Qt's offscreen platform (which draws the status item's window);
//   - beside a trivial program that prints the same two lines and waits, in the same harness: what any
//     exec costs on this machine;
//   - beside the application as it launched before it loaded the media, speech, HTTP and sound-server
//     libraries on first use: the same binary with those libraries preloaded (LD_PRELOAD), which makes
//     the loader map and relocate them, and the hundred libraries they need, before main as linking
//     them did.
// Each iteration is one launch, ended with SIGTERM once the line has come. The time is the harness's
// (manual time), the median over ./dev bench's repetitions.
#include "MedianRatios.hpp"
#include "ScratchFolder.hpp"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kStartedLine = "Velnor main: starting";
constexpr const char* kLaunchedLine = "Velnor main: launched";
constexpr auto kLaunchTimeout = std::chrono::seconds(60);

enum class Program { velnor, velnorPreloaded, trivial };
enum class Screen { none, offscreen };
enum class Until { main, launched };

// The libraries the application loads on first use, with the major versions it was built against.
std::string preloadedLibraries() {
    return "libavformat.so." VELNOR_LIBAVFORMAT_MAJOR ":libavcodec.so." VELNOR_LIBAVCODEC_MAJOR
           ":libswresample.so." VELNOR_LIBSWRESAMPLE_MAJOR ":" VELNOR_SHERPA_ONNX_LIBRARY
           ":" VELNOR_LIBCURL_SONAME ":" VELNOR_LIBPULSE_SONAME;
}

const fs::path& scratchFolder() {
    static const velnor::bench::ScratchFolder folder("launch");
    return folder.path();
}

// The benchmark's environment without what would change the child's folders, its display or make it a
// test host, plus a fresh home and runtime folder.
std::vector<std::string> environmentFor(Program program, Screen screen, const fs::path& home) {
    static constexpr std::string_view dropped[] = {"HOME=",
                                                   "TMPDIR=",
                                                   "XDG_",
                                                   "XCTestConfigurationFilePath=",
                                                   "VELNOR_",
                                                   "DISPLAY=",
                                                   "WAYLAND_DISPLAY=",
                                                   "QT_QPA_PLATFORM=",
                                                   "LD_PRELOAD="};
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text = *entry;
        bool drop = false;
        for (auto prefix : dropped)
            drop = drop || text.starts_with(prefix);
        if (!drop)
            out.emplace_back(text);
    }
    out.push_back("HOME=" + (home / "home").string());
    out.push_back("TMPDIR=" + (home / "tmp").string());
    out.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    out.push_back("VELNOR_BUNDLE_DIR=" VELNOR_BUNDLE_DIR);
    if (screen == Screen::offscreen)
        out.push_back("QT_QPA_PLATFORM=offscreen");
    if (program == Program::velnorPreloaded)
        out.push_back("LD_PRELOAD=" + preloadedLibraries());
    return out;
}

// Starts the program, waits for `until`'s line on its standard error and returns the seconds from
// just before the exec to the line; then ends the program and waits for it.
double launchOnce(Program program, Screen screen, Until until) {
    static int counter = 0;
    const fs::path home = scratchFolder() / ("launch-" + std::to_string(++counter));
    for (const char* sub : {"home", "tmp", "run"})
        fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all);
    std::vector<std::string> environment = environmentFor(program, screen, home);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path =
        program == Program::trivial ? VELNOR_LAUNCH_TRIVIAL : VELNOR_BUNDLE_DIR "/Contents/MacOS/velnor";
    char* argv[] = {path.data(), nullptr};

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + path);
    }

    const std::string wanted = until == Until::main ? kStartedLine : kLaunchedLine;
    std::string output;
    std::size_t scanned = 0;
    double seconds = -1;
    const auto deadline = start + kLaunchTimeout;
    while (seconds < 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) <= 0)
            break;
        char chunk[4096];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        const auto now = std::chrono::steady_clock::now();
        output.append(chunk, std::size_t(n));
        if (output.find(wanted, scanned > wanted.size() ? scanned - wanted.size() : 0) != std::string::npos)
            seconds = std::chrono::duration<double>(now - start).count();
        scanned = output.size();
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    fs::remove_all(home);
    if (seconds < 0)
        throw std::runtime_error(path + " never said \"" + wanted + "\"; it wrote:\n" + output);
    return seconds;
}

void BM_Launch(benchmark::State& state, Program program, Screen screen) {
    const Until until = state.range(0) == 0 ? Until::main : Until::launched;
    for (auto _ : state)
        state.SetIterationTime(launchOnce(program, screen, until));
}

// The pairs as MedianRatios names them: "<benchmark>/<0 = to main, 1 = to the launch line>".
std::string name(const char* benchmark, int until) {
    return std::string(benchmark) + "/" + std::to_string(until);
}

} // namespace

#define VELNOR_LAUNCH_BENCHMARK(label, program, screen)                                                      \
    BENCHMARK_CAPTURE(BM_Launch, label, program, screen)                                                     \
        ->Arg(0)                                                                                             \
        ->Arg(1)                                                                                             \
        ->Iterations(5)                                                                                      \
        ->UseManualTime()                                                                                    \
        ->Unit(benchmark::kMillisecond)

VELNOR_LAUNCH_BENCHMARK(Velnor_Headless, Program::velnor, Screen::none);
VELNOR_LAUNCH_BENCHMARK(Velnor_Offscreen, Program::velnor, Screen::offscreen);
VELNOR_LAUNCH_BENCHMARK(Preloaded_Headless, Program::velnorPreloaded, Screen::none);
VELNOR_LAUNCH_BENCHMARK(Preloaded_Offscreen, Program::velnorPreloaded, Screen::offscreen);
VELNOR_LAUNCH_BENCHMARK(Trivial, Program::trivial, Screen::none);

int main(int argc, char** argv) {
    using velnor::bench::RatioGoal;
    std::vector<RatioGoal> goals;
    for (int until : {0, 1}) {
        const std::string what = until == 0 ? "to main" : "to launched";
        goals.push_back({"headless " + what + " / trivial", name("BM_Launch/Velnor_Headless", until),
                         name("BM_Launch/Trivial", until), until == 1 ? 3.0 : 0});
        goals.push_back({"offscreen " + what + " / trivial", name("BM_Launch/Velnor_Offscreen", until),
                         name("BM_Launch/Trivial", until), until == 1 ? 3.0 : 0});
        goals.push_back({"headless " + what + " / before", name("BM_Launch/Velnor_Headless", until),
                         name("BM_Launch/Preloaded_Headless", until), 0});
        goals.push_back({"offscreen " + what + " / before", name("BM_Launch/Velnor_Offscreen", until),
                         name("BM_Launch/Preloaded_Offscreen", until), 0});
    }
    return velnor::bench::runWithMedianRatios(argc, argv, std::move(goals));
}
