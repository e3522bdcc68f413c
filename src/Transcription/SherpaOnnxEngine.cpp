/*
 * Puts the speech library's C interface behind the engine's recogniser and voice detector
 * interfaces. Both factory methods first call checkLibrary(), which loads the function table and
 * compares the library's version and commit with the pinned ones, then build a configuration
 * struct and wrap the returned handle in an owning object. From then on calls go through the
 * process-wide table from sherpa::api(), which is valid only after a successful load. Library
 * handles are held in unique_ptrs whose deleters use the same table, and guarded() turns
 * exceptions from the wrapped calls into TranscriptionError.
 */
#include "Transcription/SherpaOnnxEngine.hpp"

#include "SherpaOnnxPins.hpp"
#include "Support/SharedLibrary.hpp"
#include "Transcription/SherpaOnnxConfig.hpp"
#include "Transcription/TranscriptionError.hpp"

#include <exception>
#include <limits>
#include <utility>

namespace fs = std::filesystem;

namespace velnor {

namespace {

// Runs one library call; a C++ exception that crosses the C interface becomes our error.
template <class F> auto guarded(const char* what, F&& call) -> decltype(call()) {
    // Returning the call directly works for void functions too, so one template serves calls with
    // and without a result. The label in `what` becomes part of the message, as in "sherpa-onnx
    // vad: ...".
    try {
        return call();
    } catch (const std::exception& e) {
        throw TranscriptionError::transcriptionFailed(std::string("sherpa-onnx ") + what + ": " + e.what());
    } catch (...) {
        throw TranscriptionError::transcriptionFailed(std::string("sherpa-onnx ") + what +
                                                      ": неизвестная ошибка");
    }
}

std::int32_t sampleCount(std::span<const float> samples) {
    // The C interface takes a signed 32-bit count, so a larger span is refused before the cast
    // could change its value. The limit of 2147483647 samples is about 37 hours at 16 kHz.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw TranscriptionError::transcriptionFailed("слишком длинный фрагмент звука");
    return static_cast<std::int32_t>(samples.size());
}

// Frees a library handle exactly once; the library's own destructor may not throw into ours. A handle
// exists only once the library has loaded.
template <class T, auto sherpa::Api::*Destroy> struct Release {
    void operator()(const T* handle) const noexcept {
        // The operator is noexcept, so an exception leaving it would terminate the process; it is
        // swallowed instead.
        try {
            (sherpa::api().*Destroy)(handle);
        } catch (...) {
        }
    }
};
// The destroy function is named by its slot in the table and looked up when the handle is
// released, so the deleter stores nothing. unique_ptr does not call it for a null handle, which is
// why failed creations can be wrapped first and tested afterwards.
template <class T, auto sherpa::Api::*Destroy> using Owned = std::unique_ptr<const T, Release<T, Destroy>>;

using RecognizerHandle = Owned<SherpaOnnxOfflineRecognizer, &sherpa::Api::SherpaOnnxDestroyOfflineRecognizer>;
using StreamHandle = Owned<SherpaOnnxOfflineStream, &sherpa::Api::SherpaOnnxDestroyOfflineStream>;
using ResultHandle =
    Owned<SherpaOnnxOfflineRecognizerResult, &sherpa::Api::SherpaOnnxDestroyOfflineRecognizerResult>;
using DetectorHandle =
    Owned<SherpaOnnxVoiceActivityDetector, &sherpa::Api::SherpaOnnxDestroyVoiceActivityDetector>;
using SegmentHandle = Owned<SherpaOnnxSpeechSegment, &sherpa::Api::SherpaOnnxDestroySpeechSegment>;

// Owns one loaded recogniser. The stream and result are local to each decode() call, so no
// transcript state is kept in this object between calls.
class SherpaOnnxRecognizer final : public SpeechRecognizer {
public:
    explicit SherpaOnnxRecognizer(RecognizerHandle handle)
        : handle_(std::move(handle)) {}

    std::string decode(std::span<const float> samples, std::int32_t sampleRate) const override {
        const std::int32_t count = sampleCount(samples);
        // One waveform per stream: the library refuses a second one on the same stream.
        const StreamHandle stream(
            guarded("stream", [&] { return sherpa::api().SherpaOnnxCreateOfflineStream(handle_.get()); }));
        // guarded() catches only exceptions; a null stream has to be tested separately before it
        // is passed on.
        if (!stream)
            throw TranscriptionError::transcriptionFailed("sherpa-onnx stream: поток не создан");
        // The order is fixed: the samples go into the stream, the stream is decoded, then its
        // result is fetched. The result is released when the lambda returns, before the stream.
        return guarded("decode", [&] {
            sherpa::api().SherpaOnnxAcceptWaveformOffline(stream.get(), sampleRate, samples.data(), count);
            sherpa::api().SherpaOnnxDecodeOfflineStream(handle_.get(), stream.get());
            const ResultHandle result(sherpa::api().SherpaOnnxGetOfflineStreamResult(stream.get()));
            // The text belongs to the library's result, so it is copied before ResultHandle frees
            // it. A missing result or null text gives an empty string, not an error.
            return std::string(result && result->text ? result->text : "");
        });
    }

private:
    RecognizerHandle handle_;
};

// Wraps one stateful detector. Audio goes in through acceptWaveform(), and finished segments are
// taken out by testing empty(), reading front() and then calling pop(). flush() is for the end of
// the audio, after which the remaining segments are drained in the same way.
class SherpaOnnxVoiceDetector final : public VoiceDetector {
public:
    explicit SherpaOnnxVoiceDetector(DetectorHandle handle)
        : handle_(std::move(handle)) {}

