// Mixing a recording's two tracks into the stereo .m4a, beside the ffmpeg command line doing the same
// mix and encode from the same files in the same run, interleaved, with the ratio of their medians:
//   - five minutes of 48 kHz microphone and of 44.1 kHz system audio (mono 16-bit CAF tracks), the
//     system track resampled to 48 kHz, microphone left, system right, AAC 64 kbit/s;
//   - then, once, the peak resident memory of one merge of five minutes and of half an hour, each in a fresh
//     process, beside the same for the ffmpeg command line.
// One difference remains, and the output says so: ffmpeg resamples with libswresample's windowed-sinc
// filter, while the merger interpolates linearly between neighbouring samples (what the recording's
// resampling rule asks), which is less work per sample. FFmpeg has no linear resampler to ask for.
#include "MedianRatios.hpp"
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
// What the timed merges mix, in hours.
constexpr double kTimedHours = 5.0 / 60;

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
const TrackPair& tracks(double hours) {
    static std::map<double, TrackPair> made;
    auto found = made.find(hours);
    if (found != made.end())
        return found->second;
    const std::string base = std::to_string(int(std::lround(hours * 60))) + "min";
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
    const TrackPair& pair = tracks(kTimedHours);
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
    const TrackPair& pair = tracks(kTimedHours);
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
// doing the same; their peak resident memory. The MP4 container keeps an index entry per AAC packet
// until the file is closed, so both grow a little with the length; the samples do not.
void printPeakResidentMemory() {
    std::printf("\npeak resident memory of one merge in a process of its own\n");
    for (const double hours : {kTimedHours, 0.5}) {
        const TrackPair& pair = tracks(hours);
        const fs::path output = scratchFolder() / "rss.m4a";
        const double merger = peakResidentMiB(
            {"/proc/self/exe", "--merge", pair.mic.string(), pair.system.string(), output.string()});
        fs::remove(output);
        const double ffmpeg = peakResidentMiB({"/bin/sh", "-c", ffmpegCommand(pair, output)});
        fs::remove(output);
        std::printf("  %4.0f min: merger %7.1f MiB, ffmpeg command line %7.1f MiB\n", hours * 60, merger,
                    ffmpeg);
        std::fflush(stdout);
    }
}

} // namespace

BENCHMARK(BM_Mix_AudioMerger)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Mix_FfmpegCommandLine)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// `bench_mixer --merge MIC SYSTEM OUTPUT` does one merge and nothing else (the memory figure's child).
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
    const int status =
        velnor::bench::runWithMedianRatios(argc, argv,
                                           {{"mix 5 min (ref. sinc resampler, ours linear)",
                                             "BM_Mix_AudioMerger", "BM_Mix_FfmpegCommandLine", 0}});
    if (status == 0)
        printPeakResidentMemory();
    return status;
}
