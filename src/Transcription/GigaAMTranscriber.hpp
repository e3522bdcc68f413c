#pragma once

#include "Support/Clock.hpp"
#include "Transcription/TranscriptionProvider.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velnor {

class AudioBlockSource;
class BundleInfo;
class ChildProcesses;
class Executor;
class FileSystem;
class LogSink;
class SpeechEngine;
class SpeechRecognizer;
class UserDefaults;
class VoiceDetector;

// The local recogniser: the Russian GigaAM transducer and a Silero voice-activity detector through the
// speech library. The model is loaded once and shared by every recognition; each recognition streams
// its file in 10 s blocks of 16 kHz mono, cuts it into stretches of speech with a detector of its own
// and recognises each stretch (split further when longer than 30 s) as one segment. Recognitions run
// side by side on the injected concurrent queue ("com.velnor.app.gigaam" in the application).
class GigaAMTranscriber final : public TranscriptionProvider {
public:
    static constexpr std::int32_t sampleRate = 16000;
    static constexpr std::size_t windowSamples = 512;
    static constexpr std::uint32_t blockFrames = 160000;
    static constexpr double maxPieceSeconds = 30.0;
    static constexpr std::string_view queueLabel = "com.velnor.app.gigaam";

    // A piece of a stretch of speech: its first sample's index in the file's 16 kHz stream and its
    // samples.
    struct SpeechPiece {
        std::int64_t startSample = 0;
        std::vector<float> samples;
        bool operator==(const SpeechPiece&) const = default;
    };

    using AudioOpener = std::function<std::unique_ptr<AudioBlockSource>(const std::filesystem::path&)>;

    struct Options {
        // Where the model is; none when there is none.
        std::function<std::optional<std::filesystem::path>()> modelDirectoryProvider;
        std::int32_t numThreads = 1;
        // Throws when the model in the folder must not be loaded.
        std::function<void(const std::filesystem::path&)> integrityCheck;
        std::shared_ptr<SpeechEngine> engine;
        // Opens a file as 16 kHz mono blocks of blockFrames frames.
        AudioOpener openAudio;
        // The system log; null means the process default.
        LogSink* systemLog = nullptr;
    };

    // `inferenceQueue` runs the recognitions (a concurrent queue); `clock` times them. Both must outlive
    // the transcriber, and so must the transcriber its recognitions.
    GigaAMTranscriber(Options options, Executor& inferenceQueue, Clock& clock);
    ~GigaAMTranscriber() override;
    GigaAMTranscriber(const GigaAMTranscriber&) = delete;
    GigaAMTranscriber& operator=(const GigaAMTranscriber&) = delete;

    // The application's wiring: the bundle's model folder (GigaAMModel::locate), the integrity gate with
    // the user defaults, the current build and the probe program, the speech library, defaultThreads.
    // `processes` runs the probe program and must outlive the options.
    static Options defaultOptions(const BundleInfo& bundle, const UserDefaults& defaults,
                                  FileSystem& fileSystem, ChildProcesses& processes,
                                  LogSink* systemLog = nullptr);

    // The process-wide instance the composition root installed (SharedInstance<GigaAMTranscriber>).
    static GigaAMTranscriber& shared();

    // 4 with 8 or more active cores, 2 with fewer than 4, otherwise half of them.
    static std::int32_t defaultThreads();
    static std::int32_t defaultThreads(unsigned activeCores);

    // Loads the model unless the same folder is loaded already; serialised. Throws TranscriptionError
    // (modelNotLoaded, the integrity gate's error, modelCorrupt when the library refuses the model).
    void loadModel();

    Task<std::vector<TranscriptSegment>> transcribe(std::filesystem::path audioURL,
                                                    std::optional<std::string> language,
                                                    Progress onProgress) override;
    using TranscriptionProvider::transcribe;

    // Cuts `samples` (starting at `startSample`) at the quietest 512-sample window of its middle third
    // until no piece is longer than maxSeconds.
    static std::vector<SpeechPiece> splitLongSpeech(std::span<const float> samples, std::int64_t startSample,
                                                    double maxSeconds);

    std::int32_t numThreads() const { return options_.numThreads; }
    std::optional<std::filesystem::path> loadedDirectory() const;

private:
    struct Loaded;
    Loaded loaded() const;
    std::vector<TranscriptSegment> recogniseFile(const std::filesystem::path& audioURL,
                                                 const std::optional<std::string>& language,
                                                 const std::atomic<bool>& cancelled,
                                                 const Progress& onProgress);
    std::vector<TranscriptSegment> recognise(AudioBlockSource& source, const SpeechRecognizer& recognizer,
                                             VoiceDetector& detector, const std::atomic<bool>& cancelled,
                                             const Progress& onProgress);

    Options options_;
    Executor& inferenceQueue_;
    Clock& clock_;
    std::mutex loadLock_;
    mutable std::mutex stateMutex_;
    std::shared_ptr<const SpeechRecognizer> recognizer_;
    std::optional<std::filesystem::path> loadedDirectory_;
};

} // namespace velnor
