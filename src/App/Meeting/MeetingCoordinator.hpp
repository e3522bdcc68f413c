#pragma once

#include "App/Meeting/SystemAudioAccess.hpp"
#include "App/Meeting/SystemAudioStartMode.hpp"
#include "Models/Meeting.hpp"
#include "Models/ProcessingJob.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velnor {

class AudioMerger;
class CaptureDevices;
class CaptureEngine;
class ClientDiagnostics;
class Executor;
class FileSystem;
class NotificationPosting;
class ProcessingQueue;
class SettingsManager;
class SleepBlocker;
template <class T> class TaskHandle;
class TranscriptionProvider;
class TranscriptPersistence;
struct ServerRecognitionServices;
struct TranscriptSendingServices;

// The owner of the one meeting recording the application makes at a time: the checks before it
// starts, the capture, pauses, the stop that turns it into a processing job, the "recording" sleep
// assertion, the disk-space watch and the reactions to capture incidents; and the queue whose pipeline
// turns stopped recordings into delivered transcripts. One per process, built and used on the main
// queue; every member runs there. Whatever it hands to other objects (engine handlers, the queue's
// closures, its own timers) holds it weakly.
class MeetingCoordinator {
public:
    using Stage = ProcessingJob::Stage;

    // The speaker of every segment heard on the system track.
    static constexpr std::string_view otherSpeaker = "они:";
    // Shown when the system track holds nothing because the permission is refused.
    static constexpr std::string_view missingSystemAudioText =
        "Голоса собеседников не записались: у Velnor нет разрешения «Запись системного звука» "
        "(Системные настройки → Конфиденциальность и безопасность → Запись экрана и системного звука). "
        "Запись обработана по микрофону.";
    // How long the permission probe may take when the system track is empty.
    static constexpr Duration permissionProbeTimeout = std::chrono::seconds(5);

    // Asks the system-audio permission within the time-out; true only when it is known to be refused.
    using SystemAudioDeniedProbe = std::function<Task<bool>(Duration timeout)>;

    // What one pipeline run works with; the references are borrowed and outlive the run.
    struct ProcessingServices {
        // Where the run's own steps and the user-facing callbacks run.
        Executor& mainQueue;
        // Where the blocking steps (track checks, transcript write, mixing) run, detached from the job.
        Executor& background;
        TranscriptionProvider& transcriber;
        const AudioMerger& merger;
        const TranscriptPersistence& persistence;
        FileSystem& fileSystem;
        ClientDiagnostics& diagnostics;
        NotificationPosting& notifications;
        ServerRecognitionServices& serverRecognition;
        TranscriptSendingServices& sending;
        SystemAudioDeniedProbe systemAudioDenied;
        // The user's name and ":".
        std::string micSpeaker;
        std::function<std::optional<std::string>()> languageProvider;
        std::function<bool()> keepAudioProvider;
        std::function<bool()> serverAsrProvider;
        std::function<void(const std::string&)> onProcessingFailure;
        SystemLog logger{"com.velnor.app", "Processor"};
        // Set on the main queue by the stall handler, which notes the stall's own reason in the job
        // state: the cancellation that ends the run then leaves that reason in place.
        bool stalled = false;
    };

    // Recognises, merges, stores, mixes and sends one recording, or hands it to server recognition.
    // Runs on `services.mainQueue` and never fails: every outcome goes to the job state, the logs, the
    // banners and `onProcessingFailure`. Cancelling the task cancels the recognitions only.
    static Task<void> process(ProcessingJob job, std::function<void(Stage)> update,
                              std::function<void(double)> updateProgress, ProcessingServices& services);

    // --- Recording control ---

    // What the menu, the icon and the banners show of the recording.
    struct State {
        enum class Kind { idle, recording, error };
        Kind kind = Kind::idle;
        Date startedAt{};    // with recording: when the start decided to record
        std::string message; // with error: shown to the user

        static State idle() { return {}; }
        static State recording(Date startedAt) { return {Kind::recording, startedAt, {}}; }
        static State error(std::string message) { return {Kind::error, {}, std::move(message)}; }
        bool isRecording() const { return kind == Kind::recording; }
        bool isError() const { return kind == Kind::error; }
        friend bool operator==(const State&, const State&) = default;
    };

    using RecordingTarget = StorageLocations::RecordingTarget;

    // What every job's pipeline runs with besides what the coordinator supplies (the main queue, the
    // diagnostics, the banners, the files, the settings' providers and the failure handler).
    struct PipelineParts {
        Executor& background;
        TranscriptionProvider& transcriber;
        const AudioMerger& merger;
        const TranscriptPersistence& persistence;
        ServerRecognitionServices& serverRecognition;
        TranscriptSendingServices& sending;
        SystemAudioDeniedProbe systemAudioDenied;
        // Whether the server recognises recordings itself (the poll worker's flag), read per job.
        std::function<bool()> serverAsrProvider;
    };

    // Everything referenced must outlive the coordinator.
    struct Dependencies {
        Executor& mainQueue;
        // Free-space measurements run here, off the main queue: before a start, and during the watch.
        Executor& startMeasureQueue;
        Executor& watchMeasureQueue;
        SettingsManager& settings;
        // Whether the speech model is usable (GigaAMModel::isAvailable).
        std::function<bool()> gigaamAvailable;
        SystemAudioAccess systemAudioAccess;
        // The microphone permission and its prompt.
        CaptureDevices& captureDevices;
        // The capture stack, kept for the life of the process.
        std::shared_ptr<CaptureEngine> captureEngine;
        // The folder of a new recording within the time-out (StorageLocations::resolveRecordingTarget);
        // never fails.
        std::function<Task<RecordingTarget>(Duration timeout)> resolveRecordingTarget;
        // Shows or clears the fallback-folder notice (StorageController::noteRecordingTarget).
        std::function<void(const RecordingTarget&)> noteRecordingTarget;
        // Recordings' files: free space, job states.
        FileSystem& fileSystem;
        ClientDiagnostics& diagnostics;
        NotificationPosting& notifications;
        SleepBlocker& sleepBlocker;
        PipelineParts pipeline;
        SystemLog logger{"com.velnor.app", "Coordinator"};
    };

