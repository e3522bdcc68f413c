#pragma once

// The speech library as the recogniser sees it: an offline recogniser shared by every recognition and a
// voice-activity detector per recognition. Behind an interface so that tests can stand in for a library
// that refuses a model.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace velnor {

// How an offline transducer recogniser is made. Defaults are the meeting recogniser's.
struct RecognizerSettings {
    std::int32_t sampleRate = 16000;
    std::int32_t featureDim = 64;
    std::filesystem::path encoder;
    std::filesystem::path decoder;
    std::filesystem::path joiner;
    std::filesystem::path tokens;
    std::string modelType = "nemo_transducer";
    std::int32_t numThreads = 1;
    bool debug = false;
    std::string provider = "cpu";
    std::string decodingMethod = "greedy_search";
    std::int32_t maxActivePaths = 4;

    // The transducer files of the model folder, with absolute paths.
    static RecognizerSettings forModel(const std::filesystem::path& folder, std::int32_t numThreads);
};

// How a Silero voice-activity detector is made. Defaults are the meeting recogniser's.
struct VoiceDetectorSettings {
    std::filesystem::path model;
    float threshold = 0.5f;
    float minSilenceDuration = 0.1f;
    float minSpeechDuration = 0.25f;
    std::int32_t windowSize = 512;
    float maxSpeechDuration = 20.0f;
    std::int32_t sampleRate = 16000;
    std::int32_t numThreads = 1;
    std::string provider = "cpu";
    bool debug = false;
    float bufferSeconds = 60.0f;

    // "silero_vad.onnx" in the model folder.
    static VoiceDetectorSettings forModel(const std::filesystem::path& folder);
};

// Safe to share between threads: every decode uses a stream of its own.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // The text of one piece of audio, as the library gives it. Throws TranscriptionError when the
    // library fails.
    virtual std::string decode(std::span<const float> samples, std::int32_t sampleRate) const = 0;
};

// One stretch of speech the detector found; its samples stay valid while the object lives.
class DetectedSpeech {
public:
    DetectedSpeech(std::int64_t startSample, std::span<const float> samples,
                   std::shared_ptr<const void> owner)
        : startSample_(startSample)
        , samples_(samples)
        , owner_(std::move(owner)) {}

    // Samples since the detector was made.
    std::int64_t startSample() const { return startSample_; }
    std::span<const float> samples() const { return samples_; }

private:
    std::int64_t startSample_;
    std::span<const float> samples_;
    std::shared_ptr<const void> owner_;
};

// One per recognition; not thread-safe. Members throw TranscriptionError when the library fails.
class VoiceDetector {
public:
    virtual ~VoiceDetector() = default;
    virtual void acceptWaveform(std::span<const float> samples) = 0;
    // True when no detected stretch is waiting.
    virtual bool empty() = 0;
    // The oldest waiting stretch; call only when not empty.
    virtual DetectedSpeech front() = 0;
    virtual void pop() = 0;
    // Ends the input: a stretch still open becomes detected.
    virtual void flush() = 0;
};

class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    // Null when the library refuses the model. Throws TranscriptionError when the library cannot be used
    // (another version than the one pinned) or fails.
    virtual std::shared_ptr<const SpeechRecognizer> makeRecognizer(const RecognizerSettings& settings) = 0;
    // Null when the library refuses the model; throws as makeRecognizer.
    virtual std::unique_ptr<VoiceDetector> makeVoiceDetector(const VoiceDetectorSettings& settings) = 0;
};

} // namespace velnor
