// The update archive's two heavy steps beside the standard programs doing the same work on the same
// files: FileHasher over a 1 GiB file against `openssl dgst -sha256` (both OpenSSL's digest, so both use
// the CPU's SHA instructions where it has them; coreutils' `sha256sum` does not), and a 512 MiB download from
// the stand-in server on loopback to a file (the libcurl transport's download) against the `curl` program
// fetching the same URL to a file; the server runs in this process and serves the file from disk. Each
// iteration runs both, alternating which goes first. Reports both throughputs, their ratio (ours over theirs)
// and how much our process's peak resident memory grew while our side ran (VmHWM after a reset), which stays
// flat whatever the size.

#include "Platform/Host/CurlHttpTransport.hpp"
#include "ProcessMemory.hpp"
#include "ScratchFolder.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/SerialQueue.hpp"
#include "Updates/FileHasher.hpp"
#include "test-server/TestServer.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace velnor;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr double mib = 1024.0 * 1024.0;

using bench::resetPeakRss;
using bench::statusKiB;

// Seconds a program took, run to its end with its output sent to /dev/null.
double runProgram(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Steady::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// A file of `size` bytes that does not compress to nothing.
void makeFile(const fs::path& path, std::uint64_t size) {
    if (fs::exists(path) && fs::file_size(path) == size)
        return;
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 2654435761u) >> 13);
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (std::uint64_t written = 0; written < size; written += block.size()) {
        block[0] = static_cast<char>(written >> 20);
        writeAll(fd.get(), block, {}, path);
    }
}

bench::ScratchFolder& scratch() {
    static bench::ScratchFolder folder("updates");
    return folder;
}

void reportPair(benchmark::State& state, double bytes, double ours, double theirs, long growthKiB) {
    state.counters["ours_MiB_s"] = bytes / mib / ours;
    state.counters["theirs_MiB_s"] = bytes / mib / theirs;
    state.counters["ratio"] = theirs / ours;
    state.counters["peak_growth_MiB"] = static_cast<double>(growthKiB) / 1024.0;
}

void BM_HashOneGiB(benchmark::State& state) {
    const fs::path file = scratch().path() / "archive.dmg";
    makeFile(file, std::uint64_t{1} << 30);
    double ours = 0, theirs = 0;
    long growth = 0;
    int run = 0;
    for (auto _ : state) {
        auto mine = [&] {
            resetPeakRss();
            const long before = statusKiB("VmRSS:");
            const auto start = Steady::now();
            benchmark::DoNotOptimize(FileHasher::sha256(file));
            ours += std::chrono::duration<double>(Steady::now() - start).count();
            growth = std::max(growth, statusKiB("VmHWM:") - before);
        };
        auto reference = [&] { theirs += runProgram({"openssl", "dgst", "-sha256", file.string()}); };
        if (run++ % 2 == 0) {
            mine();
            reference();
        } else {
            reference();
            mine();
        }
    }
    reportPair(state, static_cast<double>(std::uint64_t{1} << 30) * static_cast<double>(run), ours, theirs,
               growth);
}
BENCHMARK(BM_HashOneGiB)->Iterations(3)->Unit(benchmark::kSecond);

void BM_DownloadHalfGiB(benchmark::State& state) {
    constexpr std::uint64_t size = std::uint64_t{512} << 20;
    const fs::path source = scratch().path() / "served.dmg";
    makeFile(source, size);
    const fs::path downloads = scratch().path() / "downloads";
    fs::create_directories(downloads);
    testserver::TestServer server;
    server.start();
    server.script("GET", "/update.dmg", testserver::Answer::fileAt(source));
    const Url url = *Url::parse(server.urlFor("/update.dmg"));
    SerialQueue queue("com.velnor.bench.download");
    CurlHttpTransport transport;
    double ours = 0, theirs = 0;
    long growth = 0;
    int run = 0;
    for (auto _ : state) {
        auto mine = [&] {
            resetPeakRss();
            const long before = statusKiB("VmRSS:");
            const auto start = Steady::now();
            const auto answer =
                syncWait(queue, transport.download({.request = {.url = url}, .folder = downloads}),
                         std::chrono::minutes(5));
            ours += std::chrono::duration<double>(Steady::now() - start).count();
            growth = std::max(growth, statusKiB("VmHWM:") - before);
            fs::remove(answer.file);
        };
        auto reference = [&] {
            const fs::path out = downloads / "curl.dmg";
            theirs += runProgram({"curl", "-s", "-o", out.string(), url.toString()});
            fs::remove(out);
        };
        if (run++ % 2 == 0) {
            mine();
            reference();
        } else {
            reference();
            mine();
        }
    }
    reportPair(state, static_cast<double>(size) * static_cast<double>(run), ours, theirs, growth);
}
BENCHMARK(BM_DownloadHalfGiB)->Iterations(3)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
