// Delivery queues: enqueue, due, remove and incrementRetry on a pending transcript queue of 10, 100
// and 1,000 entries (each a full read and parse of the file, and for the changes an owner-only
// temporary file flushed to disk, renamed, and the folder flushed), beside the same work done with
// plain nlohmann::json: read and parse for due; read, parse, dump, write, fsync and rename for the
// changes (and the same with the folder flushed too, which is what the queue does). Every ratio is
// taken against a reference run in the same program.
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Uuid.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

using namespace velnor;
namespace fs = std::filesystem;

namespace {

// Keeps logging out of the measurement.
class NullSink final : public LogSink {
public:
    void write(const LogEntry&) override {}
};

// A private folder for the run, removed at exit.
struct BenchFolder {
    fs::path path = XdgSystemFolders().temporary() / ("bench-queues-" + std::to_string(::getpid()));
    BenchFolder() { createOwnerOnlyDirectory(path); }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& benchFolder() {
    static const BenchFolder folder;
    return folder.path;
}

Uuid jobId(int i) {
    Uuid::Bytes bytes{};
    bytes[12] = static_cast<std::uint8_t>(i >> 24);
    bytes[13] = static_cast<std::uint8_t>(i >> 16);
    bytes[14] = static_cast<std::uint8_t>(i >> 8);
    bytes[15] = static_cast<std::uint8_t>(i);
    return Uuid(bytes);
}

TranscriptRequest request(int i) {
    TranscriptRequest request;
    for (int s = 0; s < 12; ++s)
        request.segments.push_back({.start = s * 7.5,
                                    .end = s * 7.5 + 6.25,
                                    .speaker = s % 2 ? "Собеседник" : "Я:",
                                    .text = "Обсудили сроки релиза и кто готовит демо к пятнице"});
    request.language = "ru";
    request.durationSeconds = 3605;
    request.clientJobId = "mac-20260305_140709-" + std::to_string(i);
    return request;
}

// A queue file as the pending transcript queue writes it: each entry holds its whole request (a short
// meeting of a dozen segments), about 1.3 KB.
std::string queueFileContent(int count) {
    std::vector<PendingTranscriptEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.emplace_back(
            jobId(i), request(i),
            FileURL::fromPath("/Users/me/Music/Velnor Recordings/2026-03-05/20260305_140709_" +
                              std::to_string(i) + ".m4a"),
            i % 5, json::dateFromReferenceSeconds(794412345.5 + i));
    }
    return QueueFile::encode(entries);
}

fs::path prepare(const std::string& name, int count) {
    const fs::path file = benchFolder() / name;
    atomicReplace(file, queueFileContent(count));
    return file;
}

struct QueueBench {
    NullSink sink;
    ScopedDefaultLogSink quiet{sink};
    HostFileSystem files;
    fs::path file;
    std::string original;
    PendingTranscriptQueue queue;

    QueueBench(const char* what, int count)
        : file(prepare(std::string("queue-") + what + "-" + std::to_string(count) + ".json", count))
        , original(readFile(file))
        , queue(file, files, SystemClock::instance()) {}

    // Puts the file back as it was, outside the measurement.
    void restore(benchmark::State& state) {
        state.PauseTiming();
        atomicReplace(file, original);
        state.ResumeTiming();
    }
};

void finish(benchmark::State& state, const fs::path& file) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(fs::file_size(file)));
}

void BM_Queue_Enqueue(benchmark::State& state) {
    const int count = int(state.range(0));
    QueueBench bench("enqueue", count);
    const TranscriptRequest again = request(count / 2);
    for (auto _ : state)
        bench.queue.enqueueOrThrow(jobId(count / 2), again, std::nullopt, 0); // replaces: the size stays
    finish(state, bench.file);
}

void BM_Queue_Due(benchmark::State& state) {
    const int count = int(state.range(0));
    QueueBench bench("due", count);
    const Date now = SystemClock::instance().now();
    for (auto _ : state) {
        auto due = bench.queue.due(now);
        if (due.size() != std::size_t(count))
            state.SkipWithError("due lost entries");
        benchmark::DoNotOptimize(due.data());
    }
    finish(state, bench.file);
}

void BM_Queue_Remove(benchmark::State& state) {
    const int count = int(state.range(0));
    QueueBench bench("remove", count);
    for (auto _ : state) {
        bench.queue.remove(jobId(count / 2));
        bench.restore(state);
    }
    finish(state, bench.file);
}

void BM_Queue_IncrementRetry(benchmark::State& state) {
    const int count = int(state.range(0));
    QueueBench bench("retry", count);
    const Date now = SystemClock::instance().now();
    for (auto _ : state)
        bench.queue.incrementRetry(jobId(count / 2), now);
    finish(state, bench.file);
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reference for due: read with a stream and parse.
void BM_Reference_Read(benchmark::State& state) {
    const fs::path file =
        prepare("reference-read-" + std::to_string(state.range(0)) + ".json", int(state.range(0)));
    for (auto _ : state) {
        const nlohmann::json array = nlohmann::json::parse(readAll(file));
        benchmark::DoNotOptimize(array.size());
    }
    finish(state, file);
}

// Reference for the changes: read, parse, dump, write a temporary file, fsync, rename; with
// `syncFolder`, also fsync the folder after the rename, as the queue does so the rename survives a
// power cut.
void referenceRoundTrip(benchmark::State& state, bool syncFolder) {
    const fs::path file =
        prepare("reference-" + std::to_string(state.range(0)) + (syncFolder ? "-dir" : "") + ".json",
                int(state.range(0)));
    const fs::path temporary = fs::path(file).concat(".tmp");
    for (auto _ : state) {
        const nlohmann::json array = nlohmann::json::parse(readAll(file));
        const std::string out = array.dump();
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && ::write(fd, out.data(), out.size()) == ssize_t(out.size());
        ok = ok && ::fsync(fd) == 0;
        ok = fd >= 0 && ::close(fd) == 0 && ok;
        if (!ok || std::rename(temporary.c_str(), file.c_str()) != 0)
            state.SkipWithError("write failed");
        if (syncFolder) {
            const int folder = ::open(benchFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0 || ::fsync(folder) != 0)
                state.SkipWithError("folder sync failed");
            if (folder >= 0)
                ::close(folder);
        }
        benchmark::DoNotOptimize(array.size());
    }
    finish(state, file);
}

void BM_Reference_Change(benchmark::State& state) {
    referenceRoundTrip(state, false);
}
void BM_Reference_ChangeSyncFolder(benchmark::State& state) {
    referenceRoundTrip(state, true);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_Reference_Read)->Apply(sizes);
BENCHMARK(BM_Queue_Due)->Apply(sizes);
BENCHMARK(BM_Reference_Change)->Apply(sizes);
BENCHMARK(BM_Reference_ChangeSyncFolder)->Apply(sizes);
BENCHMARK(BM_Queue_Enqueue)->Apply(sizes);
BENCHMARK(BM_Queue_Remove)->Apply(sizes);
BENCHMARK(BM_Queue_IncrementRetry)->Apply(sizes);

BENCHMARK_MAIN();
