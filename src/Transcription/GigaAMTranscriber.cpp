/*
 * Turns an audio file into timed text segments, with the blocking work done on the injected queue.
 * A transcribe call posts one job; the job makes sure a model is loaded, takes a snapshot of it,
 * opens the audio and feeds it window by window to a voice detector, and each stretch of speech
 * found is cut to length and decoded. The current recogniser and its folder are the state that
 * jobs share: stateMutex_ guards the pair for short reads and writes, while loadLock_ is held
 * through a whole load. When both are needed, loadLock_ is taken first.
 */
#include "Transcription/GigaAMTranscriber.hpp"

#include "Platform/BundleInfo.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Async.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Text.hpp"
#include "Support/UserDefaults.hpp"
#include "Transcription/AudioBlockSource.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Transcription/ModelLoadProbe.hpp"
#include "Transcription/MonoResampler.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"
#include "Transcription/SpeechEngine.hpp"
#include "Transcription/TranscriptionError.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace velnor {

namespace {

// A part of one span of samples. The offset counts from the start of that span, not of the file,
// so callers add the stretch's own start sample.
struct Range {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Appends pieces that cover the range without gap or overlap, cutting in two and recursing until
// each fits maxLength. With a limit of 480000, a range of 496000 samples is cut at a window start
// between 165333 and 330154, and both parts then fit. maxLength must be at least 1, or a
// one-sample range would recurse without end.
void splitRange(std::span<const float> samples, Range range, std::size_t maxLength, std::vector<Range>& out) {
    const std::size_t n = range.length;
    if (n <= maxLength) {
        out.push_back(range);
        return;
    }
    const std::size_t window = GigaAMTranscriber::windowSamples;
    // The halfway cut stands when the middle third cannot hold a whole window: for 1000 samples
    // the search would start at 333, and 333 + 512 is beyond 666, so the cut is 500. Here n is at
    // least 2, so neither part is empty.
    std::size_t cut = n / 2;
    double quietest = 0;
    bool found = false;
    for (std::size_t start = n / 3; start + window <= (2 * n) / 3; start += window) {
        double energy = 0;
        for (float sample : samples.subspan(range.offset + start, window))
            energy += static_cast<double>(sample) * static_cast<double>(sample);
        // The comparison is strict, so the earliest of equally quiet windows wins; in a stretch of
        // pure zeros the cut is at n / 3. The cut lies at the window's first sample, so the quiet
        // window opens the second part.
        if (!found || energy < quietest) {
            quietest = energy;
            cut = start;
            found = true;
        }
    }
    // The left part goes first, which leaves the pieces in time order and so the segments too.
    splitRange(samples, {range.offset, cut}, maxLength, out);
    splitRange(samples, {range.offset + cut, n - cut}, maxLength, out);
}

// Gives the ranges to decode for one stretch, in order. An empty span still gives one range, of
// length 0.
std::vector<Range> pieces(std::span<const float> samples, double maxSeconds) {
    std::vector<Range> result;
    // At least one sample, so that every cut makes progress.
    const double samplesAllowed = std::max(1.0, std::floor(GigaAMTranscriber::sampleRate * maxSeconds));
    // The limit is rounded down to whole samples: 30 s at 16000 Hz gives 480000, and a limit of 0
    // s gives 1.
    const auto maxLength = static_cast<std::size_t>(samplesAllowed);
    splitRange(samples, {0, samples.size()}, maxLength, result);
    return result;
}

} // namespace

// The recogniser together with the folder it was made from, copied under one lock so that the two
// match.
struct GigaAMTranscriber::Loaded {
    std::shared_ptr<const SpeechRecognizer> recognizer;
    std::optional<fs::path> directory;
};

GigaAMTranscriber::GigaAMTranscriber(Options options, Executor& inferenceQueue, Clock& clock)
    : options_(std::move(options))
    , inferenceQueue_(inferenceQueue)
    , clock_(clock) {
    // Replaced only when the caller gave no opener, so an injected audio source is kept.
    if (!options_.openAudio)
        options_.openAudio = [](const fs::path& file) -> std::unique_ptr<AudioBlockSource> {
            return MonoResampler::open(file, blockFrames);
        };
}

GigaAMTranscriber::~GigaAMTranscriber() = default;

// The bundle is read only during this call: its folder, build and program path are worked out here
// and stored in the closures. The file system is captured by reference and must outlive the
// options.
GigaAMTranscriber::Options GigaAMTranscriber::defaultOptions(const BundleInfo& bundle,
                                                             const UserDefaults& defaults,
                                                             FileSystem& fileSystem,
                                                             ChildProcesses& processes, LogSink* systemLog) {
    Options options;
    // Set before the integrity check is built, because the probe copies this number and should
    // load the model with the same thread count as the application.
    options.numThreads = defaultThreads();
    options.modelDirectoryProvider = [folder = GigaAMModel::bundledDirectory(bundle), defaults,
                                      build = GigaAMModel::currentBuild(bundle)] {
        return GigaAMModel::locate(defaults, folder, build);
    };
    // The init-capture makes a non-const copy of the defaults and the lambda is mutable, since
    // ensureIntact writes to them; a plain capture of the const parameter would stay const.
    options.integrityCheck = [defaults = UserDefaults(defaults), build = GigaAMModel::currentBuild(bundle),
                              &fileSystem,
                              check = ModelLoadProbe(processes, ModelLoadProbe::bundledProgram(bundle),
                                                     options.numThreads, std::chrono::seconds(120), systemLog)
                                          .asLoadCheck()](const fs::path& folder) mutable {
        GigaAMModel::ensureIntact(folder, defaults, build, fileSystem, check);
    };
    options.engine = std::make_shared<SherpaOnnxEngine>();
    options.systemLog = systemLog;
    return options;
}

GigaAMTranscriber& GigaAMTranscriber::shared() {
    return SharedInstance<GigaAMTranscriber>::get();
}

std::int32_t GigaAMTranscriber::defaultThreads() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; that counts as one core and leads to 2 threads.
    return defaultThreads(online > 0 ? static_cast<unsigned>(online) : 1);
}

