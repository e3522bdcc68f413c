// Mixing a recording's two tracks into the stereo .m4a, beside the ffmpeg command line doing the same
// mix and encode from the same files in the same run:
//   - an hour of 48 kHz microphone and an hour of 44.1 kHz system audio (mono 16-bit CAF tracks), the
//     system track resampled to 48 kHz, microphone left, system right, AAC 64 kbit/s;
//   - the peak resident memory of one merge of one hour and of four hours, each in a fresh process,
//     beside the same for the ffmpeg command line.
#include "Platform/Audio/AudioFileOutput.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "ScratchFolder.hpp"
#include "Services/Processing/AudioMerger.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace velnor;
namespace fs = std::filesystem;

namespace {

constexpr double kHourSeconds = 3600;

const fs::path& scratchFolder() {
    static const velnor::bench::ScratchFolder folder("mixer");
    return folder.path();
}

// A mono 16-bit CAF track of `hours` at `rate`: two tones and a little noise, so the encoder has
// something to do throughout.
void writeTrack(const fs::path& file, double rate, double hours, double hz) {
    auto output = createAudioFile(file, AudioFileSettings::pcm16(rate, 1));
    constexpr std::uint32_t piece = 16384;
    auto buffer = PcmBuffer::make(AudioStreamDescription::float32(rate, 1), piece);
    const auto frames = static_cast<std::int64_t>(rate * kHourSeconds * hours);
    std::uint32_t noise = 12345;
    for (std::int64_t start = 0; start < frames; start += piece) {
        const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(piece, frames - start));
        float* samples = buffer->floatChannel(0);
        for (std::uint32_t i = 0; i < count; ++i) {
            const double t = double(start + i) / rate;
            noise = noise * 1664525u + 1013904223u;
            samples[i] = float(0.3 * std::sin(2 * std::numbers::pi * hz * t) +
                               0.1 * std::sin(2 * std::numbers::pi * hz * 2.7 * t) +
                               0.02 * (double(noise >> 8) / double(1u << 24) - 0.5));
        }
        buffer->setFrameLength(count);
        output->write(*buffer);
    }
    output->close();
}

struct TrackPair {
    fs::path mic;
    fs::path system;
};

// The tracks of `hours`, written once per program run.
const TrackPair& tracks(int hours) {
    static std::map<int, TrackPair> made;
    auto found = made.find(hours);
    if (found != made.end())
        return found->second;
    const std::string base = std::to_string(hours) + "h";
    TrackPair pair{scratchFolder() / (base + "_mic.caf"), scratchFolder() / (base + "_system.caf")};
    writeTrack(pair.mic, 48000, hours, 440);
    writeTrack(pair.system, 44100, hours, 1000);
    return made.emplace(hours, pair).first->second;
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One thread, as the merger uses; the system track resampled to the microphone's rate, the two mono
// tracks joined left and right, the same encoder settings.
std::string ffmpegCommand(const TrackPair& pair, const fs::path& output) {
    return "ffmpeg -nostdin -v error -y -threads 1 -filter_complex_threads 1 -i '" + pair.mic.string() +
           "' -i '" + pair.system.string() +
           "' -filter_complex '[0:a]aformat=sample_fmts=fltp:channel_layouts=mono[m];"
           "[1:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=mono[s];"
           "[m][s]amerge=inputs=2[a]' -map '[a]' -c:a aac -b:a 64k '" +
           output.string() + "'";
}

void BM_Mix_AudioMerger(benchmark::State& state) {
    const TrackPair& pair = tracks(1);
    const fs::path output = scratchFolder() / "merged.m4a";
    const AudioMerger merger(SystemLog("com.velnor.app", "AudioMerger"));
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    for (auto _ : state) {
        merger.merge(pair.mic, pair.system, output);
        state.PauseTiming();
        fs::remove(output);
        state.ResumeTiming();
    }
    state.counters["cpu_s"] = (cpuSeconds(RUSAGE_SELF) - cpuBefore) / double(state.iterations());
}

void BM_Mix_FfmpegCommandLine(benchmark::State& state) {
    const TrackPair& pair = tracks(1);
    const fs::path output = scratchFolder() / "cli.m4a";
    const std::string command = ffmpegCommand(pair, output);
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("ffmpeg failed");
        state.PauseTiming();
        fs::remove(output);
        state.ResumeTiming();
    }
    state.counters["cpu_s"] = (cpuSeconds(RUSAGE_CHILDREN) - cpuBefore) / double(state.iterations());
}

// Runs `argv` in a fresh process and returns its peak resident memory in MiB (with what it waited
// for, as the kernel reports a child's).
double peakResidentMiB(std::vector<std::string> argv) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the child failed: " + argv[0]);
    return double(usage.ru_maxrss) / 1024; // kilobytes on Linux
}

// One merge of `hours` in a process of its own (this program with --merge), and the ffmpeg command line
// doing the same; their peak resident memory in MiB. The MP4 container keeps an index entry per AAC
// packet until the file is closed, so both grow a little with the length; the samples do not.
void BM_Mix_PeakResidentMemory(benchmark::State& state) {
    const int hours = int(state.range(0));
    const TrackPair& pair = tracks(hours);
    const fs::path output = scratchFolder() / ("rss" + std::to_string(hours) + ".m4a");
    double mergerMiB = 0;
    double ffmpegMiB = 0;
    for (auto _ : state) {
        mergerMiB = peakResidentMiB(
            {"/proc/self/exe", "--merge", pair.mic.string(), pair.system.string(), output.string()});
        ffmpegMiB = peakResidentMiB({"/bin/sh", "-c", ffmpegCommand(pair, output)});
        state.PauseTiming();
        fs::remove(output);
        state.ResumeTiming();
    }
    state.counters["merger_peak_rss_MiB"] = mergerMiB;
    state.counters["ffmpeg_peak_rss_MiB"] = ffmpegMiB;
    state.counters["hours"] = hours;
}

} // namespace

// An hour's merge takes about a minute; three repetitions each give a median without taking all day.
BENCHMARK(BM_Mix_AudioMerger)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Mix_FfmpegCommandLine)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_Mix_PeakResidentMemory)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// `bench_mixer --merge MIC SYSTEM OUTPUT` does one merge and nothing else (the memory benchmark's child).
int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--merge") {
        try {
            AudioMerger(SystemLog("com.velnor.app", "AudioMerger"))
                .merge(argv[2], fs::path(argv[3]), argv[4]);
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
