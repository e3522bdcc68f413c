// Local recognition, end to end, against a plain program making the same speech-library calls on the
// same samples; peak memory for a 10-minute and a 3-hour file (recognition streams, so both should need
// the same); SHA-256 of a 300 MB model file against sha256sum. The model is the synthetic transducer
// built with the tests (the real one is not available here), so the figures measure our code and the
// voice-activity model, not a real encoder. Recognition also reports the whole process's CPU time, which
// a busy machine disturbs less than the wall clock.

#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/SerialQueue.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Transcription/GigaAMTranscriber.hpp"
#include "Transcription/MonoResampler.hpp"
#include "Transcription/SherpaOnnxApi.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace velnor;

namespace {

const fs::path modelDir = VELNOR_SYNTHETIC_MODEL_DIR;
const fs::path phraseFile = fs::path(VELNOR_TEST_AUDIO_DIR) / "speech-ru.wav";
constexpr int rate = 16000;

fs::path workFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "velnor-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

// All of a file's samples at 16 kHz mono, as the recogniser reads them.
std::vector<float> samplesOf(const fs::path& file) {
    auto source = MonoResampler::open(file, GigaAMTranscriber::blockFrames);
    std::vector<float> samples;
    while (auto block = source->nextBlock())
        samples.insert(samples.end(), block->begin(), block->end());
    return samples;
}

// The phrase and a second of silence, again and again, for `seconds`.
std::vector<float> speech(double seconds) {
    static const std::vector<float> once = samplesOf(phraseFile);
    const auto total = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out;
    out.reserve(total);
    while (out.size() < total) {
        out.insert(out.end(), once.begin(), once.end());
        out.insert(out.end(), rate, 0.0f);
    }
    out.resize(total);
    return out;
}

// 16-bit mono WAV of the looped phrase, written in pieces so even 3 hours never sit in memory whole.
fs::path speechFile(double seconds) {
    const fs::path file = workFolder() / ("speech-" + std::to_string(static_cast<int>(seconds)) + "s.wav");
    if (fs::exists(file))
        return file;
    const std::vector<float> tenMinutes = speech(600);
    const auto total = static_cast<std::uint64_t>(seconds * rate);
    FILE* out = std::fopen(file.c_str(), "wb");
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, out); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, out); };
    std::fwrite("RIFF", 1, 4, out);
    u32(static_cast<std::uint32_t>(36 + total * 2));
    std::fwrite("WAVEfmt ", 1, 8, out);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, out);
    u32(static_cast<std::uint32_t>(total * 2));
    std::vector<std::int16_t> chunk;
    for (std::uint64_t written = 0; written < total;) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(tenMinutes.size(), total - written));
        chunk.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            chunk[i] = static_cast<std::int16_t>(tenMinutes[i] * 32767.0f);
        std::fwrite(chunk.data(), 2, count, out);
        written += count;
    }
    std::fclose(out);
    return file;
}

GigaAMTranscriber::Options options() {
    GigaAMTranscriber::Options options;
    options.modelDirectoryProvider = [] { return std::optional<fs::path>(modelDir); };
    options.numThreads = 1;
    options.engine = std::make_shared<SherpaOnnxEngine>();
    return options;
}

std::size_t transcribeFile(GigaAMTranscriber& transcriber, const fs::path& file) {
    return syncWait(transcriber.transcribe(file, "ru"), std::chrono::hours(1)).size();
}

void BM_RecogniseTenMinutes_Ours(benchmark::State& state) {
    const fs::path file = speechFile(600);
    ConcurrentQueue queue(std::string(GigaAMTranscriber::queueLabel), Priority::userInitiated);
    GigaAMTranscriber transcriber(options(), queue, SystemClock::instance());
    transcriber.loadModel();
    std::size_t segments = 0;
    for (auto _ : state)
        segments = transcribeFile(transcriber, file);
    state.counters["segments"] = static_cast<double>(segments);
}

