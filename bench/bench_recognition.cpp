// Local recognition at the real model's size: a model with GigaAM v3's shapes and random weights
// (tools/model-generator/generate_full_size_model.py, made into the build folder the first time this
// program runs; about 232 MB of int8 encoder), which costs what the real one costs. Random weights make
// the joiner answer blank, so the text is empty: these are speed and memory figures, never quality.
//   - The pipeline (GigaAMTranscriber through the loaded speech library) beside a plain program making
//     the same library calls on the same samples (the recogniser and the Silero detector created with the
//     same settings, 512-sample windows, the same drains), on 20 s of espeak-ng speech, at 1, 2 and 4
//     recogniser threads. Each thread count loads both once, then runs them alternately, as many times as
//     --benchmark_repetitions says (./dev bench: 5), and gives the medians and their ratio (goal 1.05),
//     the model load time of each and the whole process's CPU time per run.
//   - The child-process load probe's time on the full-size model (what the integrity gate runs once per
//     build).
//   - Peak resident memory of a process recognising 10 minutes with the full-size model (one thread),
//     and of 10 minutes and 3 hours with the synthetic model: recognition streams, so the length adds
//     only what the transcript needs, whatever the model. Set VELNOR_BENCH_FULL_SIZE_3H=1 to also run
//     3 hours on the full-size model (a quarter of an hour on an idle machine).
//   - SHA-256 of a 300 MB model file, ours beside OpenSSL's own EVP digest of the same file read in the
//     same chunk size (both use the CPU's SHA instructions where it has them).
#include "MedianRatios.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/SerialQueue.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Transcription/GigaAMTranscriber.hpp"
#include "Transcription/ModelLoadProbe.hpp"
#include "Transcription/MonoResampler.hpp"
#include "Transcription/SherpaOnnxApi.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <openssl/evp.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace velnor;

namespace {

const fs::path syntheticModel = VELNOR_SYNTHETIC_MODEL_DIR;
const fs::path fullSizeModelDir = VELNOR_FULL_SIZE_MODEL_DIR;
const fs::path phraseFile = fs::path(VELNOR_TEST_AUDIO_DIR) / "speech-ru.wav";
constexpr int rate = 16000;
constexpr double kTimedSeconds = 20;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

fs::path workFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "velnor-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

// The full-size model, made the first time it is asked for (about a minute) and kept in the build
// folder for the next runs; the synthetic model's voice-activity file beside it.
const fs::path& fullSizeModel() {
    static const fs::path folder = [] {
        if (!fs::exists(fullSizeModelDir / "encoder.int8.onnx")) {
            std::fprintf(stderr, "making the full-size model in %s (once)...\n", fullSizeModelDir.c_str());
            const std::string command = std::string("/usr/bin/python3 '") + VELNOR_FULL_SIZE_MODEL_GENERATOR +
                                        "' '" + fullSizeModelDir.string() + "'";
            if (std::system(command.c_str()) != 0)
                throw std::runtime_error("the full-size model could not be made");
        }
        fs::copy_file(syntheticModel / "silero_vad.onnx", fullSizeModelDir / "silero_vad.onnx",
                      fs::copy_options::overwrite_existing);
        return fullSizeModelDir;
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
    const std::vector<float> piece = speech(std::min(seconds, 600.0));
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
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - written));
        chunk.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            chunk[i] = static_cast<std::int16_t>(piece[i] * 32767.0f);
        std::fwrite(chunk.data(), 2, count, out);
        written += count;
    }
    std::fclose(out);
    return file;
}

GigaAMTranscriber::Options options(const fs::path& model, int threads) {
    GigaAMTranscriber::Options options;
    options.modelDirectoryProvider = [model] { return std::optional<fs::path>(model); };
    options.numThreads = threads;
    options.engine = std::make_shared<SherpaOnnxEngine>();
    return options;
}

std::size_t transcribeFile(GigaAMTranscriber& transcriber, const fs::path& file) {
    return syncWait(transcriber.transcribe(file, "ru"), std::chrono::hours(4)).size();
}

// ---- The pipeline beside plain library calls, by thread count --------------------------------------

