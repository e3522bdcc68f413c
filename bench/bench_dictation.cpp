// The dictation recorder's buffer path: what one tapped buffer costs the tap thread.
//   - During a clip: mix-down of a 48 kHz stereo buffer (512 and 4096 frames) and the write into the
//     float WAV clip, beside libsndfile writing the same mono frames directly.
//   - Idle between clips: the deep copy into the pre-roll and its trimming to half a second, beside
//     mixing into a preallocated ring of half a second.
#include "Dictation/DictationAudioEngine.hpp"
#include "Dictation/DictationObservation.hpp"
#include "Dictation/DictationRecorder.hpp"
#include "MedianRatios.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "ScratchFolder.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"

#include <climits>
#include <cmath>
#include <sndfile.h>

namespace velnor {
namespace {

constexpr double kRate = 48000;
// Both clip benchmarks start a new file after this much audio. Mono float at 48 kHz takes 192,000
// bytes a second, so a clip stays near 23 MB however many iterations run.
constexpr int kClipSeconds = 120;

// Refuses every level and drops whatever is written, so logging reaches no real system log.
class NullSink final : public LogSink {
public:
    void write(const LogEntry&) override {}
    bool accepts(LogLevel) const override { return false; }
};

bench::ScratchFolder& scratch() {
    static bench::ScratchFolder folder("dictation");
    return folder;
}

// One stereo microphone whose buffers the benchmark hands to the tap itself.
class BenchEngine final : public DictationAudioEngine {
public:
    bool isRunning() const override { return running; }
    DictationInputSnapshot probeInput() override { return {7, kRate, kRate, 2, DictationInputKind::builtIn}; }
    // Keeps the handler for the benchmark to call. The format returned matches what stereoBuffer
    // makes; the two must agree, since the buffers go straight to this handler.
    AudioStreamDescription installTap(BufferHandler handler) override {
        tap = std::move(handler);
        return AudioStreamDescription::float32(kRate, 2);
    }
    void removeTap() override { tap = nullptr; }
    void prepare() override {}
    // Sets the flag and nothing else: no thread or device produces audio, so buffers arrive only
    // through RecorderBench::deliver.
    void start() override { running = true; }
    void stop() override { running = false; }
    std::unique_ptr<DictationObservation> observeConfigurationChange(std::function<void()>) override {
        return std::make_unique<DictationObservation>([] {});
    }
    std::map<std::string, std::string> selectionNote() const override { return {}; }

    bool running = false;
    BufferHandler tap;
};

class BenchAudio final : public DictationAudioSystem {
public:
    std::unique_ptr<DictationAudioEngine> makeEngine() override {
        // The caller owns the engine, and a plain pointer is kept so the benchmark can reach its
        // tap. A further call points it at the newer engine. The pointer is good only while the
        // owner keeps that engine.
        auto made = std::make_unique<BenchEngine>();
        engine = made.get();
        return made;
    }
    bool hasInputDevice() override { return true; }
    bool microphoneBlocked() override { return false; }
    std::unique_ptr<DictationObservation> observeDefaultInputChange(std::function<void()>) override {
        return nullptr;
    }
    std::unique_ptr<DictationObservation> observeWake(std::function<void()>) override { return nullptr; }
    BenchEngine* engine = nullptr;
};

// Sine on the left and cosine on the right, so the channels differ and the mix-down has real sums
// to form.
PcmBuffer stereoBuffer(std::uint32_t frames) {
    auto buffer = *PcmBuffer::make(AudioStreamDescription::float32(kRate, 2), frames);
    // The frame length is set before the samples are filled in, so the buffer counts as full when
    // it is delivered.
    buffer.setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        buffer.floatChannel(0)[i] = float(std::sin(double(i) * 0.05));
        buffer.floatChannel(1)[i] = float(std::cos(double(i) * 0.05));
    }
    return buffer;
}

// A recorder armed on mock time, its log going nowhere.
struct RecorderBench {
    // The writer is installed before the recorder is created, so that records from its creation
    // and arming already go to the null sink. The rate limit is raised to INT_MAX so that it does
    // not come into play in a long run.
    RecorderBench() {
        VelLogWriter::Options options;
        options.systemLogSink = &sink;
        options.limits.perWindow = INT_MAX;
        writer.emplace(std::move(options), SystemClock::instance(), "com.velnor.bench.dictation.vellog");
        installedWriter.emplace(*writer);
        // One manual scheduler fills all three executor slots. Nothing in the benchmarks advances
        // it, so no time passes on it while buffers are delivered.
        recorder = DictationRecorder::create(audio, files, {scratch().path() / "clips"},
                                             {scheduler, scheduler, scheduler}, {});
        recorder->arm();
    }
    // The recorder goes first, while the writer is still installed, so anything it logs on the way
    // out still has a place to go.
    ~RecorderBench() {
        recorder.reset();
        installedWriter.reset();
    }
    // Calls the tap handler on the benchmark's own thread, as a synchronous call, so its full cost
    // falls inside the loop. The recorder must have made an engine and installed a tap by then;
    // the benchmarks call start first.
    void deliver(const PcmBuffer& buffer) { audio.engine->tap(buffer); }

