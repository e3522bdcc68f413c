// One I/O cycle of dictation's hardware-layer engine (render into the scratch, copy into a new buffer,
// hand it to the capture queue) at 512 and 4096 frames of stereo, beside a plain copy of the same frames
// into a pre-allocated slot and a lock-free push of it; with the allocations per cycle.
#include "AllocationCounter.hpp"
#include "Dictation/HALInputDictationEngine.hpp"
#include "MedianRatios.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"

#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace velnor;

constexpr std::uint32_t kChannels = 2;
// One iteration is a batch of 100 cycles, which spreads the cost of pausing the clock and
// switching the counter. Reported times are therefore per 100 cycles.
constexpr int kCyclesPerIteration = 100;
const AudioStreamDescription kClient = AudioStreamDescription::float32(48000, kChannels);

// The platform's render: the device's frames copied into the caller's buffers, as the unit does.
class CopyingUnits final : public AudioOutputUnits {
public:
    // Fills both channels once with a quiet sine. The vectors already have their full size here,
    // because members are initialised before the constructor body runs.
    CopyingUnits() {
        for (auto& channel : input)
            for (std::size_t i = 0; i < channel.size(); ++i)
                channel[i] = 0.3f * float(std::sin(0.05 * double(i)));
    }
    AudioComponent findNextComponent(AudioComponent, const AudioComponentDescription&) override {
        return nullptr;
    }
    // No unit can be created through this class. The benchmark builds a render context directly
    // and passes a null unit, which render ignores.
    OSStatus instanceNew(AudioComponent, AudioUnit& unit) override {
        unit = nullptr;
        return AudioStatus::paramError;
    }
    OSStatus instanceDispose(AudioUnit) override { return AudioStatus::noErr; }
    OSStatus setProperty(AudioUnit, std::uint32_t, AudioScope, std::uint32_t, const void*,
                         std::uint32_t) override {
        return AudioStatus::noErr;
    }
    OSStatus getProperty(AudioUnit, std::uint32_t, AudioScope, std::uint32_t, void*,
                         std::uint32_t&) override {
        return AudioStatus::noErr;
    }
    OSStatus initialize(AudioUnit) override { return AudioStatus::noErr; }
    OSStatus uninitialize(AudioUnit) override { return AudioStatus::noErr; }
    OSStatus start(AudioUnit) override { return AudioStatus::noErr; }
    OSStatus stop(AudioUnit) override { return AudioStatus::noErr; }
    OSStatus render(AudioUnit, AudioUnitRenderActionFlags*, const AudioTimeStamp*, std::uint32_t,
                    std::uint32_t frames, AudioBufferList& data) override {
        // Copies one channel per buffer without checking sizes. The list may hold at most
        // kChannels buffers, and frames may not exceed kMaxFrames, the length of each source
        // vector.
        for (std::uint32_t c = 0; c < data.count(); ++c)
            std::memcpy(data[c].data, input[c].data(), std::size_t(frames) * sizeof(float));
        return AudioStatus::noErr;
    }

    std::array<std::vector<float>, kChannels> input{std::vector<float>(HALInputDictationEngine::kMaxFrames),
                                                    std::vector<float>(HALInputDictationEngine::kMaxFrames)};
};

// Averages over single cycles: 3000 allocations in 10 iterations are 3000 / (10 * 100) = 3 per
// cycle. A build that does not count allocations shows -1, which cannot be mistaken for a real
// zero.
void noteAllocations(benchmark::State& state, long allocated) {
    state.counters["allocs_per_cycle"] =
        VELNOR_COUNTS_ALLOCATIONS ? double(allocated) / double(state.iterations() * kCyclesPerIteration) : -1;
}

