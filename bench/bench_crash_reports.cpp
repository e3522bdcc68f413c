// The main-queue path of a client error report (the tail of a 10 MiB log, scrubbing, gzip and the three
// store rewrites) beside a reference that reads the same tail and compresses it with zlib alone: the
// ratio is what scrubbing and the bookkeeping add.
#include "Diagnostics/CrashReporter.hpp"
#include "MedianRatios.hpp"
#include "Platform/Sim/FixedSystemInformation.hpp"
#include "ScratchFolder.hpp"
#include "Services/Log/LogTail.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Server/DiagnosticsSending.hpp"
#include "Support/Files.hpp"
#include "Support/ManualScheduler.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <zlib.h>

using namespace velnor;

namespace {

constexpr std::size_t kLogBytes = 10 * 1024 * 1024;

// JSON lines shaped like the structured log's, with names the scrubber must hide.
std::string makeLogText() {
    // Builds the text line by line until it reaches kLogBytes, so it ends with a whole line and
    // overshoots by less than one. The reserve leaves 512 spare bytes for that last line, which
    // avoids a reallocation.
    static const char* const events[] = {"bufferReady", "jobStarted", "requestSent", "pollTick"};
    static const char* const values[] = {"Анна Петрова", "anna@example.org", "+7 912 345-67-89",
                                         "/Users/anna/Music/call.m4a", "USB Audio CODEC"};
    // A fixed seed gives the same sequence in each run, so timings of different runs are for the
    // same log.
    std::mt19937 engine(2025);
    std::string text;
    text.reserve(kLogBytes + 512);
    while (text.size() < kLogBytes) {
        std::string line = R"({"category":"capture","context":{"detail":")";
        line += values[engine() % std::size(values)];
        line += R"(","durationMs":")" + std::to_string(engine() % 120000) + R"("},"event":")";
        line += events[engine() % std::size(events)];
        line += R"(","level":"info","ts":"2026-12-17T09:15:00.000Z"})";
        text += line + "\n";
    }
    return text;
}

// Answers with a default response and contacts no server, so no network time enters the
// measurement.
class NoSender final : public DiagnosticsSending {
public:
    Task<DiagnosticsResponse> sendDiagnostics(std::string, std::string, std::optional<std::string>,
                                              std::optional<std::string>,
                                              std::optional<std::vector<std::uint8_t>>,
                                              std::optional<std::string>) override {
        co_return DiagnosticsResponse{};
    }
};

// Everything a reporter needs, in dependency order. Members are built from top to bottom and
// destroyed in reverse, so the reporter, declared last, is released before the sender, writer and
// scheduler it was set up with.
struct Setup {
    bench::ScratchFolder folder{"crash-reports"};
    std::filesystem::path log = folder.path() / "velnor.log";
    ManualScheduler scheduler;
    sim::FixedSystemInformation system;
    NoSender sender;
    // Records are taken but written nowhere: the report's own log line costs what it costs in the app.
    VelLogWriter writer{VelLogWriter::Options{}, scheduler, scheduler.makeExecutor("vellog")};
    VelLog::ScopedWriter installed{writer};
    std::shared_ptr<CrashReporter> reporter;

    Setup() {
        // The log is put in place before the reporter is made, and both benchmarks then read this
        // one file.
        atomicReplace(log, makeLogText());
        reporter = std::make_shared<CrashReporter>(
            CrashReporter::Environment{.mainQueue = scheduler,
                                       .system = system,
                                       .bundle = BundleInfo("/Applications/Velnor.app", {}),
                                       .flushLog = [](Duration) { return true; }},
            std::make_unique<DiagnosticsReportQueue>(folder.path() / "queue"),
            std::make_unique<SessionMarker>(folder.path()), sender, log);
        // Two of the five values in the log text are listed here as words to hide. The e-mail
        // address, phone number and path are not in the list.
        reporter->sensitiveWords = [] { return std::vector<std::string>{"Анна Петрова", "USB Audio CODEC"}; };
    }
};

// Made on the first call, which in both benchmarks comes before the timed loop, so generating 10
// MiB of log is not measured.
Setup& setup() {
    static Setup instance;
    return instance;
}

// Compresses the whole input in a single deflate call, which works because the output buffer is
// sized for the worst case beforehand. Lengths are passed as uInt, so the input must be smaller
// than 4 GiB, which the tail of a 10 MiB log is.
std::string zlibCompress(const std::string& input) {
    z_stream zs{};
    // Window bits of 31 are 15 + 16: the largest window, 32 KiB, with a gzip header and trailer in
    // place of the zlib ones.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&zs, input.size()), '\0');
    // zlib declares next_in as non-const, but deflate does not write through it, so the cast
    // leaves the input unchanged.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // deflateBound is an upper limit, so the string is cut back to the bytes really produced.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

void BM_CrashReporter_ReportError(benchmark::State& state) {
    Setup& s = setup();
    // The scheduler is the reporter's main queue, so for the whole loop this thread is marked as
    // the one running it.
    Executor::RunningScope onMain(&s.scheduler);
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass reports the same error code, so the throttle is cleared first. Otherwise later
        // passes could be held back and the time would be that of a skipped report. The reset
        // happens with the clock paused.
        s.reporter->throttle().reset();
        state.ResumeTiming();
        s.reporter->reportError(ClientErrorCode::captureFailed, "capture lost for Анна Петрова", {});
    }
}

void BM_Reference_TailAndZlib(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        std::string joined;
        // Asks for the same number of lines as the reporter's own constant, so both sides compress
        // a tail of the same length. Reading the file is part of the timed work here too.
        for (const std::string& line : LogTail::lastLines(CrashReporter::errorLogLines, s.log, true))
            joined += line + "\n";
        // Handing the result's pointer to the benchmark library keeps the compiler from dropping
        // the compression as unused.
        benchmark::DoNotOptimize(zlibCompress(joined).data());
    }
}

} // namespace

// Nine repetitions on both sides: with an odd count the median is a measured value, the fifth of
// the nine in order.
BENCHMARK(BM_CrashReporter_ReportError)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(BM_Reference_TailAndZlib)->Unit(benchmark::kMillisecond)->Repetitions(9);

int main(int argc, char** argv) {
    return velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"error report vs tail + zlib", "BM_CrashReporter_ReportError", "BM_Reference_TailAndZlib", 0}});
}
