// Queue files: one load plus one save of a transcript queue of 1,000 and 10,000 entries through
// QueueFile (element-by-element decoding into entries that keep their whole JSON, compact encoding
// with "/" escaped, an owner-only temporary file flushed to disk and renamed), beside the same round
// trip done with plain nlohmann::json parse/dump and a plain write and rename, without and with the
// flush to disk.
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Storage/QueueFile.hpp"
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

using namespace velnor;
namespace fs = std::filesystem;

namespace {

// Keeps logging out of the measurement (nothing is logged on these paths anyway).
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

// A queue file as the pending transcript queue writes it: each entry holds its whole request (a short
// meeting of a dozen segments), about 1.3 KB.
std::string queueFileContent(int count) {
    nlohmann::json array = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        nlohmann::json segments = nlohmann::json::array();
        for (int s = 0; s < 12; ++s)
            segments.push_back({{"start", s * 7.5},
                                {"end", s * 7.5 + 6.25},
                                {"speaker", s % 2 ? "Собеседник" : "Я:"},
                                {"text", "Обсудили сроки релиза и кто готовит демо к пятнице"}});
        array.push_back({{"jobId", Uuid::random().toString()},
                         {"request",
                          {{"client_job_id", "mac-20260305_140709-" + std::to_string(i)},
                           {"title", "Планёрка"},
                           {"language", "ru"},
                           {"duration_seconds", 3605},
                           {"segments", segments}}},
                         {"audioURLString",
                          FileURL::encode("/Users/me/Music/Velnor Recordings/2026-03-05/20260305_140709_" +
                                          std::to_string(i) + ".m4a")},
                         {"enqueuedAt", 794412345.5 + i},
                         {"retryCount", i % 5},
                         {"nextAttemptAt", 794413000.25 + i}});
    }
    return json::encodeJson(array);
}

fs::path prepare(const std::string& name, int count) {
    const fs::path file = benchFolder() / name;
    atomicReplace(file, queueFileContent(count));
    return file;
}

void BM_QueueFile_LoadSave(benchmark::State& state) {
    NullSink sink;
    ScopedDefaultLogSink quiet(sink);
    HostFileSystem files;
    const fs::path file =
        prepare("queuefile-" + std::to_string(state.range(0)) + ".json", int(state.range(0)));
    const Date now = SystemClock::instance().now();
    for (auto _ : state) {
        auto loaded = QueueFile::load<PendingTranscriptEntry>(file, "pending_transcripts", now, files);
        if (loaded.entries.size() != std::size_t(state.range(0)) ||
            !QueueFile::save(loaded.entries, file, "pending_transcripts", files))
            state.SkipWithError("round trip failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * std::int64_t(fs::file_size(file)));
}

// Reference: read with a stream, nlohmann parse and dump, write a temporary file and rename it.
void referenceRoundTrip(benchmark::State& state, bool flush) {
    const fs::path file =
        prepare("reference-" + std::to_string(state.range(0)) + (flush ? "-sync" : "") + ".json",
                int(state.range(0)));
    const fs::path temporary = fs::path(file).concat(".tmp");
    for (auto _ : state) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const nlohmann::json array = nlohmann::json::parse(text);
        const std::string out = array.dump();
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && ::write(fd, out.data(), out.size()) == ssize_t(out.size());
        if (flush && ok)
            ok = ::fsync(fd) == 0;
        ok = fd >= 0 && ::close(fd) == 0 && ok;
        if (!ok || std::rename(temporary.c_str(), file.c_str()) != 0)
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(array.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * std::int64_t(fs::file_size(file)));
}

void BM_Reference_LoadSave(benchmark::State& state) {
    referenceRoundTrip(state, false);
}
void BM_ReferenceFsync_LoadSave(benchmark::State& state) {
    referenceRoundTrip(state, true);
}

} // namespace

BENCHMARK(BM_QueueFile_LoadSave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reference_LoadSave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceFsync_LoadSave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