    void acceptWaveform(std::span<const float> samples) override {
        const std::int32_t count = sampleCount(samples);
        guarded("vad", [&] {
            sherpa::api().SherpaOnnxVoiceActivityDetectorAcceptWaveform(handle_.get(), samples.data(), count);
        });
    }
    bool empty() override {
        return guarded(
            "vad", [&] { return sherpa::api().SherpaOnnxVoiceActivityDetectorEmpty(handle_.get()) != 0; });
    }
    DetectedSpeech front() override {
        // The handle sits in a shared_ptr because the returned DetectedSpeech refers to samples in
        // the library's memory; passing this owner along keeps them alive without copying them.
        auto segment = std::make_shared<SegmentHandle>(guarded(
            "vad", [&] { return sherpa::api().SherpaOnnxVoiceActivityDetectorFront(handle_.get()); }));
        if (!*segment)
            throw TranscriptionError::transcriptionFailed("sherpa-onnx vad: нет фрагмента речи");
        const SherpaOnnxSpeechSegment& found = **segment;
        // A null pointer or a count of zero or less gives an empty span. Without the test, n = -1
        // would turn into a huge size_t.
        const std::size_t count = found.samples && found.n > 0 ? static_cast<std::size_t>(found.n) : 0;
        // `found` refers to the library's segment, not to the shared_ptr, so moving the owner in
        // the same call leaves the start and the span valid.
        return DetectedSpeech(found.start, std::span<const float>(found.samples, count), std::move(segment));
    }
    void pop() override {
        guarded("vad", [&] { sherpa::api().SherpaOnnxVoiceActivityDetectorPop(handle_.get()); });
    }
    void flush() override {
        guarded("vad", [&] { sherpa::api().SherpaOnnxVoiceActivityDetectorFlush(handle_.get()); });
    }

private:
    DetectorHandle handle_;
};

} // namespace

RecognizerSettings RecognizerSettings::forModel(const fs::path& folder, std::int32_t numThreads) {
    // The paths are made absolute here, so a later change of working directory does not affect
    // them. Whether the files exist is not checked.
    const fs::path base = fs::absolute(folder);
    RecognizerSettings settings;
    // The encoder is the int8 file, while the decoder and joiner names carry no such suffix.
    // Fields not assigned here keep the defaults of RecognizerSettings.
    settings.encoder = base / "encoder.int8.onnx";
    settings.decoder = base / "decoder.onnx";
    settings.joiner = base / "joiner.onnx";
    settings.tokens = base / "tokens.txt";
    settings.numThreads = numThreads;
    return settings;
}

VoiceDetectorSettings VoiceDetectorSettings::forModel(const fs::path& folder) {
    VoiceDetectorSettings settings;
    settings.model = fs::absolute(folder) / "silero_vad.onnx";
    return settings;
}

namespace sherpa {

std::optional<Api> loadApi(const std::string& library, std::string& error) {
    const auto opened = SharedLibrary::open(library, error);
    if (!opened)
        return std::nullopt;
    Api api;
// Each function in the list adds one "&& resolve(...)" to the condition below, with the C name
// used both as the slot and as the symbol. Evaluation stops at the first failure, so a partly
// filled table is never returned and `error` is not overwritten by later lookups.
#define VELNOR_SHERPA_RESOLVE(name) &&opened->resolve(api.name, #name, error)
    if (!(true VELNOR_SHERPA_FUNCTIONS(VELNOR_SHERPA_RESOLVE)))
        return std::nullopt;
#undef VELNOR_SHERPA_RESOLVE
    return api;
}

namespace {
const LoadedTable<Api>& loaded() {
    // A function-local static is initialised once even when several threads arrive together.
    // load() and loadFailure() both read this object, so the reason reported belongs to the same
    // load attempt.
    static const LoadedTable<Api> table([](std::string& error) { return loadApi(libraryPath, error); });
    return table;
}
} // namespace

const Api* load() {
    return loaded().table();
}

std::string loadFailure() {
    return loaded().failure();
}

// The strings are copied into members first because path::string() returns a temporary; a pointer
// taken straight from it would dangle once the statement ended. The c_str() pointers below stay
// valid only as long as this object lives and its strings are unchanged.
RecognizerConfig::RecognizerConfig(const RecognizerSettings& settings)
    : encoder_(settings.encoder.string())
    , decoder_(settings.decoder.string())
    , joiner_(settings.joiner.string())
    , tokens_(settings.tokens.string())
    , modelType_(settings.modelType)
    , provider_(settings.provider)
    , decodingMethod_(settings.decodingMethod) {
    config_.feat_config.sample_rate = settings.sampleRate;
    config_.feat_config.feature_dim = settings.featureDim;
    config_.model_config.transducer.encoder = encoder_.c_str();
    config_.model_config.transducer.decoder = decoder_.c_str();
    config_.model_config.transducer.joiner = joiner_.c_str();
    config_.model_config.tokens = tokens_.c_str();
    config_.model_config.num_threads = settings.numThreads;
    config_.model_config.debug = settings.debug ? 1 : 0;
    config_.model_config.provider = provider_.c_str();
    config_.model_config.model_type = modelType_.c_str();
    config_.decoding_method = decodingMethod_.c_str();
    config_.max_active_paths = settings.maxActivePaths;
}

VoiceDetectorConfig::VoiceDetectorConfig(const VoiceDetectorSettings& settings)
    : model_(settings.model.string())
    , provider_(settings.provider) {
    // Only the silero_vad part is filled. ten_vad stays zeroed from the member initialiser.
    config_.silero_vad.model = model_.c_str();
    config_.silero_vad.threshold = settings.threshold;
    config_.silero_vad.min_silence_duration = settings.minSilenceDuration;
    config_.silero_vad.min_speech_duration = settings.minSpeechDuration;
    config_.silero_vad.window_size = settings.windowSize;
    config_.silero_vad.max_speech_duration = settings.maxSpeechDuration;
    config_.sample_rate = settings.sampleRate;
    config_.num_threads = settings.numThreads;
    config_.provider = provider_.c_str();
    config_.debug = settings.debug ? 1 : 0;
}

} // namespace sherpa

std::optional<std::string> SherpaOnnxEngine::versionMismatch(std::string_view version,
                                                             std::string_view gitSha1) {
    // Both must match: the pinned version number built from another commit is refused as well.
    if (version == sherpa::pinnedVersion && gitSha1 == sherpa::pinnedGitSha1)
        return std::nullopt;
    return "библиотека sherpa-onnx " + std::string(version) + " (" + std::string(gitSha1) + ") вместо " +
           sherpa::pinnedVersion + " (" + sherpa::pinnedGitSha1 + ")";
}

void SherpaOnnxEngine::checkLibrary() {
    // This test must come first, since sherpa::api() dereferences the result of load() without
    // checking it.
    if (!sherpa::load())
        throw TranscriptionError::transcriptionFailed(sherpa::loadFailure());
    // The comparison runs once per process and its outcome is kept, so after a mismatch every
    // later call throws the same message. Null strings from the library are replaced by empty ones
    // because a string_view cannot be built from a null pointer.
    static const std::optional<std::string> mismatch = [] {
        const char* version = sherpa::api().SherpaOnnxGetVersionStr();
        const char* sha = sherpa::api().SherpaOnnxGetGitSha1();
        return versionMismatch(version ? version : "", sha ? sha : "");
    }();
    if (mismatch)
        throw TranscriptionError::transcriptionFailed(*mismatch);
}

std::shared_ptr<const SpeechRecognizer> SherpaOnnxEngine::makeRecognizer(const RecognizerSettings& settings) {
    checkLibrary();
    // The configuration must outlive the create call, since the struct points into its strings; it
    // is destroyed when this method returns.
    const sherpa::RecognizerConfig config(settings);
    RecognizerHandle handle(
        guarded("recognizer", [&] { return sherpa::api().SherpaOnnxCreateOfflineRecognizer(config.get()); }));
    // A refused model is reported as a null pointer, whereas a library mismatch or an exception
    // from the library is thrown. Callers have to handle both.
    if (!handle)
        return nullptr;
    return std::make_shared<SherpaOnnxRecognizer>(std::move(handle));
}

std::unique_ptr<VoiceDetector> SherpaOnnxEngine::makeVoiceDetector(const VoiceDetectorSettings& settings) {
    checkLibrary();
    const sherpa::VoiceDetectorConfig config(settings);
    DetectorHandle handle(guarded("vad", [&] {
        // The buffer length is a separate argument of the library call, not a field of the
        // configuration struct.
        return sherpa::api().SherpaOnnxCreateVoiceActivityDetector(config.get(), settings.bufferSeconds);
    }));
    if (!handle)
        return nullptr;
    // The detector is returned with a single owner because its calls change its state, unlike the
    // recogniser, which is shared as const.
    return std::make_unique<SherpaOnnxVoiceDetector>(std::move(handle));
}

} // namespace velnor
