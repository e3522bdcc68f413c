// Gzip's framing and CRC-32 around raw DEFLATE beside zlib's own gzip stream (windowBits 31, same
// level), on 10 MiB of log lines: what a rotation compresses and what the log tail inflates. Repetitions
// are interleaved and the medians set against each other at the end. Last, a check too slow for the
// tests: the length of an input past 4 GiB is stored modulo 2^32.
#include "MedianRatios.hpp"
#include "Support/Gzip.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <zlib.h>

using namespace velnor;

namespace {

constexpr std::size_t kLogBytes = 10 * 1024 * 1024;

// JSON lines shaped like the structured log's: sorted keys, rising time stamps, a handful of
// categories and events, contexts with numbers, device names and identifiers.
std::string makeLogText() {
    static const char* const categories[] = {"capture", "pipeline",   "server", "queue",
                                             "ui",      "transcribe", "poll"};
    static const char* const events[] = {"bufferReady", "jobStarted",     "requestSent", "queueFileWritten",
                                         "menuOpened",  "segmentDecoded", "pollTick",    "eventRepeated"};
    static const char* const levels[] = {"info", "info", "info", "warn", "error", "debug"};
    static const char* const devices[] = {"Встроенный микрофон", "AirPods Pro", "<device>",
                                          "USB Audio CODEC"};
    std::mt19937 engine(2025);
    std::string text;
    text.reserve(kLogBytes + 512);
    long long millis = 0;
    while (text.size() < kLogBytes) {
        millis += engine() % 900;
        const long long seconds = millis / 1000;
        char ts[40];
        std::snprintf(ts, sizeof ts, "2025-03-%02lldT%02lld:%02lld:%02lld.%03lldZ", 1 + seconds / 86400 % 28,
                      seconds / 3600 % 24, seconds / 60 % 60, seconds % 60, millis % 1000);
        std::string line = R"({"category":")";
        line += categories[engine() % std::size(categories)];
        line += R"(","context":{"device":")";
        line += devices[engine() % std::size(devices)];
        line += R"(","durationMs":")" + std::to_string(engine() % 120000);
        line += R"(","job":"<uuid>","path":"/Users/<user>/Library/Application Support/Velnor/recordings/)";
        line += std::to_string(engine() % 100000) + R"(_mic.caf"},"event":")";
        line += events[engine() % std::size(events)];
        line += R"(","level":")";
        line += levels[engine() % std::size(levels)];
        line += R"(","ts":")";
        line += ts;
        line += "\"}\n";
        text += line;
    }
    text.resize(kLogBytes);
    return text;
}

const std::string& logText() {
    static const std::string text = makeLogText();
    return text;
}

// zlib's gzip writer: header, DEFLATE and trailer in one stream.
std::string zlibGzipCompress(const std::string& input) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&zs, input.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (status != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

// zlib's gzip reader, sized by the stored ISIZE as a typical reader would.
std::string zlibGzipDecompress(const std::string& file) {
    const auto* tail = reinterpret_cast<const unsigned char*>(file.data() + file.size() - 4);
    const std::size_t size = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<std::size_t>(tail[3]) << 24;
    std::string out(size, '\0');
    z_stream zs{};
    if (inflateInit2(&zs, 31) != Z_OK)
        throw std::runtime_error("inflateInit2");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
    zs.avail_in = static_cast<uInt>(file.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    if (status != Z_STREAM_END)
        throw std::runtime_error("inflate");
    return out;
}

void BM_Gzip_Compress(benchmark::State& state) {
    const std::string& input = logText();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string file = Gzip::compress(input);
        size = file.size();
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["ratio"] = static_cast<double>(input.size()) / static_cast<double>(size);
}

void BM_Reference_ZlibGzipCompress(benchmark::State& state) {
    const std::string& input = logText();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string file = zlibGzipCompress(input);
        size = file.size();
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["ratio"] = static_cast<double>(input.size()) / static_cast<double>(size);
}

void BM_Gzip_Decompress(benchmark::State& state) {
    const std::string file = Gzip::compress(logText());
    for (auto _ : state) {
        std::string content = Gzip::decompress(file);
        benchmark::DoNotOptimize(content.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * logText().size()));
}

void BM_Reference_ZlibGzipDecompress(benchmark::State& state) {
    const std::string file = zlibGzipCompress(logText());
    for (auto _ : state) {
        std::string content = zlibGzipDecompress(file);
        benchmark::DoNotOptimize(content.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * logText().size()));
}

// The CRC alone.
void BM_Gzip_Crc32(benchmark::State& state) {
    const std::string& input = logText();
    for (auto _ : state)
        benchmark::DoNotOptimize(Gzip::crc32(input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_Reference_ZlibCrc32(benchmark::State& state) {
    const std::string& input = logText();
    for (auto _ : state)
        benchmark::DoNotOptimize(::crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// 4 GiB + 5 bytes of zeros from untouched anonymous pages, which take no memory; zlib needs several
// rounds for it, and the trailer must say 5 and carry the CRC of all of it. A check, not a timing: it
// runs once after the benchmarks, whatever the repetitions (each run compresses 4 GiB).
bool lengthPastFourGiBHolds() {
    const std::size_t size = (std::size_t{1} << 32) + 5;
    void* zeros = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (zeros == MAP_FAILED) {
        std::printf("\n4 GiB + 5 bytes: no address space for the check\n");
        return false;
    }
    const std::string_view input(static_cast<const char*>(zeros), size);
    const std::string file = Gzip::compress(input);
    const char* failure = nullptr;
    if (littleEndian32(file, file.size() - 4) != 5)
        failure = "ISIZE is not the length modulo 2^32";
    else if (littleEndian32(file, file.size() - 8) !=
             ::crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()))
        failure = "CRC-32 of the whole input is wrong";
    ::munmap(zeros, size);
    std::printf("\n4 GiB + 5 bytes: %s\n", failure ? failure : "length modulo 2^32 and CRC-32 are right");
    return failure == nullptr;
}

} // namespace

BENCHMARK(BM_Gzip_Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_ZlibGzipCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gzip_Decompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_ZlibGzipDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gzip_Crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_ZlibCrc32)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    const int status = velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"compress 10 MiB / zlib gzip stream", "BM_Gzip_Compress", "BM_Reference_ZlibGzipCompress", 1.05},
         {"decompress 10 MiB / zlib gzip stream", "BM_Gzip_Decompress", "BM_Reference_ZlibGzipDecompress",
          1.05},
         {"CRC-32 of 10 MiB / zlib crc32_z", "BM_Gzip_Crc32", "BM_Reference_ZlibCrc32", 1.0}});
    if (status != 0)
        return status;
    return lengthPastFourGiBHolds() ? 0 : 1;
}
