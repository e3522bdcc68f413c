// The audio floor beside the libraries and tool it stands on, on the same data in one run:
//   - an hour of 4096-frame float32 planar stereo 48 kHz buffers written as a 16-bit CAF track, against
//     libsndfile's sf_writef_float with clipping on (interleaving as any caller of it must), with the
//     allocations per buffer after the first;
//   - an hour of stereo 48 kHz encoded to AAC 64 kbit/s in an .m4a, against the ffmpeg command line
//     doing the same encode from the same samples;
//   - an hour of 44.1 kHz stereo converted to 48 kHz through the pull converter, against calling
//     libswresample directly with the same settings.
#include "AllocationCounter.hpp"
#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFileOutput.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "ScratchFolder.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sndfile.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

using namespace velnor;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kBufferFrames = 4096;
constexpr double kHourSeconds = 3600;

// Ten seconds of a speech-like signal (pink-ish noise under two drifting tones, with rare overs),
// planar, cut into 4096-frame buffers that the benchmarks cycle through.
std::vector<PcmBuffer> makeBuffers(double rate, std::uint32_t channels) {
    std::mt19937 engine(14);
    std::normal_distribution<float> noise(0.0f, 0.15f);
    const auto total = std::uint32_t(rate * 10);
    std::vector<PcmBuffer> buffers;
    float low[8] = {};
    for (std::uint32_t start = 0; start < total; start += kBufferFrames) {
        auto buffer = PcmBuffer::make(AudioStreamDescription::float32(rate, channels), kBufferFrames);
        for (std::uint32_t i = 0; i < kBufferFrames; ++i) {
            const double t = double(start + i) / rate;
            for (std::uint32_t c = 0; c < channels; ++c) {
                low[c] = 0.9f * low[c] + 0.1f * noise(engine);
                float s = low[c] + float(0.3 * std::sin(2 * M_PI * (220 + 30 * std::sin(t)) * t * (c + 1)));
                if ((start + i) % 48013 == 0)
                    s = 1.3f; // an over now and then, so the clipping path runs
                buffer->floatChannel(c)[i] = s;
            }
        }
        buffer->setFrameLength(kBufferFrames);
        buffers.push_back(std::move(*buffer));
    }
    return buffers;
}

const std::vector<PcmBuffer>& buffers48k() {
    static const auto buffers = makeBuffers(48000, 2);
    return buffers;
}

const std::vector<PcmBuffer>& buffers44k() {
    static const auto buffers = makeBuffers(44100, 2);
    return buffers;
}

// Seconds of audio handled per second of wall time.
void countAudioHours(benchmark::State& state) {
    state.counters["audio_x_realtime"] =
        benchmark::Counter(double(state.iterations()) * kHourSeconds, benchmark::Counter::kIsRate);
}

std::int64_t hourOfBuffers(double rate) {
    return std::int64_t(rate * kHourSeconds) / kBufferFrames;
}

const fs::path& scratchFolder() {
    static const velnor::bench::ScratchFolder folder("audio");
    return folder.path();
}

// ---- 1. CAF track writing -------------------------------------------------------------------------

