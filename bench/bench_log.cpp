// The structured log: what a VelLog call costs the calling thread (alone and with 8 threads logging
// at once), beside an spdlog asynchronous logger writing to a file in the same program; and how many
// records per second the writer turns into file lines.
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"

#include <benchmark/benchmark.h>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#ifdef VELNOR_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

using namespace velnor;
namespace fs = std::filesystem;

namespace {

// Enough calls per repetition for a stable figure, few enough that every record fits in the queues
// without either side blocking, so the caller's cost is what is measured.
constexpr int kCallsPerThread = 20000;

// Swallows the system-log mirror so the terminal is not part of the measurement.
class NullSink final : public LogSink {
public:
    void write(const LogEntry&) override {}
};

fs::path benchFolder() {
    static const fs::path folder = [] {
        fs::path path = XdgSystemFolders().temporary() / ("bench-log-" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

NullSink nullSink;

VelLogWriter::Options writerOptions(const std::string& name) {
    VelLogWriter::Options options;
    options.file = benchFolder() / name / "velnor.log";
    options.systemLogSink = &nullSink;
    // Every record is written, as spdlog writes every one.
    options.limits.perWindow = INT_MAX;
    return options;
}

VelLogWriter& callerWriter() {
    static VelLogWriter writer(writerOptions("caller"), SystemClock::instance(), "com.velnor.app.vellog");
    return writer;
}

void BM_VelLog_InfoCall(benchmark::State& state) {
    VelLog::ScopedWriter installed(callerWriter());
    int i = 0;
    for (auto _ : state)
        VelLog::info(VelLog::Category::pipeline, "jobStarted", {{"job", std::to_string(++i)}});
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        callerWriter().flush(std::chrono::minutes(5));
}

#ifdef VELNOR_HAVE_SPDLOG
struct AsyncSpdlog {
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> logger;
};

AsyncSpdlog& asyncSpdlog() {
    static AsyncSpdlog made = [] {
        AsyncSpdlog result;
        // Room for every call of a repetition, so the callers never wait for the file.
        result.pool = std::make_shared<spdlog::details::thread_pool>(8 * kCallsPerThread + 1024, 1);
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
            (benchFolder() / "spdlog.log").string(), true);
        result.logger = std::make_shared<spdlog::async_logger>("bench", sink, result.pool,
                                                               spdlog::async_overflow_policy::block);
        result.logger->set_pattern("{\"ts\":\"%Y-%m-%dT%H:%M:%S.%eZ\",\"level\":\"%l\",%v}",
                                   spdlog::pattern_time_type::utc);
        return result;
    }();
    return made;
}

void BM_Spdlog_AsyncInfoCall(benchmark::State& state) {
    auto& spd = asyncSpdlog();
    int i = 0;
    for (auto _ : state)
        spd.logger->info("\"category\":\"pipeline\",\"event\":\"jobStarted\",\"context\":{{\"job\":\"{}\"}}",
                         ++i);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        while (spd.pool->queue_size() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
#endif

// The writer's own work per record (rate check, time stamp, scrub, JSON, mirror, one write call), run
// on the benchmark's thread through a manual queue; rotation and gzip included as they come.
void BM_VelLogWriter_RecordsPerSecond(benchmark::State& state) {
    ManualScheduler scheduler;
    Executor& queue = scheduler.makeExecutor("com.velnor.app.vellog");
    VelLogWriter writer(writerOptions("throughput"), scheduler, queue);
    constexpr int kBatch = 1000;
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int n = 0; n < kBatch; ++n)
            writer.log(VelLog::Category::pipeline, VelLog::Level::info, "jobStarted",
                       {{"job", std::to_string(++i)}, {"path", "/Users/someone/Recordings/2026/12/15"}});
        state.ResumeTiming();
        scheduler.runUntilIdle();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

#ifdef VELNOR_HAVE_SPDLOG
// Reference: a synchronous spdlog file logger formatting the same line (buffered stdio, no per-line
// system call).
void BM_Spdlog_FileRecordsPerSecond(benchmark::State& state) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(
        (benchFolder() / "spdlog-sync.log").string(), true);
    spdlog::logger logger("sync", sink);
    logger.set_pattern("{\"ts\":\"%Y-%m-%dT%H:%M:%S.%eZ\",\"level\":\"%l\",%v}",
                       spdlog::pattern_time_type::utc);
    constexpr int kBatch = 1000;
    int i = 0;
    for (auto _ : state) {
        for (int n = 0; n < kBatch; ++n)
            logger.info("\"category\":\"pipeline\",\"event\":\"jobStarted\",\"context\":{{\"job\":\"{}\","
                        "\"path\":\"/Users/someone/Recordings/2026/12/15\"}}",
                        ++i);
        logger.flush();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
#endif

} // namespace

BENCHMARK(BM_VelLog_InfoCall)
    ->Iterations(kCallsPerThread)
    ->Repetitions(15)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
#ifdef VELNOR_HAVE_SPDLOG
BENCHMARK(BM_Spdlog_AsyncInfoCall)
    ->Iterations(kCallsPerThread)
    ->Repetitions(15)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
#endif
BENCHMARK(BM_VelLogWriter_RecordsPerSecond)->Repetitions(5);
#ifdef VELNOR_HAVE_SPDLOG
BENCHMARK(BM_Spdlog_FileRecordsPerSecond)->Repetitions(5);
#endif

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(benchFolder(), ignored);
    return 0;
}