// The plain program: the recogniser and the detector made with the settings the pipeline uses, the
// samples fed in 512-sample windows, the detector drained after each 10 s block and at the end.
class PlainRecognition {
public:
    PlainRecognition(const fs::path& model, int threads)
        : encoder_((model / "encoder.int8.onnx").string())
        , decoder_((model / "decoder.onnx").string())
        , joiner_((model / "joiner.onnx").string())
        , tokens_((model / "tokens.txt").string())
        , vadModel_((model / "silero_vad.onnx").string()) {
        SherpaOnnxOfflineRecognizerConfig config{};
        config.feat_config = {rate, 64};
        config.model_config.transducer = {encoder_.c_str(), decoder_.c_str(), joiner_.c_str()};
        config.model_config.tokens = tokens_.c_str();
        config.model_config.num_threads = threads;
        config.model_config.provider = "cpu";
        config.model_config.model_type = "nemo_transducer";
        config.decoding_method = "greedy_search";
        config.max_active_paths = 4;
        recognizer_ = SherpaOnnxCreateOfflineRecognizer(&config);
        if (!recognizer_)
            throw std::runtime_error("the plain recogniser was not made");
        vadConfig_.silero_vad = {vadModel_.c_str(), 0.5f, 0.1f, 0.25f, 512, 20.0f};
        vadConfig_.sample_rate = rate;
        vadConfig_.num_threads = 1;
        vadConfig_.provider = "cpu";
    }
    ~PlainRecognition() { SherpaOnnxDestroyOfflineRecognizer(recognizer_); }
    PlainRecognition(const PlainRecognition&) = delete;
    PlainRecognition& operator=(const PlainRecognition&) = delete;

    std::size_t run(const std::vector<float>& samples) const {
        std::size_t segments = 0;
        const SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&vadConfig_, 60);
        auto drain = [&] {
            while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
                const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(vad);
                const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer_);
                SherpaOnnxAcceptWaveformOffline(stream, rate, segment->samples, segment->n);
                SherpaOnnxDecodeOfflineStream(recognizer_, stream);
                const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
                ++segments;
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
        return segments;
    }

private:
    std::string encoder_, decoder_, joiner_, tokens_, vadModel_;
    const SherpaOnnxOfflineRecognizer* recognizer_ = nullptr;
    SherpaOnnxVadModelConfig vadConfig_{};
};

struct Timed {
    std::vector<double> wall, cpu;
};

void recognitionByThreads(int repetitions) {
    const fs::path model = fullSizeModel();
    const fs::path file = speechFile(kTimedSeconds);
    const std::vector<float> samples = samplesOf(file);
    std::printf("\nrecognition of %.0f s of speech, full-size model, %d alternating runs each\n",
                kTimedSeconds, repetitions);
    std::printf("%8s %12s %12s %8s %6s %10s %10s %10s %10s %8s\n", "threads", "ours ms", "plain ms", "ratio",
                "goal", "ours cpu s", "plain cpu", "ours load", "plain load", "x real");
    for (int threads : {1, 2, 4}) {
        ConcurrentQueue queue(std::string(GigaAMTranscriber::queueLabel), Priority::userInitiated);
        GigaAMTranscriber transcriber(options(model, threads), queue, SystemClock::instance());
        auto start = std::chrono::steady_clock::now();
        transcriber.loadModel();
        const double oursLoad = secondsSince(start);
        start = std::chrono::steady_clock::now();
        const PlainRecognition plain(model, threads);
        const double plainLoad = secondsSince(start);
        Timed ours, reference;
        std::size_t oursSegments = 0, plainSegments = 0;
        for (int i = 0; i < repetitions; ++i) {
            // Alternating, and each one first half of the time, so drift in the machine's load falls on both.
            for (int which : i % 2 == 0 ? std::vector{0, 1} : std::vector{1, 0}) {
                const double cpuBefore = processCpuSeconds();
                start = std::chrono::steady_clock::now();
                if (which == 0)
                    oursSegments = transcribeFile(transcriber, file);
                else
                    plainSegments = plain.run(samples);
                Timed& into = which == 0 ? ours : reference;
                into.wall.push_back(secondsSince(start) * 1000);
                into.cpu.push_back(processCpuSeconds() - cpuBefore);
            }
        }
        const double ratio = median(ours.wall) / median(reference.wall);
        std::printf("%8d %12.0f %12.0f %8.3f %6.2f %10.2f %10.2f %9.2fs %9.2fs %8.1f %s\n", threads,
                    median(ours.wall), median(reference.wall), ratio, 1.05, median(ours.cpu),
                    median(reference.cpu), oursLoad, plainLoad, kTimedSeconds * 1000 / median(ours.wall),
                    ratio <= 1.05 ? "met" : "MISSED");
        if (oursSegments != plainSegments)
            std::printf("         (segments differ: ours %zu, plain %zu)\n", oursSegments, plainSegments);
        std::fflush(stdout);
    }
}