// Between the two bounds the division rounds down: 5 cores give 2 threads, 6 and 7 give 3.
std::int32_t GigaAMTranscriber::defaultThreads(unsigned activeCores) {
    if (activeCores >= 8)
        return 4;
    if (activeCores < 4)
        return 2;
    return static_cast<std::int32_t>(activeCores / 2);
}

// Takes only stateMutex_, so asking for the loaded folder does not wait for a load that is hashing
// or probing under loadLock_.
GigaAMTranscriber::Loaded GigaAMTranscriber::loaded() const {
    std::lock_guard lock(stateMutex_);
    return {recognizer_, loadedDirectory_};
}

std::optional<fs::path> GigaAMTranscriber::loadedDirectory() const {
    return loaded().directory;
}

// Asks for the folder on each call, even with a model loaded, so a folder that has vanished or
// become incomplete fails here. When a step throws, the recogniser loaded earlier stays in place,
// as the members are replaced only at the end.
void GigaAMTranscriber::loadModel() {
    const SystemLog log("com.velnor.app", "GigaAMTranscriber", options_.systemLog);
    const std::optional<fs::path> folder =
        options_.modelDirectoryProvider ? options_.modelDirectoryProvider() : std::nullopt;
    if (!folder || !GigaAMModel::isComplete(*folder)) {
        log.error("loadModel: GigaAM model not found in any location");
        throw TranscriptionError::modelNotLoaded();
    }

    // Held until the new recogniser is stored. A second caller for the same folder waits here,
    // then finds it loaded in the check below and returns without a second load.
    std::lock_guard lock(loadLock_);
    {
        const Loaded current = loaded();
        if (current.recognizer && current.directory == *folder)
            return;
    }
    // Must come before makeRecognizer: the library can end the process on a malformed model, so
    // the gate has to refuse it first.
    if (options_.integrityCheck) {
        try {
            options_.integrityCheck(*folder);
        } catch (const Error& error) {
            log.error("loadModel: GigaAM weights are damaged — %{public}s", error.description());
            throw;
        }
    }

    // Started after the integrity check, so the logged time covers the library's load and not the
    // hashing or the probe.
    const MonotonicTime started = clock_.monotonicNow();
    std::shared_ptr<const SpeechRecognizer> recognizer =
        options_.engine->makeRecognizer(RecognizerSettings::forModel(*folder, options_.numThreads));
    if (!recognizer) {
        log.error("loadModel: sherpa-onnx could not create a recognizer from %{public}s", folder->string());
        throw TranscriptionError::modelCorrupt("модель не загружается");
    }
    {
        // Both members change under one lock, so no reader sees the new recogniser with the old
        // folder.
        std::lock_guard state(stateMutex_);
        recognizer_ = std::move(recognizer);
        loadedDirectory_ = *folder;
    }
    const double seconds = toSeconds(clock_.monotonicNow() - started);
    log.log("loadModel: GigaAM loaded from %{public}s in %{public}ss, threads=%ld", folder->string(),
            fmt::format("{:.2f}", seconds), static_cast<long>(options_.numThreads));
    VelLog::info(VelLog::Category::model, "gigaamLoaded",
                 {{"dir", folder->filename().string()}, {"threads", std::to_string(options_.numThreads)}});
}