void BM_CafTrack_ExtAudioFile(benchmark::State& state) {
    const auto& buffers = buffers48k();
    const std::int64_t count = hourOfBuffers(48000);
    const fs::path path = scratchFolder() / "track.caf";
    SndfileExtAudioFileService service;
    long allocated = 0;
    for (auto _ : state) {
        auto [status, file] =
            service.create(path, AudioFileType::caf, AudioStreamDescription::int16(48000, 2));
        if (!file || file->setClientFormat(buffers[0].format()) != AudioStatus::noErr)
            throw std::runtime_error("cannot create the track");
        for (std::int64_t i = 0; i < count; ++i) {
            const PcmBuffer& buffer = buffers[std::size_t(i) % buffers.size()];
            counting.store(i > 0, std::memory_order_relaxed);
            const AudioBufferList list = buffer.bufferList();
            if (file->write(kBufferFrames, list) != AudioStatus::noErr)
                throw std::runtime_error("write failed");
        }
        counting.store(false);
        allocated += allocations.exchange(0);
        file->dispose();
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.counters["allocs_per_buffer"] =
        VELNOR_COUNTS_ALLOCATIONS ? double(allocated) / double(state.iterations() * (count - 1)) : -1;
    countAudioHours(state);
}

void BM_CafTrack_SndfileDirect(benchmark::State& state) {
    const auto& buffers = buffers48k();
    const std::int64_t count = hourOfBuffers(48000);
    const fs::path path = scratchFolder() / "direct.caf";
    std::vector<float> interleaved(kBufferFrames * 2);
    for (auto _ : state) {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!file)
            throw std::runtime_error("cannot create the track");
        sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        for (std::int64_t i = 0; i < count; ++i) {
            const PcmBuffer& buffer = buffers[std::size_t(i) % buffers.size()];
            const float* left = buffer.floatChannel(0);
            const float* right = buffer.floatChannel(1);
            for (std::uint32_t f = 0; f < kBufferFrames; ++f) {
                interleaved[2 * f] = left[f];
                interleaved[2 * f + 1] = right[f];
            }
            if (sf_writef_float(file, interleaved.data(), kBufferFrames) != kBufferFrames)
                throw std::runtime_error("write failed");
        }
        sf_close(file);
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    countAudioHours(state);
}

// ---- 2. AAC encoding --------------------------------------------------------------------------------

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double childCpuSeconds() {
    return cpuSeconds(RUSAGE_CHILDREN);
}

void BM_AacM4a_AudioFileOutput(benchmark::State& state) {
    const auto& buffers = buffers48k();
    const std::int64_t count = hourOfBuffers(48000);
    const fs::path path = scratchFolder() / "merged.m4a";
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    for (auto _ : state) {
        auto file = createAudioFile(path, AudioFileSettings::aacAudio(48000, 2, 64000));
        for (std::int64_t i = 0; i < count; ++i)
            file->write(buffers[std::size_t(i) % buffers.size()]);
        file->close();
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.counters["cpu_s"] = (cpuSeconds(RUSAGE_SELF) - cpuBefore) / double(state.iterations());
    countAudioHours(state);
}

void BM_AacM4a_FfmpegCommandLine(benchmark::State& state) {
    // The same ten seconds, interleaved, looped by ffmpeg itself for the same number of frames.
    const auto& buffers = buffers48k();
    const fs::path raw = scratchFolder() / "ten-seconds.f32";
    {
        std::ofstream out(raw, std::ios::binary);
        for (const PcmBuffer& buffer : buffers)
            for (std::uint32_t f = 0; f < kBufferFrames; ++f) {
                const float frame[2] = {buffer.floatChannel(0)[f], buffer.floatChannel(1)[f]};
                out.write(reinterpret_cast<const char*>(frame), sizeof frame);
            }
    }
    const std::int64_t frames = hourOfBuffers(48000) * kBufferFrames;
    const fs::path path = scratchFolder() / "cli.m4a";
    const std::string command =
        "ffmpeg -nostdin -v error -y -threads 1 -f f32le -ar 48000 -ac 2 -stream_loop -1 -i '" +
        raw.string() + "' -af atrim=end_sample=" + std::to_string(frames) + " -c:a aac -b:a 64k '" +
        path.string() + "'";
    const double childCpuBefore = childCpuSeconds();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("ffmpeg failed");
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    fs::remove(raw);
    // The encode runs in the child, so its processor time is the children's.
    state.counters["cpu_s"] = (childCpuSeconds() - childCpuBefore) / double(state.iterations());
    countAudioHours(state);
}

// ---- 3. Sample-rate conversion ----------------------------------------------------------------------

constexpr std::uint32_t kOutFrames = kBufferFrames * 48000 / 44100 + 1024;

void BM_Resample44To48_AudioConverter(benchmark::State& state) {
    const auto& buffers = buffers44k();
    const std::int64_t count = hourOfBuffers(44100);
    const AudioStreamDescription out = AudioStreamDescription::float32(48000, 2);
    auto output = PcmBuffer::make(out, kOutFrames);
    std::int64_t produced = 0;
    for (auto _ : state) {
        auto converter = AudioConverter::make(buffers[0].format(), out);
        std::int64_t next = 0;
        auto input = [&](std::uint32_t) {
            if (next >= count)
                return ConverterInput::endOfStream();
            return ConverterInput::haveData(buffers[std::size_t(next++) % buffers.size()]);
        };
        for (;;) {
            const auto result = converter->convert(*output, input);
            produced += output->frameLength();
            benchmark::DoNotOptimize(output->floatChannel(1)[0]);
            if (result.status == AudioConverter::Status::endOfStream)
                break;
            if (result.status == AudioConverter::Status::error)
                throw std::runtime_error("conversion failed");
        }
    }
    state.counters["frames_out"] = double(produced) / double(state.iterations());
    countAudioHours(state);
}

void BM_Resample44To48_SwresampleDirect(benchmark::State& state) {
    const auto& buffers = buffers44k();
    const std::int64_t count = hourOfBuffers(44100);
    auto output = PcmBuffer::make(AudioStreamDescription::float32(48000, 2), kOutFrames);
    std::int64_t produced = 0;
    for (auto _ : state) {
        AVChannelLayout stereo{};
        av_channel_layout_default(&stereo, 2);
        SwrContext* swr = nullptr;
        if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, 48000, &stereo, AV_SAMPLE_FMT_FLTP, 44100,
                                0, nullptr) < 0 ||
            swr_init(swr) < 0)
            throw std::runtime_error("cannot make the resampler");
        std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(output->floatChannel(0)),
                                reinterpret_cast<std::uint8_t*>(output->floatChannel(1))};
        for (std::int64_t i = 0; i < count; ++i) {
            const PcmBuffer& buffer = buffers[std::size_t(i) % buffers.size()];
            const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(buffer.floatChannel(0)),
                                         reinterpret_cast<const std::uint8_t*>(buffer.floatChannel(1))};
            produced += swr_convert(swr, out, int(kOutFrames), in, int(kBufferFrames));
            benchmark::DoNotOptimize(output->floatChannel(1)[0]);
        }
        for (int n; (n = swr_convert(swr, out, int(kOutFrames), nullptr, 0)) > 0;)
            produced += n;
        swr_free(&swr);
    }
    state.counters["frames_out"] = double(produced) / double(state.iterations());
    countAudioHours(state);
}

} // namespace

BENCHMARK(BM_CafTrack_ExtAudioFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CafTrack_SndfileDirect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// An hour of AAC takes about a minute per encode; two repetitions keep the pair to a few minutes.
BENCHMARK(BM_AacM4a_AudioFileOutput)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseRealTime();
BENCHMARK(BM_AacM4a_FfmpegCommandLine)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseRealTime();
BENCHMARK(BM_Resample44To48_AudioConverter)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Resample44To48_SwresampleDirect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
