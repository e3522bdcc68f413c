#pragma once

#include "Capture/SystemAudioSource.hpp"
#include "Capture/WriteFailureTracker.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Clock.hpp"
#include "Support/Dates.hpp"
#include "Support/SystemLog.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velnor {

class AudioFileWriter;
class Executor;
class ExtAudioFileService;
class FirstBufferGate;
class MicrophoneRecorder;
class PcmBuffer;
class RecordingTimeline;
class SystemAudioPermissionChecking;
template <class T> class Task;

// Records one meeting at a time as two track files on one timeline: the microphone, and the
// computer's own sound when a system-audio source can be had (otherwise the microphone alone). Its
// state lives on its executor: every operation hops there, and other operations may run while one is
// suspended. Audio buffers never pass through the executor: they are written on the threads that
// deliver them, and what those threads must report reaches the engine in work posted to it. Make it
// with std::make_shared: the audio threads hold it weakly.
class CaptureEngine : public std::enable_shared_from_this<CaptureEngine> {
public:
    struct State {
        enum class Kind { idle, starting, recording, failed };
        Kind kind = Kind::idle;
        std::string lostReason; // when failed

        // captureLost with the reason, when failed.
        std::optional<CaptureEngineError> error() const;
        bool operator==(const State&) const = default;
    };

    // Shared: a source may hand weak references to itself to its audio thread and rebuild queue.
    using MakeSystemTap = std::function<std::shared_ptr<SystemAudioSource>()>;
    using MicrophoneAuthorized = std::function<Task<bool>()>;
    // The folder for a new recording, decided within about `timeout`; never fails.
    using ResolveRecordingFolder = std::function<Task<std::filesystem::path>(Duration timeout)>;
    using ResolveMicrophoneID =
        std::function<std::optional<std::string>(const std::optional<std::string>& preferred)>;

    struct Dependencies {
        Executor& executor;
        std::shared_ptr<MicrophoneRecorder> microphone;
        std::shared_ptr<RecordingTimeline> timeline;
        ExtAudioFileService& audioFiles;
        MakeSystemTap makeSystemTap;
        MicrophoneAuthorized microphoneAuthorized;
        SystemAudioPermissionChecking& permission;
        double micFirstBufferTimeout = 2.0;
        ResolveRecordingFolder resolveRecordingFolder;
        ResolveMicrophoneID resolveMicrophoneID;
        // The wall clock that dates recordings, and the zone of their folder and base names.
        Clock& clock;
        TimeZone timeZone = TimeZone::current();
    };

    static constexpr double kFolderResolutionTimeout = 3.0;
    static constexpr Duration kFirstBufferPoll = std::chrono::milliseconds(10);

    explicit CaptureEngine(Dependencies dependencies);
    ~CaptureEngine();
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    // Starts a recording into `recordingsDirectory` (none: the folder resolution decides). Throws
    // CaptureEngineError, AudioFileWriterError, the file system's or the microphone's error, each after
    // a full clean-up. A system-audio source that cannot start leaves a microphone-only recording.
    Task<void> start(std::optional<std::string> preferredMicrophoneID,
                     std::optional<std::filesystem::path> recordingsDirectory, bool captureSystemAudio);
    // Closes both tracks and returns their locations (mic, system). Throws notRecording while idle or
    // starting, missingFileURLs without locations.
    Task<std::pair<std::filesystem::path, std::filesystem::path>> stop();
    Task<void> pause();
    Task<void> resume();

    Task<State> state();
    Task<std::optional<std::filesystem::path>> currentMicURL();
    Task<std::optional<std::string>> systemAudioFailure();
    Task<bool> systemAudioSkipped();

    // The owner's handlers; none clears one. A stream failure that happened before a handler was
    // installed is handed to the next one installed.
    Task<void> setStreamFailedHandler(std::function<void(const std::string& reason)> handler);
    Task<void> setDeviceSwitchedHandler(std::function<void(const std::string& name)> handler);
    Task<void> setSystemAudioSuspectedHandler(std::function<void()> handler);
    Task<void> setMicrophoneUnresponsiveHandler(std::function<void()> handler);

    // Reports, on the engine's executor. Each acts only while recording.
    void reportFailure(const std::string& reason);
    // Taken while recording; not yet while starting (the start collects it); never otherwise (the
    // capture is already lost or over).
    WriteFailureTracker::Answer reportWriteFailure(const std::string& source, const std::string& reason);
    void reportDeviceSwitched(const std::string& name);
    void reportMicrophoneUnresponsive();
    // The system-audio suspicion, at most once per recording.
    void reportSilence();
    void noteGrantIfSoundHeard();
    // The source's own check for silence after sound, while recording.
    void checkSilenceAfterSound();
    bool shouldReportSilence() const;
    // A running source that looks refused and never heard sound.
    bool systemAudioLooksBlocked() const;
    // Every kSilenceWatchdogInterval while recording: the grant, the source's silence check and the
    // suspicion. Replaces a running watchdog.
    void startSilenceWatchdog();

    static constexpr Duration kSilenceWatchdogInterval = std::chrono::seconds(5);

    // The first of "recording_<timestamp>", "recording_<timestamp>-2", ... for which none of the
    // recording's files exists in `dayFolder`.
    static std::string uniqueBaseName(const std::filesystem::path& dayFolder, const std::string& timestamp);

private:
    struct MicLossNote;
    void cleanUpFailedStart();
    void stopSystemTap();
    void cancelSilenceWatchdog();
    void runSilenceCheck();
    void installMicrophoneHandlers();
    void reportDueWriteFailures();
    std::string statusWord() const;
    std::function<void(const PcmBuffer&, const std::optional<AudioTimeStamp>&)> makeMicHandler();
    SystemAudioSource::SampleHandler makeSystemHandler();

    Dependencies deps_;
    SystemLog logger_{"com.velnor.app", "CaptureEngine"};
    State state_;
    std::shared_ptr<AudioFileWriter> micWriter_;
    std::shared_ptr<AudioFileWriter> systemWriter_;
    std::optional<std::filesystem::path> micURL_;
    std::optional<std::filesystem::path> systemURL_;
    std::shared_ptr<SystemAudioSource> systemTap_;
    std::optional<std::string> systemAudioFailure_;
    bool systemAudioSkipped_ = false;
    std::function<void(const std::string&)> onStreamFailed_;
    std::function<void()> onSystemAudioSuspected_;
    std::function<void()> onMicrophoneUnresponsive_;
    std::function<void(const std::string&)> onDeviceSwitched_;
    bool failureUndelivered_ = false;
    bool grantNoted_ = false;
    bool micUnresponsiveReported_ = false;
    bool silenceReported_ = false;
    CancelToken silenceWatchdog_;
    std::shared_ptr<WriteFailureTracker> micTracker_;
    std::shared_ptr<WriteFailureTracker> systemTracker_;
    std::shared_ptr<FirstBufferGate> gate_;
    std::shared_ptr<MicLossNote> micLoss_;
};

} // namespace velnor