    // Declared first because the log installation below and the writer's options both point at it,
    // so it has to outlive them.
    NullSink sink;
    ScopedDefaultLogSink installedLog{sink};
    // Optional because the options must be filled in by the constructor body before the writer can
    // be made.
    std::optional<VelLogWriter> writer;
    std::optional<VelLog::ScopedWriter> installedWriter;
    ManualScheduler scheduler;
    BenchAudio audio;
    SndfileExtAudioFileService files;
    std::shared_ptr<DictationRecorder> recorder;
};

// Times one delivered buffer while a clip is being recorded. Finishing a clip, deleting it and
// starting the next happen with the clock paused.
void BM_Clip_Consume(benchmark::State& state) {
    const auto frames = std::uint32_t(state.range(0));
    const PcmBuffer buffer = stereoBuffer(frames);
    RecorderBench bench;
    // Whole buffers per clip: 120 * 48000 / 512 = 11,250, while 4096 frames give 1406.25, cut to
    // 1406, just under 120 seconds.
    const auto perClip = std::int64_t(kClipSeconds * kRate / frames);
    std::int64_t inClip = 0;
    auto clip = bench.recorder->start(false);
    for (auto _ : state) {
        bench.deliver(buffer);
        if (++inClip == perClip) {
            state.PauseTiming();
            bench.recorder->stop();
            std::filesystem::remove(clip);
            clip = bench.recorder->start(false);
            inClip = 0;
            state.ResumeTiming();
        }
    }
    // A clip is open here even when the last iteration has just rolled over, since the rollover
    // starts a new one. It is stopped and deleted outside the timing.
    bench.recorder->stop();
    std::filesystem::remove(clip);
    // Counts frames, so the two buffer sizes can be compared as frames per second.
    state.SetItemsProcessed(state.iterations() * frames);
}

void BM_Clip_SndfileDirect(benchmark::State& state) {
    const auto frames = std::uint32_t(state.range(0));
    std::vector<float> mono(frames);
    const PcmBuffer buffer = stereoBuffer(frames);
    // Mixed down once before the loop, so the reference pays for the file write alone while the
    // recorder pays for mixing as well.
    for (std::uint32_t i = 0; i < frames; ++i)
        mono[i] = (buffer.floatChannel(0)[i] + buffer.floatChannel(1)[i]) * 0.5f;
    const auto perClip = std::int64_t(kClipSeconds * kRate / frames);
    const auto path = scratch().path() / "direct.wav";
    // Opening for write truncates the file, so reusing the one path keeps a single clip on disk.
    // SF_INFO is filled afresh for each open.
    auto open = [&] {
        SF_INFO info{};
        info.samplerate = int(kRate);
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        return sf_open(path.c_str(), SFM_WRITE, &info);
    };
    SNDFILE* file = open();
    std::int64_t inClip = 0;
    for (auto _ : state) {
        // The call returns the number of frames written, so a short write, for instance on a full
        // disk, ends the run with an error.
        if (sf_writef_float(file, mono.data(), frames) != frames)
            state.SkipWithError("write failed");
        if (++inClip == perClip) {
            state.PauseTiming();
            sf_close(file);
            file = open();
            inClip = 0;
            state.ResumeTiming();
        }
    }
    sf_close(file);
    std::filesystem::remove(path);
    state.SetItemsProcessed(state.iterations() * frames);
}

// Times a buffer delivered between clips. Half a second is 24,000 frames, about 47 buffers of 512
// or 6 of 4096, so after those first few the loop measures a pre-roll that is already full.
void BM_PreRoll_Consume(benchmark::State& state) {
    const auto frames = std::uint32_t(state.range(0));
    const PcmBuffer buffer = stereoBuffer(frames);
    RecorderBench bench;
    // A clip and its stop leave the engine running, idle: buffers go to the pre-roll.
    bench.recorder->start(false);
    bench.recorder->stop();
    for (auto _ : state)
        bench.deliver(buffer);
    state.SetItemsProcessed(state.iterations() * frames);
}

void BM_PreRoll_PlainRing(benchmark::State& state) {
    const auto frames = std::uint32_t(state.range(0));
    const PcmBuffer buffer = stereoBuffer(frames);
    // Half a second of mono, allocated once, so the loop itself allocates nothing.
    std::vector<float> ring(std::size_t(kRate / 2));
    std::size_t head = 0;
    for (auto _ : state) {
        const float* left = buffer.floatChannel(0);
        const float* right = buffer.floatChannel(1);
        for (std::uint32_t i = 0; i < frames; ++i) {
            ring[head] = (left[i] + right[i]) * 0.5f;
            // Wraps by comparison, so a buffer may straddle the end. After 46 buffers of 512 the
            // head is at 23,552; the next one fills the last 448 places, then the first 64, and
            // leaves the head at 64.
            head = head + 1 == ring.size() ? 0 : head + 1;
        }
        benchmark::DoNotOptimize(ring.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

} // namespace

// The argument is the frame count read through state.range(0), and it becomes part of the
// benchmark's name, as in the "/512" used in main.
BENCHMARK(BM_Clip_Consume)->Arg(512)->Arg(4096);
BENCHMARK(BM_Clip_SndfileDirect)->Arg(512)->Arg(4096);
BENCHMARK(BM_PreRoll_Consume)->Arg(512)->Arg(4096);
BENCHMARK(BM_PreRoll_PlainRing)->Arg(512)->Arg(4096);

} // namespace velnor

int main(int argc, char** argv) {
    return velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"clip consume, 512 frames", "BM_Clip_Consume/512", "BM_Clip_SndfileDirect/512", 0},
         {"clip consume, 4096 frames", "BM_Clip_Consume/4096", "BM_Clip_SndfileDirect/4096", 0},
         {"pre-roll consume, 512 frames", "BM_PreRoll_Consume/512", "BM_PreRoll_PlainRing/512", 0},
         {"pre-roll consume, 4096 frames", "BM_PreRoll_Consume/4096", "BM_PreRoll_PlainRing/4096", 0}});
}