// The same library calls, straight from a loop over samples already in memory.
void BM_RecogniseTenMinutes_PlainLibraryCalls(benchmark::State& state) {
    const std::vector<float> samples = samplesOf(speechFile(600));
    const std::string encoder = (modelDir / "encoder.int8.onnx").string(),
                      decoder = (modelDir / "decoder.onnx").string(),
                      joiner = (modelDir / "joiner.onnx").string(),
                      tokens = (modelDir / "tokens.txt").string(),
                      vadModel = (modelDir / "silero_vad.onnx").string();
    SherpaOnnxOfflineRecognizerConfig config{};
    config.feat_config = {rate, 64};
    config.model_config.transducer = {encoder.c_str(), decoder.c_str(), joiner.c_str()};
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = 1;
    config.model_config.provider = "cpu";
    config.model_config.model_type = "nemo_transducer";
    config.decoding_method = "greedy_search";
    config.max_active_paths = 4;
    const SherpaOnnxOfflineRecognizer* recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
    SherpaOnnxVadModelConfig vadConfig{};
    vadConfig.silero_vad = {vadModel.c_str(), 0.5f, 0.1f, 0.25f, 512, 20.0f};
    vadConfig.sample_rate = rate;
    vadConfig.num_threads = 1;
    vadConfig.provider = "cpu";
    std::size_t segments = 0;
    for (auto _ : state) {
        segments = 0;
        const SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&vadConfig, 60);
        auto drain = [&] {
            while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
                const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(vad);
                const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
                SherpaOnnxAcceptWaveformOffline(stream, rate, segment->samples, segment->n);
                SherpaOnnxDecodeOfflineStream(recognizer, stream);
                const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
                segments += std::strlen(result->text) > 0;
                SherpaOnnxDestroyOfflineRecognizerResult(result);
                SherpaOnnxDestroyOfflineStream(stream);
                SherpaOnnxDestroySpeechSegment(segment);
                SherpaOnnxVoiceActivityDetectorPop(vad);
            }
        };
        std::size_t offset = 0;
        for (; offset + 512 <= samples.size(); offset += 512) {
            SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, samples.data() + offset, 512);
            if ((offset / 512 + 1) % (GigaAMTranscriber::blockFrames / 512) == 0)
                drain();
        }
        std::vector<float> last(samples.begin() + static_cast<std::ptrdiff_t>(offset), samples.end());
        if (!last.empty()) {
            last.resize(512, 0.0f);
            SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, last.data(), 512);
        }
        SherpaOnnxVoiceActivityDetectorFlush(vad);
        drain();
        SherpaOnnxDestroyVoiceActivityDetector(vad);
    }
    SherpaOnnxDestroyOfflineRecognizer(recognizer);
    state.counters["segments"] = static_cast<double>(segments);
}

// Runs this program again to recognise one file and report its own peak resident memory, so that the
// figure is not the benchmark process's.
double peakResidentMegabytes(const fs::path& file) {
    const fs::path output = workFolder() / "rss.txt";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string argument = "--velnor-peak-rss=" + file.string();
    std::string target = output.string();
    char* argv[] = {self.data(), argument.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::stod(readFile(output));
}

// The peak of this process's own memory (VmHWM). Not getrusage: its maximum carries over the spawning
// parent's resident size through exec.
double peakResidentMegabytesOfSelf() {
    const std::string status = readFile("/proc/self/status");
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1.0 : std::stod(status.substr(at + 6)) / 1024.0;
}

int peakRssChild(const fs::path& file, const fs::path& output) {
    ConcurrentQueue queue(std::string(GigaAMTranscriber::queueLabel), Priority::userInitiated);
    GigaAMTranscriber transcriber(options(), queue, SystemClock::instance());
    transcribeFile(transcriber, file);
    atomicReplace(output, std::to_string(peakResidentMegabytesOfSelf()), 0600);
    return 0;
}

void BM_PeakMemory(benchmark::State& state) {
    const fs::path file = speechFile(static_cast<double>(state.range(0)));
    double megabytes = 0;
    for (auto _ : state)
        megabytes = peakResidentMegabytes(file);
    state.counters["peak_rss_MB"] = megabytes;
    state.counters["audio_min"] = static_cast<double>(state.range(0)) / 60.0;
}

fs::path largeFile() {
    const fs::path file = workFolder() / "model-300MB.onnx";
    if (!fs::exists(file)) {
        std::string chunk(1 << 20, '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 131 % 251);
        FILE* out = std::fopen(file.c_str(), "wb");
        for (int i = 0; i < 300; ++i)
            std::fwrite(chunk.data(), 1, chunk.size(), out);
        std::fclose(out);
    }
    return file;
}

void BM_Sha256_300MB_Ours(benchmark::State& state) {
    const fs::path file = largeFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(GigaAMModel::sha256Hex(file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 300 * (1 << 20));
}

void BM_Sha256_300MB_Sha256sum(benchmark::State& state) {
    const fs::path file = largeFile();
    std::string program = "sha256sum", path = file.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("sha256sum did not start");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 300 * (1 << 20));
}

BENCHMARK(BM_RecogniseTenMinutes_Ours)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_RecogniseTenMinutes_PlainLibraryCalls)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_PeakMemory)
    ->Arg(600)
    ->Arg(3 * 3600)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime();
BENCHMARK(BM_Sha256_300MB_Ours)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Sha256_300MB_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Records are taken but written nowhere.
    VelLogWriter logWriter({}, SystemClock::instance(), "com.velnor.app.vellog");
    const VelLog::ScopedWriter installedLog(logWriter);
    constexpr std::string_view childFlag = "--velnor-peak-rss=";
    if (argc == 3 && std::string_view(argv[1]).starts_with(childFlag))
        return peakRssChild(std::string_view(argv[1]).substr(childFlag.size()), argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(workFolder(), ignored);
    return 0;
}
