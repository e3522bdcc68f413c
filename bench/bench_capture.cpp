// The track writer on the audio thread, beside the file service it writes through, on the same
// buffers in one run:
//   - one 4096-frame float32 mono 48 kHz microphone buffer written to its CAF track: the writer (lock,
//     timeline check, conversion, write) against ExtAudioFile::write alone; p50 and p99 of each call and
//     allocations per buffer after the first;
//   - the one callback that finds a gap of 10, 60 or 300 s and pads it with silence before its buffer,
//     against writing the same silence straight to a file in one-second blocks.
#include "AllocationCounter.hpp"
#include "Capture/AudioFileWriter.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using namespace velnor;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFrames = 4096;
constexpr double kRate = 48000;
constexpr int kBuffersPerRun = 7000; // ten minutes of microphone

struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        path =
            fs::path(base && *base ? base : "/tmp") / ("velnor-bench-capture-" + std::to_string(::getpid()));
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all);
    }
    ~ScratchFolder() {
        // Removal errors are dropped because a destructor must not throw.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& scratch() {
    static const ScratchFolder folder;
    return folder.path;
}

PcmBuffer tone() {
    auto buffer = PcmBuffer::make(AudioStreamDescription::float32(kRate, 1), kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i)
        buffer->floatChannel(0)[i] = 0.3f * float(std::sin(0.05 * i));
    buffer->setFrameLength(kFrames);
    return std::move(*buffer);
}

// Gives the caller an open 16-bit mono CAF track that takes samples in the client format, so the
// reference pays for the conversion from float as well.
std::unique_ptr<ExtAudioFile> openReference(SndfileExtAudioFileService& service, const fs::path& path,
                                            const AudioStreamDescription& client) {
    auto created = service.create(path, AudioFileType::caf, AudioStreamDescription::int16(kRate, 1));
    if (!created.file || created.file->setClientFormat(client) != AudioStatus::noErr)
        throw std::runtime_error("cannot create the reference track");
    return std::move(created.file);
}

