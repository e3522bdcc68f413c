// The system-audio tap's real-time path, each beside a reference doing the same work in this program,
// on 512-frame stereo float32 buffers (the tap's I/O size):
//   - the rate meter while it holds (copying each list into its preallocated storage) against memcpy
//     of the same bytes into preallocated blocks of the same size, a fixed number of iterations each,
//     with the meters and blocks made before the timed loop;
//   - the rate meter after its decision (one call through to the sink) against calling the sink
//     directly;
//   - the delivery's 44.1 -> 48 kHz conversion into its reused output buffer against swr_convert
//     straight into a preallocated buffer;
// with allocations per buffer after warm-up (ours and the reference's).
#include "AllocationCounter.hpp"
#include "Capture/TapDelivery.hpp"
#include "Capture/TapRateMeter.hpp"
#include "MedianRatios.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/HostClock.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

using namespace velnor;

namespace {

constexpr std::uint32_t kFrames = 512;
constexpr int kBuffersPerIteration = 1000;
// Lists a meter holds before its half-second window closes at 44.1 kHz.
constexpr int kHeldLists = 40;

const AudioStreamDescription kReported = AudioStreamDescription::float32(48000, 2, false);

struct StereoList {
    std::vector<float> left = std::vector<float>(kFrames);
    std::vector<float> right = std::vector<float>(kFrames);
    AudioBufferList list;
    StereoList() {
        for (std::uint32_t i = 0; i < kFrames; ++i)
            left[i] = right[i] = 0.3f * float(std::sin(0.05 * i));
        list.push({1, kFrames * 4, left.data()});
        list.push({1, kFrames * 4, right.data()});
    }
};

AudioTimeStamp stampOf(int i) {
    return AudioTimeStamp::atHostTime(HostClock::fromSeconds(100 + i * double(kFrames) / 44100));
}

void noteAllocations(benchmark::State& state, long allocated, long buffers) {
    state.counters["allocs_per_buffer"] =
        VELNOR_COUNTS_ALLOCATIONS ? double(allocated) / double(buffers) : -1;
}

template <class F> double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Meters made before the timed loop, one per iteration (the count is fixed), so that each timed part
// fills a meter that has held nothing yet, as at the start of a capture, and no construction is timed.
constexpr int kHoldingIterations = 200;

void BM_MeterHolding(benchmark::State& state) {
    StereoList input;
    std::vector<std::unique_ptr<TapRateMeter>> meters;
    for (std::int64_t i = 0; i < state.max_iterations; ++i)
        meters.push_back(
            TapRateMeter::make(kReported, 44100, kReported, 0.5,
                               [](const AudioBufferList&, const AudioTimeStamp&, TapDelivery&) {}));
    long allocated = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        TapRateMeter& meter = *meters[next++];
        counting.store(true);
        const double seconds = timed([&] {
            for (int i = 0; i < kHeldLists; ++i)
                meter.receive(input.list, stampOf(i));
        });
        counting.store(false);
        allocated += allocations.exchange(0);
        if (meter.chosen())
            throw std::runtime_error("the meter decided while it should hold");
        state.SetIterationTime(seconds);
    }
    noteAllocations(state, allocated, long(state.iterations()) * kHeldLists);
}

// The same bytes into blocks of the meter's size, a fresh block per iteration as the meters are.
void BM_Reference_MemcpyHolding(benchmark::State& state) {
    StereoList input;
    const std::size_t bytes = std::size_t(std::ceil(0.5 * 48000 * 1.5)) * 4;
    std::vector<std::vector<std::unique_ptr<std::byte[]>>> blocks;
    for (std::int64_t i = 0; i < state.max_iterations; ++i) {
        auto& storage = blocks.emplace_back();
        for (int b = 0; b < 2; ++b) {
            storage.push_back(std::make_unique<std::byte[]>(bytes));
            std::memset(storage.back().get(), 0, bytes);
        }
    }
    std::size_t next = 0;
    for (auto _ : state) {
        auto& storage = blocks[next++];
        const double seconds = timed([&] {
            for (int i = 0; i < kHeldLists; ++i)
                for (std::uint32_t b = 0; b < 2; ++b)
                    std::memcpy(storage[b].get() + std::size_t(i) * kFrames * 4, input.list[b].data,
                                kFrames * 4);
            benchmark::DoNotOptimize(storage[1][kFrames]);
        });
        state.SetIterationTime(seconds);
    }
}

