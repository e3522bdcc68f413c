// Audio upload of a 1 GiB pair of tracks (2 x 512 MiB of random bytes) to the stand-in server on
// loopback, through ServerClient (the multipart body streamed by the libcurl transport from the open
// tracks), beside `curl -F` sending the same two files as the same form to the same server. Every
// iteration runs both, which goes first alternating, so both see the same machine. Reports the
// throughput of both and their ratio (ours over curl's), our process's peak resident memory while our
// upload runs (VmHWM after a reset, and VmRSS sampled every 5 ms) and curl's own peak, measured by
// /usr/bin/time around it (the figure wait4 gives for a child started with posix_spawn is the parent's).
//
// The server is the velnor-test-server program of this build (tools/test-server), started as a child
// process so that its memory and its hashing of the parts stay out of our figures; build it first
// (ninja velnor-test-server) or name it in VELNOR_TEST_SERVER.

#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "ProcessMemory.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/SerialQueue.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Times two upload paths over the same pair of files and turns the seconds into throughput. The
// first call to setting() builds the files, the server child and the client. The benchmark body
// checks its `problem` before using anything else, since a failed step leaves the later members
// unset. Each upload function returns its own wall time and raises file-level peak figures, which
// persist across iterations. Seconds move into the two Totals after the loop has finished, and
// main prints its summary from those totals and peaks once the benchmark has run.
extern char** environ;

using namespace velnor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// 512 << 20 is 536,870,912 bytes, a whole number of the 1 MiB blocks writeRandomFile emits, so the
// file size is exact.
constexpr std::uint64_t trackSize = std::uint64_t{512} << 20;
// Throughput counts these file bytes alone; multipart headers and form fields are left out for
// both sides.
constexpr std::uint64_t pairSize = 2 * trackSize;
constexpr double mib = 1024.0 * 1024.0;

using bench::resetPeakRss;
using bench::statusKiB;

