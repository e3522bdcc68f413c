#pragma once

// Our own declarations of the part of the speech library's C interface that we call (the npm package
// ships no header). Only the fields we set are named; the rest are padding that must stay zero, which
// the library reads as "use the default". The structs grow between releases, at the end and in the
// middle, so sizes and offsets are checked here and the library's version is checked at load time
// (SherpaOnnxEngine.cpp). Include this only from the files that call the library.
//
// The application loads the library when it first recognises (it brings ONNX Runtime with it) and calls
// it through sherpa::Api; the plain declarations stay for programs that link it directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

extern "C" {

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;
struct SherpaOnnxVoiceActivityDetector;

struct SherpaOnnxFeatureConfig {
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
};

struct SherpaOnnxOfflineModelConfig {
    SherpaOnnxOfflineTransducerModelConfig transducer;
    const void* otherModelsBefore[9]; // paraformer, CTC, Whisper ...: unused
    const char* tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    const void* otherModelsAfter[44]; // later model families: unused
};

struct SherpaOnnxOfflineLMConfig {
    const char* model;
    float scale;
};

struct SherpaOnnxHomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};

struct SherpaOnnxOfflineCtcFstDecoderConfig {
    const char* graph;
    std::int32_t max_active;
};

struct SherpaOnnxOfflineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
    SherpaOnnxOfflineLMConfig lm_config;
    const char* decoding_method;
    std::int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    SherpaOnnxHomophoneReplacerConfig hr;
    SherpaOnnxOfflineCtcFstDecoderConfig ctc_fst_decoder_config;
};

// Only the text is read; the rest of the result is the library's.
struct SherpaOnnxOfflineRecognizerResult {
    const char* text;
};

struct SherpaOnnxSileroVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    std::int32_t window_size;
    float max_speech_duration;
};

struct SherpaOnnxVadModelConfig {
    SherpaOnnxSileroVadModelConfig silero_vad;
    std::int32_t sample_rate;
    std::int32_t num_threads;
    const char* provider;
    std::int32_t debug;
    SherpaOnnxSileroVadModelConfig ten_vad; // same shape; unused
};

struct SherpaOnnxSpeechSegment {
    std::int32_t start; // in samples since the detector was made
    float* samples;
    std::int32_t n;
};

const char* SherpaOnnxGetVersionStr();
const char* SherpaOnnxGetGitSha1();

const SherpaOnnxOfflineRecognizer*
SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, std::int32_t sample_rate,
                                     const float* samples, std::int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
const SherpaOnnxOfflineRecognizerResult*
SherpaOnnxGetOfflineStreamResult(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* result);

const SherpaOnnxVoiceActivityDetector*
SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* config, float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* detector);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* detector,
                                                   const float* samples, std::int32_t n);
std::int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* detector);
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* detector);
const SherpaOnnxSpeechSegment*
SherpaOnnxVoiceActivityDetectorFront(const SherpaOnnxVoiceActivityDetector* detector);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment);
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* detector);

} // extern "C"

namespace velnor::sherpa {

#define VELNOR_SHERPA_FUNCTIONS(X)                                                                           \
    X(SherpaOnnxGetVersionStr)                                                                               \
    X(SherpaOnnxGetGitSha1)                                                                                  \
    X(SherpaOnnxCreateOfflineRecognizer)                                                                     \
    X(SherpaOnnxDestroyOfflineRecognizer)                                                                    \
    X(SherpaOnnxCreateOfflineStream)                                                                         \
    X(SherpaOnnxDestroyOfflineStream)                                                                        \
    X(SherpaOnnxAcceptWaveformOffline)                                                                       \
    X(SherpaOnnxDecodeOfflineStream)                                                                         \
    X(SherpaOnnxGetOfflineStreamResult)                                                                      \
    X(SherpaOnnxDestroyOfflineRecognizerResult)                                                              \
    X(SherpaOnnxCreateVoiceActivityDetector)                                                                 \
    X(SherpaOnnxDestroyVoiceActivityDetector)                                                                \
    X(SherpaOnnxVoiceActivityDetectorAcceptWaveform)                                                         \
    X(SherpaOnnxVoiceActivityDetectorEmpty)                                                                  \
    X(SherpaOnnxVoiceActivityDetectorPop)                                                                    \
    X(SherpaOnnxVoiceActivityDetectorFront)                                                                  \
    X(SherpaOnnxDestroySpeechSegment)                                                                        \
    X(SherpaOnnxVoiceActivityDetectorFlush)

struct Api {
#define VELNOR_SHERPA_SLOT(name) decltype(&::name) name = nullptr;
    VELNOR_SHERPA_FUNCTIONS(VELNOR_SHERPA_SLOT)
#undef VELNOR_SHERPA_SLOT
};

// Loads `library` and resolves the table; none when that fails, with `error` naming the library or
// function.
std::optional<Api> loadApi(const std::string& library, std::string& error);

// The library for this process (sherpa::libraryPath, beside ONNX Runtime), loaded on the first call
// from any thread, once. Null when it could not be loaded; `loadFailure()` then says why.
const Api* load();
std::string loadFailure();

// The table, for code that has already had a non-null load().
inline const Api& api() {
    return *load();
}

} // namespace velnor::sherpa

// The layout of the pinned release (2.0.3).
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, tokens) == 96);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, num_threads) == 104);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, debug) == 108);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, provider) == 112);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, model_type) == 120);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, telespeech_ctc) == 144);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 624);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config) == 8);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, max_active_paths) == 536);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hotwords_file) == 544);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hotwords_score) == 552);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, rule_fsts) == 560);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, rule_fars) == 568);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hr) == 584);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, ctc_fst_decoder_config) == 608);
static_assert(sizeof(SherpaOnnxSileroVadModelConfig) == 32);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(offsetof(SherpaOnnxVadModelConfig, sample_rate) == 32);
static_assert(offsetof(SherpaOnnxVadModelConfig, num_threads) == 36);
static_assert(offsetof(SherpaOnnxVadModelConfig, provider) == 40);
static_assert(offsetof(SherpaOnnxVadModelConfig, debug) == 48);
static_assert(offsetof(SherpaOnnxVadModelConfig, ten_vad) == 56);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);
static_assert(offsetof(SherpaOnnxSpeechSegment, samples) == 8);
static_assert(offsetof(SherpaOnnxSpeechSegment, n) == 16);
