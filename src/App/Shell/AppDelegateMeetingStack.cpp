#include "App/Shell/AppDelegateMeetingStack.hpp"

#include "App/AppEnvironment.hpp"
#include "App/Meeting/MeetingCaptureStack.hpp"
#include "Capture/MicrophoneRecorder.hpp"
#include "Capture/RebuildQueue.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Capture/SystemOutputRoutes.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Transcription/GigaAMTranscriber.hpp"

#include <unistd.h>

namespace velnor {

namespace {

std::shared_ptr<CaptureEngine> makeCaptureEngine(const AppPlatform& platform, const StorageLocations& storage,
                                                 ExtAudioFileService& audioFiles,
                                                 SystemAudioPermissionChecking& permission) {
    MeetingCaptureStack::Options options{
        .resolveRecordingFolder = [&storage](Duration timeout) -> Task<std::filesystem::path> {
            co_return (co_await storage.resolveRecordingTarget(timeout)).directory;
        },
        .ownPID = static_cast<std::int32_t>(::getpid()),
        .timeline = platform.audioHostSeconds ? std::make_shared<RecordingTimeline>(platform.audioHostSeconds)
                                              : nullptr,
        .sleep = {},
    };
    return MeetingCaptureStack::make(
        platform.audio,
        MeetingCaptureStack::Queues{
            .engine = platform.serialQueue("com.velnor.app.capture"),
            .microphoneControl = platform.serialQueue(std::string(MicrophoneRecorder::kControlQueueLabel)),
            .routeListener = platform.serialQueue(SystemOutputRoutes::kQueueLabel),
            .rebuild = platform.serialQueue(DispatchRebuildQueue::kLabel),
            .tapRelease = platform.serialQueue("com.velnor.app.systemaudiotap.deinit-teardown"),
        },
        audioFiles, permission, platform.clock, std::move(options));
}

} // namespace

AppDelegate::MeetingStack::MeetingStack(
    AppEnvironment& environment, SettingsManager& settings, SleepBlocker& sleepBlocker,
    std::function<void(const MeetingCoordinator::RecordingTarget&)> noteRecordingTarget)
    : merger(SystemLog("com.velnor.app", "AudioMerger"))
    , persistence(environment.platform().fileSystem)
    , processing(std::string(processingQueueLabel), Priority::utility)
    , serverRecognition{.serverClient = environment.server(),
                        .persistence = persistence,
                        .fileSystem = environment.platform().fileSystem,
                        .notifications = environment.notifications(),
                        .audioQueue = environment.pendingAudioUploads(),
                        .clock = environment.platform().clock,
                        .background = processing,
                        .temporaryFolder = environment.temporaryFolder()}
    , sending{.serverClient = environment.server(),
              .persistence = persistence,
              .fileSystem = environment.platform().fileSystem,
              .notifications = environment.notifications(),
              .transcriptQueue = environment.pendingTranscripts(),
              .clock = environment.platform().clock,
              .countTranscriptSent =
                  [&diagnostics = environment.clientDiagnostics()] {
                      diagnostics.count(ClientCounter::transcriptsSent, 1);
                  }}
    , coordinator(MeetingCoordinator::Dependencies{
          .mainQueue = environment.mainQueue(),
          .startMeasureQueue = environment.platform().serialQueue("com.velnor.app.coordinator.measure-start"),
          .watchMeasureQueue = environment.platform().serialQueue("com.velnor.app.coordinator.measure-watch"),
          .settings = settings,
          .gigaamAvailable =
              [defaults = environment.standardDefaults(), bundle = environment.platform().bundle] {
                  return GigaAMModel::isAvailable(defaults, bundle);
              },
          // The permissions subsystem answers this once it exists; until then a start records both
          // tracks and an empty system track reads as silence.
          .systemAudioAccess = {[]() -> Task<SystemAudioProbeResult> {
              co_return SystemAudioProbeResult::granted();
          }},
          .captureDevices = environment.platform().audio.captureDevices,
          .captureEngine =
              makeCaptureEngine(environment.platform(), environment.storage(), audioFiles, capturePermission),
          .resolveRecordingTarget = [&storage = environment.storage()](
                                        Duration timeout) { return storage.resolveRecordingTarget(timeout); },
          .noteRecordingTarget = std::move(noteRecordingTarget),
          .fileSystem = environment.platform().fileSystem,
          .diagnostics = environment.clientDiagnostics(),
          .notifications = environment.notifications(),
          .sleepBlocker = sleepBlocker,
          .pipeline =
              MeetingCoordinator::PipelineParts{
                  .background = processing,
                  .transcriber = environment.transcriber(),
                  .merger = merger,
                  .persistence = persistence,
                  .serverRecognition = serverRecognition,
                  .sending = sending,
                  .systemAudioDenied = [](Duration) -> Task<bool> { co_return false; },
                  .serverAsrProvider =
                      [&pollWorker = environment.pollWorker()] {
                          return pollWorker.serverAsrEnabled().get();
                      },
              },
      }) {}

AppDelegate::MeetingStack::~MeetingStack() = default;

} // namespace velnor
