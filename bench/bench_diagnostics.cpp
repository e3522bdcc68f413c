// The diagnostics archive of a live log and five rotated ones, beside a reference that only decompresses
// the same files and zips them with libarchive in its own process: the ratio is what the scrubbing and
// the separate archive tool cost. The timed runs use 2 MiB files (one archive of six 10 MiB logs takes
// half a minute on a loaded machine, and the work per byte is the same); the peak memory of each,
// measured once in a child process, is that of the full 10 MiB files a rotation leaves.

#include "Diagnostics/DiagnosticsExporter.hpp"
#include "MedianRatios.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "ScratchFolder.hpp"
#include "Support/Files.hpp"
#include "Support/Gzip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velnor::bench {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t timedFileBytes = 2 * 1024 * 1024;
constexpr std::size_t fullFileBytes = 10 * 1024 * 1024;

// Log lines as the writer makes them, with a user's name and paths to scrub now and then.
std::string logText(int seed, std::size_t fileBytes) {
    std::string text;
    text.reserve(fileBytes + 256);
    for (int n = 0; text.size() < fileBytes; ++n) {
        text += "{\"ts\":\"2026-12-17T10:00:00.000Z\",\"level\":\"info\",\"category\":\"pipeline\",\"event\":"
                "\"transcribeStart\",\"context\":{\"jobId\":\"" +
                std::to_string(seed * 1'000'000 + n) + "\"";
        if (n % 7 == 0)
            text += ",\"path\":\"/home/ivan.petrov/Documents/Velnor/recording_" + std::to_string(n) +
                    "_mic.caf\"";
        text += "}}\n";
    }
    return text;
}

struct Logs {
    Logs(std::size_t fileBytes, const std::string& name)
        : scratch(name) {
        fs::create_directories(logs);
        fs::create_directories(temporary);
        fs::create_directories(saved);
        atomicReplace(logs / "velnor.log", logText(0, fileBytes), 0644);
        for (int n = 1; n <= 5; ++n)
            atomicReplace(logs / ("velnor.log." + std::to_string(n) + ".gz"),
                          Gzip::compress(logText(n, fileBytes)), 0644);
    }
    ScratchFolder scratch;
    fs::path logs = scratch.path() / "Logs";
    fs::path temporary = scratch.path() / "tmp";
    fs::path saved = scratch.path() / "Downloads";
};

Logs& logs() {
    static Logs made(timedFileBytes, "diagnostics");
    return made;
}

Logs& fullLogs() {
    static Logs made(fullFileBytes, "diagnostics-full");
    return made;
}

void ours(Logs& at) {
    PosixChildProcesses processes;
    const fs::path destination = at.saved / "ours.zip";
    DiagnosticsExporter::exportArchive(at.logs, destination, R"({"app": 1})", {"ivan.petrov"}, at.temporary,
                                       {processes, VELNOR_ARCHIVE_TOOL});
    fs::remove(destination);
}

// Each file read, decompressed when it is an archive, and written into the zip, one at a time.
void reference(Logs& at) {
    const fs::path destination = at.saved / "reference.zip";
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    archive_write_open_filename(zip, destination.c_str());
    for (const auto& item : fs::directory_iterator(at.logs)) {
        std::string bytes = readFile(item.path());
        std::string name = item.path().filename().string();
        if (name.ends_with(".gz")) {
            bytes = Gzip::decompress(bytes);
            name.resize(name.size() - 3);
        }
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname_utf8(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(zip, entry);
        archive_write_data(zip, bytes.data(), bytes.size());
        archive_entry_free(entry);
    }
    archive_write_close(zip);
    archive_write_free(zip);
    fs::remove(destination);
}

void BM_DiagnosticsExport(benchmark::State& state) {
    logs();
    for (auto _ : state)
        ours(logs());
}

void BM_Reference_DecompressAndZip(benchmark::State& state) {
    logs();
    for (auto _ : state)
        reference(logs());
}

// One archive per repetition: each takes seconds, and the repetitions give the medians.
BENCHMARK(BM_DiagnosticsExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Reference_DecompressAndZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak resident memory one run adds, in a child process of its own; with the archive tool's peak
// when it runs one.
void peakMemory(const char* label, void (*run)(Logs&)) {
    Logs& at = fullLogs();
    const pid_t pid = fork();
    if (pid == 0) {
        const long before = residentKiB();
        run(at);
        rusage self{}, children{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
        std::printf("%-32s peak added %6.1f MiB; archive tool's peak %6.1f MiB\n", label,
                    double(self.ru_maxrss - before) / 1024, double(children.ru_maxrss) / 1024);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace
} // namespace velnor::bench

int main(int argc, char** argv) {
    const int status = velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"diagnostics archive, 6 x 2 MiB", "BM_DiagnosticsExport", "BM_Reference_DecompressAndZip", 0}});
    std::printf("\n");
    std::printf("peak memory, 6 x 10 MiB:\n");
    std::fflush(stdout); // before the children fork with a copy of the buffer
    velnor::bench::peakMemory("diagnostics archive", velnor::bench::ours);
    velnor::bench::peakMemory("reference", velnor::bench::reference);
    return status;
}
