// The structured log: what a VelLog call costs the calling thread (alone and with 8 threads logging
// at once), beside an spdlog asynchronous logger writing to a file in the same program; and what 1,000
// records cost from the call to the file, beside spdlog's synchronous file logger. Repetitions of all
// of them are interleaved, and the medians are set against each other at the end.
#include "MedianRatios.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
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

// Swallows the system-log mirror so the terminal is not part of the measurement. It takes every level,
// so the mirror line is still made.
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

constexpr int kBatch = 1000;

// 1,000 records from the call to the file: the call, then the writer's work per record (rate check,
// time stamp, scrub, JSON, mirror) and the writes, run on the benchmark's thread through a manual
// queue. Each repetition starts with an empty file, as spdlog's does. The argument is the rotation
// limit in MiB: 0 for none within a repetition (the writer's own work), 10 for the application's, where
// the archives are compressed on a queue of their own as in the application; at this rate (some
// 100 MB of log a second, far beyond any real one) that queue runs back to back and a rotation may wait
// for the compression before it.
void BM_VelLogWriter_1000Records(benchmark::State& state) {
    const fs::path folder = benchFolder() / ("throughput-" + std::to_string(state.range(0)));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    {
        ManualScheduler scheduler;
        Executor& queue = scheduler.makeExecutor("com.velnor.app.vellog");
        SerialQueue archives("com.velnor.app.vellog.archives", Priority::background);
        VelLogWriter::Options options = writerOptions(folder.filename().string());
        options.archiveQueue = &archives;
        if (state.range(0) == 0)
            options.limits.maxFileBytes = std::uint64_t{1} << 40;
        else
            options.limits.maxFileBytes = static_cast<std::uint64_t>(state.range(0)) << 20;
        VelLogWriter writer(std::move(options), scheduler, queue);
        int i = 0;
        for (auto _ : state) {
            for (int n = 0; n < kBatch; ++n)
                writer.log(VelLog::Category::pipeline, VelLog::Level::info, "jobStarted",
                           {{"job", std::to_string(++i)}, {"path", "/Users/someone/Recordings/2026/12/15"}});
            scheduler.runUntilIdle();
        }
        state.SetItemsProcessed(state.iterations() * kBatch);
    }
    fs::remove_all(folder, ignored);
}

#ifdef VELNOR_HAVE_SPDLOG
// Reference: a synchronous spdlog file logger formatting the same line (buffered stdio, no per-line
// system call), flushed after each 1,000.
void BM_Spdlog_Sync1000Records(benchmark::State& state) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(
        (benchFolder() / "spdlog-sync.log").string(), true);
    spdlog::logger logger("sync", sink);
    logger.set_pattern("{\"ts\":\"%Y-%m-%dT%H:%M:%S.%eZ\",\"level\":\"%l\",%v}",
                       spdlog::pattern_time_type::utc);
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

    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
#ifdef VELNOR_HAVE_SPDLOG
BENCHMARK(BM_Spdlog_AsyncInfoCall)
    ->Iterations(kCallsPerThread)

    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
#endif
BENCHMARK(BM_VelLogWriter_1000Records)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);
#ifdef VELNOR_HAVE_SPDLOG
BENCHMARK(BM_Spdlog_Sync1000Records)->Unit(benchmark::kMicrosecond);
#endif

int main(int argc, char** argv) {
    const int status = velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"VelLog.info call, 1 thread / spdlog async", "BM_VelLog_InfoCall", "BM_Spdlog_AsyncInfoCall", 1.0},
         {"VelLog.info call, 8 threads / spdlog async", "BM_VelLog_InfoCall/threads:8",
          "BM_Spdlog_AsyncInfoCall/threads:8", 1.0},
         {"1,000 records to the file / spdlog sync", "BM_VelLogWriter_1000Records/0",
          "BM_Spdlog_Sync1000Records", 3.0},
         {"the same, rotating at 10 MiB / spdlog sync", "BM_VelLogWriter_1000Records/10",
          "BM_Spdlog_Sync1000Records", 0}});
    std::error_code ignored;
    fs::remove_all(benchFolder(), ignored);
    return status;
}