// At most three runs: each loads the whole model in a fresh process.
void probeTime(int repetitions) {
    repetitions = std::min(repetitions, 3);
    const fs::path model = fullSizeModel();
    std::vector<double> seconds;
    bool passed = true;
    PosixChildProcesses processes;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const ModelProbeResult result = ModelLoadProbe(processes, VELNOR_MODEL_PROBE, 1).check(model);
        seconds.push_back(secondsSince(start));
        passed = passed && result.kind == ModelProbeResult::Kind::loaded;
    }
    std::printf("\nchild-process load probe, full-size model: median %.2f s over %d runs%s\n",
                median(seconds), repetitions, passed ? "" : " (the probe did NOT pass)");
    std::fflush(stdout);
}

// ---- Peak memory --------------------------------------------------------------------------------------

// Runs this program again to recognise one file and report its own peak resident memory, so that the
// figure is not the benchmark process's.
double peakResidentMegabytes(const fs::path& model, const fs::path& file) {
    const fs::path output = workFolder() / "rss.txt";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = "--velnor-peak-rss";
    std::string modelArgument = model.string(), fileArgument = file.string(), target = output.string();
    char* argv[] = {self.data(),         flag.data(),   modelArgument.data(),
                    fileArgument.data(), target.data(), nullptr};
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

int peakRssChild(const fs::path& model, const fs::path& file, const fs::path& output) {
    ConcurrentQueue queue(std::string(GigaAMTranscriber::queueLabel), Priority::userInitiated);
    GigaAMTranscriber transcriber(options(model, 1), queue, SystemClock::instance());
    transcribeFile(transcriber, file);
    atomicReplace(output, std::to_string(peakResidentMegabytesOfSelf()), 0600);
    return 0;
}

void peakMemory() {
    struct Case {
        const char* model;
        fs::path folder;
        double seconds;
    };
    std::vector<Case> cases = {{"full-size", fullSizeModel(), 600},
                               {"synthetic", syntheticModel, 600},
                               {"synthetic", syntheticModel, 3 * 3600}};
    if (const char* longRun = std::getenv("VELNOR_BENCH_FULL_SIZE_3H");
        longRun && std::string(longRun) == "1")
        cases.push_back({"full-size", fullSizeModel(), 3 * 3600});
    std::printf("\npeak resident memory of one recognition in a process of its own (1 thread)\n");
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const double megabytes = peakResidentMegabytes(c.folder, speechFile(c.seconds));
        std::printf("  %-10s %6.0f min of audio: %7.1f MB (%.0f s)\n", c.model, c.seconds / 60, megabytes,
                    secondsSince(start));
        std::fflush(stdout);
    }
}

// ---- SHA-256 ------------------------------------------------------------------------------------------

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

// OpenSSL's own digest of the same file, read in the same chunk size.
void BM_Sha256_300MB_OpenSslEvp(benchmark::State& state) {
    const fs::path file = largeFile();
    std::vector<unsigned char> chunk(GigaAMModel::hashChunkBytes);
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;)
            EVP_DigestUpdate(context, chunk.data(), std::size_t(n));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        ::close(fd);
        benchmark::DoNotOptimize(digest[0]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 300 * (1 << 20));
}

BENCHMARK(BM_Sha256_300MB_Ours)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Sha256_300MB_OpenSslEvp)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The repetitions the command line asks for (./dev bench passes 5), for the runs timed outside Google
// Benchmark; one when it asks for none.
int repetitionsOf(int argc, char** argv) {
    constexpr std::string_view flag = "--benchmark_repetitions=";
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with(flag))
            return std::max(1, std::atoi(argv[i] + flag.size()));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // Records are taken but written nowhere.
    VelLogWriter logWriter({}, SystemClock::instance(), "com.velnor.app.vellog");
    const VelLog::ScopedWriter installedLog(logWriter);
    if (argc == 5 && std::string_view(argv[1]) == "--velnor-peak-rss")
        return peakRssChild(argv[2], argv[3], argv[4]);
    const int repetitions = repetitionsOf(argc, argv);
    const int status = velnor::bench::runWithMedianRatios(
        argc, argv, {{"SHA-256 of 300 MB", "BM_Sha256_300MB_Ours", "BM_Sha256_300MB_OpenSslEvp", 1.05}});
    if (status != 0)
        return status;
    recognitionByThreads(repetitions);
    probeTime(repetitions);
    peakMemory();
    std::error_code ignored;
    fs::remove_all(workFolder(), ignored);
    return 0;
}