Task<std::vector<TranscriptSegment>>
GigaAMTranscriber::transcribe(fs::path audioURL, std::optional<std::string> language, Progress onProgress) {
    using Segments = std::vector<TranscriptSegment>;
    co_return co_await Promise<Segments>::await([&](Promise<Segments> promise) {
        // Cancelling the caller only raises the flag; the loop looks at it before each block.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        // The callback and the job share ownership of the flag, and the registration moves into
        // the job, so cancelling still works after this lambda has returned. A cancel that comes
        // before the job starts does not skip the model load; the flag is first read in recognise.
        CancelRegistration registration(promise.cancellation(), [cancelled] { cancelled->store(true); });
        inferenceQueue_.post([this, promise, cancelled, registration = std::move(registration),
                              audioURL = std::move(audioURL), language = std::move(language),
                              onProgress = std::move(onProgress)]() mutable {
            // Whatever is thrown, cancellation included, goes to the waiting caller through the
            // promise instead of escaping into the queue.
            try {
                promise.resolve(recogniseFile(audioURL, language, *cancelled, onProgress));
            } catch (...) {
                promise.reject(std::current_exception());
            }
        });
    });
}

// Runs on the inference queue: the file check, the load (which may hash the model and start the probe
// program) and the recognition all block, so none of it runs on the caller's thread.
std::vector<TranscriptSegment> GigaAMTranscriber::recogniseFile(const fs::path& audioURL,
                                                                const std::optional<std::string>& language,
                                                                const std::atomic<bool>& cancelled,
                                                                const Progress& onProgress) {
    std::error_code error;
    // With the error_code overload a failed lookup does not throw; it counts as a missing file.
    if (!fs::exists(audioURL, error))
        throw TranscriptionError::audioFileNotFound(audioURL);
    loadModel();
    // The recogniser stays alive for this recognition even if another folder is loaded meanwhile.
    const Loaded model = loaded();
    if (!model.recognizer || !model.directory)
        throw TranscriptionError::modelNotLoaded();
    const SystemLog log("com.velnor.app", "GigaAMTranscriber", options_.systemLog);
    // Another language is only logged; the recognition goes on and its text is still Russian. No
    // language given passes silently.
    if (language && *language != "ru")
        log.error("transcribe: language=%{public}s requested, GigaAM is ru-only", *language);

    const MonotonicTime started = clock_.monotonicNow();
    // Uses the folder from the snapshot rather than asking the provider again, so detector and
    // recogniser come from the same model.
    std::unique_ptr<VoiceDetector> detector =
        options_.engine->makeVoiceDetector(VoiceDetectorSettings::forModel(*model.directory));
    if (!detector)
        throw TranscriptionError::modelCorrupt("silero_vad.onnx не загружается");
    std::unique_ptr<AudioBlockSource> source = options_.openAudio(audioURL);
    const double total = source->durationSeconds();
    std::vector<TranscriptSegment> segments =
        recognise(*source, *model.recognizer, *detector, cancelled, onProgress);

    // Covers making the detector, opening the audio and recognising, but not the model load.
    const double elapsed = toSeconds(clock_.monotonicNow() - started);
    const std::string fileName = audioURL.filename().string();
    log.log("transcribe: %{public}s %{public}ss → %ld segments in %{public}ss", fileName,
            fmt::format("{:.1f}", total), static_cast<long>(segments.size()), fmt::format("{:.2f}", elapsed));
    VelLog::info(VelLog::Category::transcribe, "gigaamDone",
                 {{"file", fileName},
                  {"audioSec", std::to_string(static_cast<std::int64_t>(total))},
                  {"segments", std::to_string(segments.size())},
                  {"elapsedSec", std::to_string(static_cast<std::int64_t>(elapsed))}});
    return segments;
}