void BM_MeterDecided(benchmark::State& state) {
    StereoList input;
    float sum = 0;
    auto meter = TapRateMeter::make(kReported, std::nullopt, kReported, 0.5,
                                    [&sum](const AudioBufferList& list, const AudioTimeStamp&, TapDelivery&) {
                                        sum += static_cast<const float*>(list[0].data)[1];
                                    });
    const AudioTimeStamp stamp = stampOf(0);
    long allocated = 0;
    for (auto _ : state) {
        counting.store(true);
        for (int i = 0; i < kBuffersPerIteration; ++i)
            meter->receive(input.list, stamp);
        counting.store(false);
        allocated += allocations.exchange(0);
        benchmark::DoNotOptimize(sum);
    }
    noteAllocations(state, allocated, long(state.iterations()) * kBuffersPerIteration);
}

void BM_Reference_SinkDirect(benchmark::State& state) {
    StereoList input;
    float sum = 0;
    auto delivery = TapDelivery::make(kReported, kReported);
    const TapRateMeter::Sink sink = [&sum](const AudioBufferList& list, const AudioTimeStamp&, TapDelivery&) {
        sum += static_cast<const float*>(list[0].data)[1];
    };
    const AudioTimeStamp stamp = stampOf(0);
    for (auto _ : state) {
        for (int i = 0; i < kBuffersPerIteration; ++i)
            sink(input.list, stamp, *delivery);
        benchmark::DoNotOptimize(sum);
    }
}

void BM_DeliveryConvert44To48(benchmark::State& state) {
    StereoList input;
    auto delivery = TapDelivery::make(AudioStreamDescription::float32(44100, 2, false), kReported);
    std::uint64_t produced = 0;
    auto sink = [&produced](const AudioBufferList& list, const AudioStreamDescription&,
                            const AudioTimeStamp&) { produced += list[0].dataByteSize / 4; };
    for (int i = 0; i < 16; ++i) // warm-up: the output buffer and the resampler's state
        delivery->deliver(input.list, stampOf(i), sink);
    long allocated = 0;
    for (auto _ : state) {
        counting.store(true);
        for (int i = 0; i < kBuffersPerIteration; ++i)
            delivery->deliver(input.list, stampOf(i), sink);
        counting.store(false);
        allocated += allocations.exchange(0);
    }
    benchmark::DoNotOptimize(produced);
    noteAllocations(state, allocated, long(state.iterations()) * kBuffersPerIteration);
}

void BM_Reference_SwresampleDirect(benchmark::State& state) {
    StereoList input;
    AVChannelLayout stereo{};
    av_channel_layout_default(&stereo, 2);
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, 48000, &stereo, AV_SAMPLE_FMT_FLTP, 44100, 0,
                            nullptr) < 0 ||
        swr_init(swr) < 0)
        throw std::runtime_error("cannot make the resampler");
    constexpr int kOut = kFrames * 2 + 1024;
    std::vector<float> left(kOut), right(kOut);
    std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(left.data()),
                            reinterpret_cast<std::uint8_t*>(right.data())};
    const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(input.left.data()),
                                 reinterpret_cast<const std::uint8_t*>(input.right.data())};
    std::int64_t produced = 0;
    for (int i = 0; i < 16; ++i)
        produced += swr_convert(swr, out, kOut, in, int(kFrames));
    long allocated = 0;
    for (auto _ : state) {
        counting.store(true);
        for (int i = 0; i < kBuffersPerIteration; ++i)
            produced += swr_convert(swr, out, kOut, in, int(kFrames));
        counting.store(false);
        allocated += allocations.exchange(0);
    }
    benchmark::DoNotOptimize(produced);
    swr_free(&swr);
    noteAllocations(state, allocated, long(state.iterations()) * kBuffersPerIteration);
}

} // namespace

BENCHMARK(BM_MeterHolding)->Iterations(kHoldingIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference_MemcpyHolding)
    ->Iterations(kHoldingIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeterDecided)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference_SinkDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeliveryConvert44To48)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference_SwresampleDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"meter holding, 40 lists", "BM_MeterHolding", "BM_Reference_MemcpyHolding", 0},
         {"meter decided, 1000 lists", "BM_MeterDecided", "BM_Reference_SinkDirect", 0},
         {"convert 44.1->48 kHz, 1000 lists", "BM_DeliveryConvert44To48", "BM_Reference_SwresampleDirect",
          0}});
}