// Samples VmRSS on a thread of its own while alive; max() is the largest sample in KiB.
class RssSampler {
public:
    // The thread starts inside the initialiser list and reads stop_ and max_ at once, so both must
    // already be constructed. They are, because thread_ is declared last; keep it there.
    RssSampler()
        : thread_([this] {
            while (!stop_.load()) {
                const long now = statusKiB("VmRSS:");
                long seen = max_.load();
                // A failed exchange reloads `seen` with the stored value, so the loop ends once
                // the sample is stored or something at least as large is there.
                while (now > seen && !max_.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(5ms);
            }
        }) {}
    ~RssSampler() { finish(); }
    // Stops the thread and waits for it, which can take up to one 5 ms sleep. The joinable() test
    // makes a second call harmless, as happens when the destructor runs after an explicit
    // finish().
    long finish() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return max_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> max_{0};
    std::thread thread_;
};

// Writes `size` bytes of a fast pseudo-random sequence (incompressible, no holes).
void writeRandomFile(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // 1 MiB divided by 8 bytes gives 131,072 words per block. Whole blocks are written, so a size
    // that is not a multiple of 1 MiB would be rounded up.
    std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
    // The generator would stay at zero forever from a zero state. Seeds 1 and 2, used for the two
    // tracks, both give a nonzero start and different contents.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t written = 0; written < size; written += block.size() * sizeof(std::uint64_t)) {
        for (auto& word : block) {
            // xorshift64*
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            word = state * 0x2545F4914F6CDD1Dull;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
    // Stream errors are sticky, so this one test after the loop also catches a failed open or an
    // earlier failed write.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

fs::path testServerProgram() {
    if (const char* named = std::getenv("VELNOR_TEST_SERVER"))
        return named;
    // Without the variable, the path is derived from this executable's own location:
    // /build/bench/program leads to /build/tools/test-server/velnor-test-server. The current
    // directory plays no part.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "tools" / "test-server" / "velnor-test-server";
}

// The whole setting, made once: the tracks, the server child process and the client.
struct Setting {
    fs::path folder;
    fs::path mic;
    fs::path system;
    pid_t server = -1;
    int serverOutput = -1;
    int port = 0;
    // Empty means the setting is usable. Setup steps record their failure here instead of
    // throwing, so that the benchmark can report it as a skip.
    std::optional<std::string> problem;

    std::unique_ptr<CurlHttpTransport> transport;
    std::unique_ptr<SerialQueue> queue;
    std::unique_ptr<ServerClient> client;

    Setting() {
        std::string pattern = (XdgSystemFolders().temporary() / "bench-upload-XXXXXX").string();
        // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards. On
        // failure `folder` stays empty and the destructor has nothing to remove.
        if (!::mkdtemp(pattern.data())) {
            problem = "cannot make a private folder";
            return;
        }
        folder = pattern;
        mic = folder / "2026-01-05 10-00-00 mic.caf";
        system = folder / "2026-01-05 10-00-00 system.caf";
        writeRandomFile(mic, trackSize, 1);
        writeRandomFile(system, trackSize, 2);
        // The server must be up before the client is made, because the client's URL needs the port
        // that the server prints.
        startServer();
        if (problem)
            return;
        transport = std::make_unique<CurlHttpTransport>();
        queue = std::make_unique<SerialQueue>("com.velnor.bench.ServerClient");
        ServerClient::Options options;
        options.appVersion = "bench (1)";
        client = std::make_unique<ServerClient>(*Url::parse("http://127.0.0.1:" + std::to_string(port)),
                                                std::string("bench-token"), *transport,
                                                SystemClock::instance(), *queue, std::move(options));
    }

    ~Setting() {
        // The client was built on *transport and *queue, so it goes before them, and all three go
        // before the server is stopped.
        client.reset();
        transport.reset();
        queue.reset();
        // The guard matters: kill with -1 would signal every process this user may signal. waitpid
        // then reaps the child before its folder is deleted.
        if (server > 0) {
            ::kill(server, SIGTERM);
            int status = 0;
            ::waitpid(server, &status, 0);
        }
        if (serverOutput >= 0)
            ::close(serverOutput);
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!folder.empty())
            fs::remove_all(folder, ignored);
    }

    void startServer() {
        const fs::path program = testServerProgram();
        if (!fs::exists(program)) {
            problem = "no test server at " + program.string() +
                      " (ninja velnor-test-server, or VELNOR_TEST_SERVER)";
            return;
        }
        int pipeEnds[2];
        // Close-on-exec keeps both original pipe ends out of the child. The copy that dup2 puts on
        // its standard output does not inherit the flag, so that one stays open.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            problem = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        std::string programText = program.string();
        std::vector<char*> argv = {programText.data(), nullptr};
        const int spawned =
            ::posix_spawn(&server, programText.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        // Stored before the spawn result is checked, so the destructor closes it on either path.
        // It also stays open after the port is read, since closing it would break the server's
        // later writes to standard output.
        serverOutput = pipeEnds[0];
        if (spawned != 0) {
            // The pid is unspecified after a failed spawn, so it is put back to the value the
            // destructor ignores.
            server = -1;
            problem = "cannot start " + programText;
            return;
        }
        std::string line;
        char c = 0;
        // Blocks until the server prints its first line, which serves as the ready signal. Our
        // write end is closed by now, so a server that exits early gives end of file instead of a
        // hang; the line is then empty, atoi gives 0 and `problem` is set.
        while (::read(serverOutput, &c, 1) == 1 && c != '\n')
            line += c;
        port = std::atoi(line.c_str());
        if (port <= 0)
            problem = "the test server did not name its port";
    }
};

Setting& setting() {
    // Built on first use, so a run that filters this benchmark out writes no tracks and starts no
    // server. Destroyed at normal program exit.
    static Setting instance;
    return instance;
}

struct Totals {
    double seconds = 0;
    std::int64_t runs = 0;
    double rate() const {
        // Bytes per second. Four runs in 8 s give 4 GiB / 8 s, or 512 MiB/s after division by mib.
        // Zero runs give 0 and avoid dividing by zero.
        return runs ? static_cast<double>(pairSize) * static_cast<double>(runs) / seconds : 0;
    }
};
Totals ours;
Totals theirs;
// The four figures below are in KiB, and -1 means not measured yet; it also loses to any real
// reading in std::max.
long ourPeakHwmKiB = -1;
long ourPeakSampledKiB = -1;
long baselineRssKiB = -1;
long curlPeakKiB = -1;

// One upload through ServerClient; gives its seconds and records the peak memory.
double uploadWithServerClient(Setting& s, int run) {
    const std::string job = "bench-" + std::to_string(run);
    // Overwritten on each run, so the summary shows the level before the last upload, whereas the
    // peaks are maxima over all runs.
    baselineRssKiB = statusKiB("VmRSS:");
    const bool reset = resetPeakRss();
    RssSampler sampler;
    const auto start = std::chrono::steady_clock::now();
    const AudioUploadResponse answer =
        syncWait(s.client->uploadAudio(s.mic, s.system, 3600, job, std::nullopt), 600s);
    // Taken before finish(), so waiting for the sampler thread does not count as upload time.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long sampled = sampler.finish();
    benchmark::DoNotOptimize(answer);
    // If the reset failed, VmHWM would still include earlier peaks of this process, so it is
    // ignored and the sampled figure stands alone.
    if (reset)
        ourPeakHwmKiB = std::max(ourPeakHwmKiB, statusKiB("VmHWM:"));
    ourPeakSampledKiB = std::max(ourPeakSampledKiB, sampled);
    return seconds;
}

// One upload by `curl -F` under /usr/bin/time; gives its seconds (none when it failed) and records
// curl's own peak memory.
std::optional<double> uploadWithCurl(Setting& s, int run) {
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/v1/audio";
    const fs::path peakFile = s.folder / "curl-peak.txt";
    // posix_spawn does not search PATH, hence the absolute path here; `time` finds curl itself. %M
    // is the peak resident size in KiB, and its -o keeps that number in a file apart from curl's
    // messages. curl's -f turns HTTP errors into a failing exit status, which `time` passes on.
    std::vector<std::string> args = {"/usr/bin/time",
                                     "-f",
                                     "%M",
                                     "-o",
                                     peakFile.string(),
                                     "curl",
                                     "-sS",
                                     "-f",
                                     "-o",
                                     "/dev/null",
                                     "-H",
                                     "X-Device-Token: bench-token",
                                     "-H",
                                     "X-Client-Job-Id: curl-" + std::to_string(run),
                                     "-F",
                                     "client_job_id=curl-" + std::to_string(run),
                                     "-F",
                                     "duration_seconds=3600",
                                     "-F",
                                     "language=ru",
                                     "-F",
                                     "mic=@" + s.mic.string() + ";type=application/octet-stream",
                                     "-F",
                                     "system=@" + s.system.string() + ";type=application/octet-stream",
                                     url};
    std::vector<char*> argv;
    // By reference, because argv must point into `args` itself; `args` must not change until the
    // spawn.
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return std::nullopt;
    int status = 0;
    ::waitpid(child, &status, 0);
    // Includes the start-up of `time` and curl, which is small beside a 1 GiB transfer.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    std::ifstream peak(peakFile);
    long kib = -1;
    if (peak >> kib)
        curlPeakKiB = std::max(curlPeakKiB, kib);
    return seconds;
}

void BM_UploadBesideCurl(benchmark::State& state) {
    Setting& s = setting();
    if (s.problem) {
        state.SkipWithError(s.problem->c_str());
        return;
    }
    if (::access("/usr/bin/time", X_OK) != 0) {
        state.SkipWithError("no /usr/bin/time (apt install time) to measure curl's own memory");
        return;
    }
    int run = 0;
    double oursSeconds = 0;
    double curlSeconds = 0;
    for (auto _ : state) {
        ++run;
        std::optional<double> curl;
        double mine = 0;
        // Odd runs start with ours and even runs with curl, so the four iterations split two and
        // two.
        if (run % 2 == 1) {
            mine = uploadWithServerClient(s, run);
            curl = uploadWithCurl(s, run);
        } else {
            curl = uploadWithCurl(s, run);
            mine = uploadWithServerClient(s, run);
        }
        // Returning here leaves both Totals untouched, so main prints no summary from a partial
        // measurement.
        if (!curl) {
            state.SkipWithError("curl failed");
            return;
        }
        oursSeconds += mine;
        curlSeconds += *curl;
    }
    ours.seconds += oursSeconds;
    ours.runs += run;
    theirs.seconds += curlSeconds;
    theirs.runs += run;
    const double bytes = static_cast<double>(pairSize) * run;
    state.counters["ours_MiBps"] = bytes / oursSeconds / mib;
    state.counters["curl_MiBps"] = bytes / curlSeconds / mib;
    // Both sides moved the same bytes, so the throughput ratio is the inverse ratio of times: 10 s
    // for curl against 8 s for ours gives 1.25.
    state.counters["ratio"] = curlSeconds / oursSeconds; // throughput: ours over curl's
    state.counters["peak_rss_MiB"] = static_cast<double>(std::max(ourPeakHwmKiB, ourPeakSampledKiB)) / 1024.0;
    state.counters["curl_peak_rss_MiB"] = static_cast<double>(curlPeakKiB) / 1024.0;
}

// Real time is needed because much of the work happens in child processes, which this thread's CPU
// time would miss. The reported time covers both uploads of an iteration; the counters separate
// them.
BENCHMARK(BM_UploadBesideCurl)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both counts stay zero when the benchmark was filtered out or skipped, and the ratio would
    // then divide by zero.
    if (ours.runs && theirs.runs) {
        std::printf(
            "\n1 GiB pair of tracks over loopback: ServerClient %.0f MiB/s, curl -F %.0f MiB/s, ratio %.2f\n",
            ours.rate() / mib, theirs.rate() / mib, ours.rate() / theirs.rate());
        std::printf(
            "peak resident memory during our upload: %.1f MiB (VmHWM %.1f MiB, sampled VmRSS %.1f MiB; "
            "%.1f MiB before it); curl's own peak: %.1f MiB\n",
            static_cast<double>(std::max(ourPeakHwmKiB, ourPeakSampledKiB)) / 1024.0,
            static_cast<double>(ourPeakHwmKiB) / 1024.0, static_cast<double>(ourPeakSampledKiB) / 1024.0,
            static_cast<double>(baselineRssKiB) / 1024.0, static_cast<double>(curlPeakKiB) / 1024.0);
    }
    return 0;
}