double percentile(std::vector<double> values, double p) {
    // values is a copy, so the caller's order survives the sort. It must not be empty. 14000
    // timings at p = 0.99 give index 13860; the clamp keeps p = 1 on the last element.
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

double microsecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void BM_TrackWriterPerBuffer(benchmark::State& state) {
    const PcmBuffer buffer = tone();
    const double duration = kFrames / kRate;
    SndfileExtAudioFileService service;
    std::vector<double> ours;
    std::vector<double> reference;
    // Room for 16 iterations, well above the two registered below. A push_back that grew this
    // vector would run while counting is on and be charged to the writer.
    ours.reserve(std::size_t(kBuffersPerRun) * 16);
    reference.reserve(std::size_t(kBuffersPerRun) * 16);
    long allocated = 0;
    long counted = 0;
    for (auto _ : state) {
        double now = 1000;
        // The timeline reads the time through a reference to now, so the loop moves the clock by
        // hand and the timestamps do not depend on real time.
        auto timeline = std::make_shared<RecordingTimeline>([&now] { return now; });
        AudioFileWriter writer(service);
        writer.startWriting(scratch() / "ours.caf", timeline);
        timeline->begin();
        auto file = openReference(service, scratch() / "reference.caf", buffer.format());
        const AudioBufferList list = buffer.bufferList();
        for (int i = 0; i < kBuffersPerRun; ++i) {
            // The clock advances by one buffer, 4096 / 48000 = 0.0853 s, before the write, and the
            // buffer is passed with its start time. The first gets 1000, the next 1000.0853, so
            // each starts where the last one ended.
            now += duration;
            counting.store(i > 0, std::memory_order_relaxed);
            auto start = std::chrono::steady_clock::now();
            writer.writeSamples(buffer, now - duration);
            ours.push_back(microsecondsSince(start));
            // Counting is off before the reference write, so its allocations stay out of the sum.
            // The two alternate buffer by buffer, so a slow spell on the machine reaches both.
            counting.store(false, std::memory_order_relaxed);
            start = std::chrono::steady_clock::now();
            if (file->write(kFrames, list) != AudioStatus::noErr)
                throw std::runtime_error("reference write failed");
            reference.push_back(microsecondsSince(start));
        }
        allocated += allocations.exchange(0);
        // The first buffer of each iteration is not counted, so two iterations divide by 13998.
        counted += kBuffersPerRun - 1;
        state.PauseTiming();
        writer.stopWriting();
        file->dispose();
        state.ResumeTiming();
    }
    const double p50 = percentile(ours, 0.5);
    const double p99 = percentile(ours, 0.99);
    const double refP50 = percentile(reference, 0.5);
    const double refP99 = percentile(reference, 0.99);
    state.counters["writer_p50_us"] = p50;
    state.counters["writer_p99_us"] = p99;
    state.counters["file_p50_us"] = refP50;
    state.counters["file_p99_us"] = refP99;
    state.counters["ratio_p50"] = p50 / refP50;
    state.counters["ratio_p99"] = p99 / refP99;
    state.counters["allocs_per_buffer"] =
        VELNOR_COUNTS_ALLOCATIONS ? double(allocated) / double(counted) : -1;
}

void BM_PaddingInOneCallback(benchmark::State& state) {
    const double gap = double(state.range(0));
    const PcmBuffer buffer = tone();
    SndfileExtAudioFileService service;
    double ours = 0;
    double reference = 0;
    // make_unique zeroes the array, so this is one second of silence, reused for each block.
    const auto block = std::make_unique<float[]>(std::size_t(kRate));
    for (auto _ : state) {
        double now = 1000;
        auto timeline = std::make_shared<RecordingTimeline>([&now] { return now; });
        AudioFileWriter writer(service);
        writer.startWriting(scratch() / "padded.caf", timeline);
        timeline->begin();
        writer.writeSamples(buffer, now);
        // Puts the clock a full gap past the start of the first buffer. With 10 s, the second
        // buffer starts at 1009.9147 while the first ended at 1000.0853, which leaves 9.8293 s for
        // one call to fill.
        now += gap;
        auto start = std::chrono::steady_clock::now();
        writer.writeSamples(buffer, now - kFrames / kRate);
        ours += microsecondsSince(start);

        auto file = openReference(service, scratch() / "silence.caf", buffer.format());
        AudioBufferList list;
        list.push({1, 0, block.get()});
        // Frames from the end of the first buffer to the start of the second: for 10 s, 475904 -
        // 4096 = 471808. llround absorbs floating-point error, which a plain cast could turn into
        // one frame less.
        const auto frames =
            static_cast<std::int64_t>(std::llround((gap - kFrames / kRate) * kRate)) - kFrames;
        start = std::chrono::steady_clock::now();
        // The 10 s case takes nine blocks of 48000 frames and one of 39808. The byte size is n * 4
        // because the samples are mono float32.
        for (std::int64_t left = frames; left > 0;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(left, std::int64_t(kRate)));
            list[0].dataByteSize = n * 4;
            if (file->write(n, list) != AudioStatus::noErr)
                throw std::runtime_error("reference write failed");
            left -= n;
        }
        reference += microsecondsSince(start);
        state.PauseTiming();
        writer.stopWriting();
        file->dispose();
        state.ResumeTiming();
    }
    const double iterations = double(state.iterations());
    state.counters["callback_ms"] = ours / iterations / 1000;
    state.counters["file_ms"] = reference / iterations / 1000;
    state.counters["ratio"] = ours / reference;
}

} // namespace

// The time the library reports covers both writers together with the opening of their files. The
// comparison is in the counters, which come from the stopwatch around each call.
BENCHMARK(BM_TrackWriterPerBuffer)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PaddingInOneCallback)
    ->Arg(10)
    ->Arg(60)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

BENCHMARK_MAIN();
