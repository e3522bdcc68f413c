#pragma once

#include "Models/ProcessingJob.hpp"
#include "Support/Clock.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class AudioMerger;
class ClientDiagnostics;
class Executor;
class FileSystem;
class NotificationPosting;
class TranscriptionProvider;
class TranscriptPersistence;
struct ServerRecognitionServices;
struct TranscriptSendingServices;

// Turns stopped recordings into delivered transcripts.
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
    };

    // Recognises, merges, stores, mixes and sends one recording, or hands it to server recognition.
    // Runs on `services.mainQueue` and never fails: every outcome goes to the job state, the logs, the
    // banners and `onProcessingFailure`. Cancelling the task cancels the recognitions only.
    static Task<void> process(ProcessingJob job, std::function<void(Stage)> update,
                              std::function<void(double)> updateProgress, ProcessingServices& services);
};

} // namespace velnor