// Calls the render callback directly, as the audio unit would for each I/O cycle, and lets the
// capture queue hand the buffers on. Buffers are drained between batches with the clock paused, so
// the wait for the queue is not timed.
void BM_HALCycle(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    CopyingUnits units;
    SerialQueue capture("com.velnor.dictation.hal.capture", Priority::userInitiated);
    // The scratch buffer is made for kMaxFrames, so both tested sizes fit without it growing.
    auto context = std::make_shared<HALInputDictationEngine::RenderContext>(
        units, nullptr, std::move(*PcmBuffer::make(kClient, HALInputDictationEngine::kMaxFrames)), capture,
        SystemClock::instance(), DictationInputKind::builtIn);
    // Atomic because the handler adds to it from the capture queue while this thread reads it at
    // the end.
    std::atomic<std::uint64_t> received{0};
    context->setHandler([&](const PcmBuffer& buffer) { received += buffer.frameLength(); });
    // The first buffer's record is written before the timed loop, to a writer that keeps nothing.
    ManualScheduler logQueue;
    VelLogWriter writer{VelLogWriter::Options{}, logQueue, logQueue.makeExecutor("vellog")};
    VelLog::ScopedWriter installed{writer};
    context->beginCapture();
    context->logFirstBufferOnce(0);
    AudioUnitRenderActionFlags flags = 0;
    const AudioTimeStamp time;
    long allocated = 0;
    for (auto _ : state) {
        // Counting is on for the 100 cycles alone, which keeps the pausing and waiting out of the
        // count. The exchange below takes the total and clears it, so the next batch starts from
        // zero.
        counting.store(true);
        for (int i = 0; i < kCyclesPerIteration; ++i)
            HALInputDictationEngine::RenderContext::renderCallback(context.get(), &flags, &time, 1, frames,
                                                                   nullptr);
        counting.store(false);
        allocated += allocations.exchange(0);
        state.PauseTiming();
        // Empties the queue before the next batch, so that a backlog does not build up from one
        // iteration to the next.
        capture.syncWait(std::chrono::seconds(10));
        state.ResumeTiming();
    }
    // The handler refers to a local counter, so the queue has to finish before this function
    // returns, and the total is meaningful only after that.
    capture.syncWait(std::chrono::seconds(10));
    // Compares frames, not buffers: 10 iterations at 512 frames must give 10 * 100 * 512 =
    // 512,000.
    if (received.load() != std::uint64_t(state.iterations()) * kCyclesPerIteration * frames)
        state.SkipWithError("the capture queue lost buffers");
    noteAllocations(state, allocated);
}

// Copies the same frames into pre-allocated slots and pushes each slot's index through a single-producer
// ring that a reader thread empties.
void BM_Reference_CopyAndLockFreePush(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    CopyingUnits units;
    constexpr std::size_t kSlots = 256;
    std::vector<std::vector<float>> slots(
        kSlots, std::vector<float>(std::size_t(HALInputDictationEngine::kMaxFrames) * kChannels));
    std::array<std::uint32_t, kSlots> ring{};
    // Both counters only grow, and the slot is the counter modulo 256. This thread writes head and
    // the reader writes tail, so head - tail is the number of filled slots: 0 is empty and 256 is
    // full.
    std::atomic<std::size_t> head{0};
    std::atomic<std::size_t> tail{0};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> received{0};
    std::thread reader([&] {
        // Stops once done is set and the ring is empty, so everything pushed is still taken out.
        // As done is stored after the last push, a reader that sees it also sees the final head.
        while (!done.load(std::memory_order_acquire) || tail.load() != head.load()) {
            const std::size_t t = tail.load(std::memory_order_relaxed);
            if (t == head.load(std::memory_order_acquire)) {
                std::this_thread::yield();
                continue;
            }
            // Looks at the index alone; the samples in the slot are not read back.
            benchmark::DoNotOptimize(ring[t % kSlots]);
            received += frames;
            // The release pairs with the producer's acquire of tail, so a slot is reused only
            // after the reader has finished with it.
            tail.store(t + 1, std::memory_order_release);
        }
    });
    long allocated = 0;
    for (auto _ : state) {
        counting.store(true);
        for (int i = 0; i < kCyclesPerIteration; ++i) {
            const std::size_t h = head.load(std::memory_order_relaxed);
            // Waits while the ring is full. With h = 256 and tail = 0 the difference is 256 and
            // the producer yields; once tail is 1 it goes on and reuses slot 0. Such waiting is
            // part of the measured time.
            while (h - tail.load(std::memory_order_acquire) >= kSlots)
                std::this_thread::yield();
            float* slot = slots[h % kSlots].data();
            // Channels lie one after the other in the slot: at 512 frames the second begins at
            // float 512.
            for (std::uint32_t c = 0; c < kChannels; ++c)
                std::memcpy(slot + std::size_t(c) * frames, units.input[c].data(),
                            std::size_t(frames) * sizeof(float));
            ring[h % kSlots] = static_cast<std::uint32_t>(h % kSlots);
            // Published last, with release order, so a reader that sees the new head also sees the
            // slot and index written before it.
            head.store(h + 1, std::memory_order_release);
        }
        counting.store(false);
        allocated += allocations.exchange(0);
    }
    // The flag lets the reader leave its loop, and the join must come before the slots and
    // counters it uses go out of scope.
    done.store(true, std::memory_order_release);
    reader.join();
    noteAllocations(state, allocated);
}

} // namespace

// Wall-clock time, so that a wait for another thread, such as for a full ring, counts on both
// sides.
BENCHMARK(BM_HALCycle)->Arg(512)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference_CopyAndLockFreePush)
    ->Arg(512)
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // The x100 in the labels is kCyclesPerIteration: both sides do 100 cycles per iteration, so
    // the ratio is also that of a single cycle.
    return velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"hal cycle, 512 frames x100", "BM_HALCycle/512", "BM_Reference_CopyAndLockFreePush/512", 0},
         {"hal cycle, 4096 frames x100", "BM_HALCycle/4096", "BM_Reference_CopyAndLockFreePush/4096", 0}});
}