    static constexpr Duration recordingTargetTimeout = std::chrono::seconds(3);
    // A volume that does not tell its free space by then gives no warning rather than a stuck start.
    static constexpr Duration startMeasureTimeout = std::chrono::seconds(3);
    static constexpr Duration diskSpaceCheckInterval = std::chrono::seconds(60);
    static constexpr Duration settlePollInterval = std::chrono::milliseconds(100);
    static constexpr Duration stallCheckInterval = std::chrono::seconds(30);
    static constexpr std::string_view modelMissingText =
        "Файлы модели GigaAM не найдены — переустановите приложение";
    static constexpr std::string_view microphoneDeniedText = "Нет доступа к микрофону";

    explicit MeetingCoordinator(Dependencies dependencies);
    // Stops the disk-space watch; the queue, when made, cancels its pipeline.
    ~MeetingCoordinator();
    MeetingCoordinator(const MeetingCoordinator&) = delete;
    MeetingCoordinator& operator=(const MeetingCoordinator&) = delete;

    PublishedView<State> state() { return PublishedView(state_); }
    // The last recording or processing failure; kept until replaced, a successful start, or acknowledged.
    PublishedView<std::optional<std::string>> lastFailure() { return PublishedView(lastFailure_); }
    PublishedView<bool> isPaused() { return PublishedView(isPaused_); }

    // Starts a recording after its checks. True when one was started (also when a stop asked for during
    // the start was applied at once); false when a recording runs or a start is under way. Throws
    // RecordingError, or the capture engine's error.
    Task<bool> startRecording(SystemAudioStartMode mode);
    bool isStartingRecording() const { return isStarting_; }
    // A stop is under way.
    bool isStopping() const { return isStopping_; }
    // Returns once no start is under way, or after `timeout`; looks every 100 ms, cancelled or not.
    Task<void> waitUntilStartSettles(Duration timeout);
    void noteFailure(std::string message);
    void acknowledgeLastFailure();
    bool isMeetingModelReady() const;

    // Stops the running recording and queues its processing job; nothing while none runs; deferred
    // until the start ends while one is under way. Throws the capture engine's error, after which
    // nothing is queued and the state shows the failure.
    Task<void> stopRecording(std::string reason);
    static bool shouldDeferStop(bool isStarting, bool isRecording, bool isStopping);
    // Pauses a running recording, or resumes a paused one; nothing while none runs.
    Task<void> togglePause();
    // Seconds recorded so far without pauses; 0 while none runs.
    double recordedSeconds() const;
    void clearErrorIfQueueDrained();
    // The base name of the recording being made, as soon as its files are named.
    Task<std::set<std::string>> activeRecordingBases();
    // Made on first use.
    ProcessingQueue& processingQueue();
    static std::filesystem::path mergedOutputURL(const std::filesystem::path& micURL);

    // The record of the running recording; for the shell and tests.
    const std::optional<Meeting>& currentMeeting() const { return currentMeeting_; }
    int pauseCount() const { return pauseCount_; }
    int pausedSeconds() const { return pausedSeconds_; }

private:
    using Weak = LifetimeToken<MeetingCoordinator>::Weak;

    Task<void> checkSystemAudioBeforeStart(SystemAudioStartMode mode);
    Task<bool> microphoneAuthorized();
    Task<std::optional<std::int64_t>> measureBeforeStart(std::filesystem::path folder);
    Task<void> installIncidentHandlers();
    Task<void> clearIncidentHandlers();
    void startDiskSpaceWatchdog();
    void cancelDiskSpaceWatchdog();
    static Task<void> watchDiskSpace(Weak weak);
    static void handleStreamFailed(Weak weak, const std::string& reason);
    void announceCaptureLost(const std::string& reason);
    static void stopInOwnTask(Weak weak, std::string reason);
    void showFailure(const std::string& stateText, const std::string& failure);
    void recordProcessingFailure(const std::string& text);
    void handleStall(const ProcessingJob& job);
    std::unique_ptr<ProcessingQueue> makeProcessingQueue();
    static Task<void> runNothing();
    void assertOnMainQueue() const;
    Date now() const;

    Dependencies deps_;
    Published<State> state_;
    Published<std::optional<std::string>> lastFailure_;
    Published<bool> isPaused_{false};
    bool isStarting_ = false;
    bool isStopping_ = false;
    bool pendingStop_ = false;
    std::string pendingStopReason_ = "deferred";
    // A capture lost after the engine started, before the start published the recording.
    std::optional<std::string> captureLostWhileStarting_;
    std::unique_ptr<ProcessingQueue> processingQueue_;
    // The services of each job's pipeline run while it lasts, so that a stall can mark its run.
    std::map<Uuid, std::weak_ptr<ProcessingServices>> pipelineRuns_;
    std::optional<Meeting> currentMeeting_;
    int pauseCount_ = 0;
    int pausedSeconds_ = 0;
    std::optional<Date> pauseStartedAt_;
    std::unique_ptr<TaskHandle<void>> diskSpaceWatchdog_;
    std::optional<std::filesystem::path> activeRecordingsDirectory_;
    LifetimeToken<MeetingCoordinator> self_{this};
};

} // namespace velnor