// Works in two alternating steps: whole windows go into the detector, then drain decodes the
// stretches it has finished. Samples short of a window wait in pending for the next block. A first
// block of 160000 samples makes 312 windows and leaves 256; with the next 160000 that is exactly
// 313 windows and nothing is left.
std::vector<TranscriptSegment> GigaAMTranscriber::recognise(AudioBlockSource& source,
                                                            const SpeechRecognizer& recognizer,
                                                            VoiceDetector& detector,
                                                            const std::atomic<bool>& cancelled,
                                                            const Progress& onProgress) {
    const double total = source.durationSeconds();
    std::vector<TranscriptSegment> segments;
    std::vector<float> pending;
    // Counts only samples handed over as full windows, so the reported progress leaves out what
    // still waits in pending.
    std::int64_t fed = 0;
    auto report = [&](double processed) {
        if (onProgress)
            onProgress(processed, total);
    };
    auto drain = [&] {
        while (!detector.empty()) {
            const DetectedSpeech speech = detector.front();
            for (const Range& piece : pieces(speech.samples(), maxPieceSeconds)) {
                const std::string text = text::trimmed(
                    recognizer.decode(speech.samples().subspan(piece.offset, piece.length), sampleRate));
                // A piece in which nothing was recognised gives no segment.
                if (text.empty())
                    continue;
                // Turns sample positions into seconds of the file: a stretch starting at sample
                // 32000 with a piece at offset 16000 starts at 48000 / 16000 = 3.0 s, and a piece
                // of 24000 samples ends at 4.5 s.
                const double start =
                    static_cast<double>(speech.startSample() + static_cast<std::int64_t>(piece.offset)) /
                    sampleRate;
                segments.emplace_back(start, start + static_cast<double>(piece.length) / sampleRate,
                                      std::string(), text);
            }
            // Removed only after its last piece is decoded; without this the loop would meet the
            // same stretch again.
            detector.pop();
        }
    };

    for (;;) {
        // Cancelling throws away the segments found so far. Once the source has ended the flag is
        // not read again, so the last flush and decoding run to their end.
        if (cancelled.load())
            throw CancellationError();
        std::optional<std::vector<float>> block = source.nextBlock();
        if (!block)
            break;
        pending.insert(pending.end(), block->begin(), block->end());
        std::size_t offset = 0;
        for (; pending.size() - offset >= windowSamples; offset += windowSamples)
            detector.acceptWaveform(std::span<const float>(pending).subspan(offset, windowSamples));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
        fed += static_cast<std::int64_t>(offset);
        drain();
        // Capped because the samples delivered can exceed the duration the source states.
        report(std::min(total, static_cast<double>(fed) / sampleRate));
    }
    if (!pending.empty()) {
        // Fewer than windowSamples samples are left here, so this only adds silence, giving the
        // detector the full window it gets everywhere else. A tail of 256 samples gets 256 zeros.
        pending.resize(windowSamples, 0.0f);
        detector.acceptWaveform(pending);
    }
    // Closes a stretch still open when the file ends; speech that runs up to the last sample would
    // otherwise not reach drain.
    detector.flush();
    drain();
    report(total);
    return segments;
}

// Applies the same cutting as recognise but copies the samples, so the pieces do not depend on the
// input's lifetime. An offset of 200000 in a stretch starting at 16000 gives a start sample of
// 216000.
std::vector<GigaAMTranscriber::SpeechPiece> GigaAMTranscriber::splitLongSpeech(std::span<const float> samples,
                                                                               std::int64_t startSample,
                                                                               double maxSeconds) {
    std::vector<SpeechPiece> result;
    for (const Range& piece : pieces(samples, maxSeconds)) {
        const auto first = samples.subspan(piece.offset, piece.length);
        result.push_back(
            {startSample + static_cast<std::int64_t>(piece.offset), {first.begin(), first.end()}});
    }
    return result;
}

} // namespace velnor
