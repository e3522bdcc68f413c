/*
 * Puts together the meeting coordinator with the capture engine and the processing services it
 * depends on, all in one constructor with an empty body. Members are built in the order the struct
 * declares them, so the file service, permission, merger, persistence and processing queue exist
 * before the service bundles and the coordinator that are given them. Settings that may change,
 * such as model availability and server recognition, are passed as callbacks and asked when
 * needed. Teardown runs in the reverse order, with the coordinator going first.
 */
#include "App/Shell/AppDelegateMeetingStack.hpp"

#include "App/Meeting/MeetingCaptureStack.hpp"
#include "Capture/MicrophoneRecorder.hpp"
#include "Capture/RebuildQueue.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Capture/SystemOutputRoutes.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Permissions/SystemAudioPermission.hpp"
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

// Translates the platform into what the capture stack needs. The folder callback keeps a reference
// to storage and the file service and permission are passed on by reference, so the caller has to
// keep all three alive as long as the engine; the meeting stack does so by declaring audioFiles
// before the coordinator.
std::shared_ptr<CaptureEngine> makeCaptureEngine(const AppPlatform& platform, const StorageLocations& storage,
                                                 ExtAudioFileService& audioFiles,
                                                 SystemAudioPermissionChecking& permission) {
    // A timeline is made only if the platform supplies a host clock for audio; otherwise the
    // pointer is null. The sleep option is left empty on purpose of the stack's own choice, and
    // the process id is this process's own.
    MeetingCaptureStack::Options options{
        .resolveRecordingFolder = [&storage](Duration timeout) -> Task<std::filesystem::path> {
            // Storage resolves a whole recording target, but the engine needs just the folder, so
            // only the directory is handed back. The coordinator gets the full target through its
            // own callback.
            co_return (co_await storage.resolveRecordingTarget(timeout)).directory;
        },
        .ownPID = static_cast<std::int32_t>(::getpid()),
        .timeline = platform.audioHostSeconds ? std::make_shared<RecordingTimeline>(platform.audioHostSeconds)
                                              : nullptr,
        .sleep = {},
    };
    // Each kind of capture work has its own serial queue, so steps of one kind stay in order
    // without waiting behind another kind. Releasing a tap, for example, does not take a turn on
    // the engine's queue.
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

// The order of the initialisers follows the struct and must stay so: serverRecognition and sending
// are given persistence, and the coordinator is given both of them along with processing and
// merger. capturePermission is a reference to the process-wide permission object, so the stack
// does not own it and its verdict outlives the stack. noteRecordingTarget is moved on to the
// coordinator and is empty afterwards.
AppDelegate::MeetingStack::MeetingStack(
    const AppServices& services, SettingsManager& settings, SleepBlocker& sleepBlocker,
    std::function<void(const MeetingCoordinator::RecordingTarget&)> noteRecordingTarget)
    : capturePermission(SystemAudioPermission::shared())
    , merger(SystemLog("com.velnor.app", "AudioMerger"))
    , persistence(services.platform.fileSystem)
    , processing(std::string(processingQueueLabel), Priority::utility)
    , serverRecognition{.serverClient = services.server,
                        .persistence = persistence,
                        .fileSystem = services.platform.fileSystem,
                        .notifications = services.notifications,
                        .audioQueue = services.pendingAudioUploads,
                        .clock = services.platform.clock,
                        .background = processing,
                        .temporaryFolder = services.temporaryFolder}
    , sending{.serverClient = services.server,
              .persistence = persistence,
              .fileSystem = services.platform.fileSystem,
              .notifications = services.notifications,
              .transcriptQueue = services.pendingTranscripts,
              .clock = services.platform.clock,
              .countTranscriptSent =
                  [&diagnostics = services.clientDiagnostics] {
                      // Adds one for each call. Only the diagnostics object is captured, so the
                      // callback does not depend on the stack itself.
                      diagnostics.count(ClientCounter::transcriptsSent, 1);
                  }}
    , coordinator(MeetingCoordinator::Dependencies{
          .mainQueue = services.mainQueue,
          .startMeasureQueue = services.platform.serialQueue("com.velnor.app.coordinator.measure-start"),
          .watchMeasureQueue = services.platform.serialQueue("com.velnor.app.coordinator.measure-watch"),
          .settings = settings,
          .gigaamAvailable =
              [defaults = services.standardDefaults, bundle = services.platform.bundle] {
                  // The closure keeps its own captures of the defaults and the bundle and puts the
                  // question at each call, so a model that becomes available later can be noticed
                  // without a new coordinator.
                  return GigaAMModel::isAvailable(defaults, bundle);
              },
          .systemAudioAccess = SystemAudioAccess::asking(
              [&permission = capturePermission](Duration timeout) { return permission.check(timeout); }),
          .captureDevices = services.platform.audio.captureDevices,
          .captureEngine =
              makeCaptureEngine(services.platform, services.storage, audioFiles, capturePermission),
          .resolveRecordingTarget = [&storage = services.storage](
                                        Duration timeout) { return storage.resolveRecordingTarget(timeout); },
          .noteRecordingTarget = std::move(noteRecordingTarget),
          .fileSystem = services.platform.fileSystem,
          .diagnostics = services.clientDiagnostics,
          .notifications = services.notifications,
          .sleepBlocker = sleepBlocker,
          .pipeline =
              MeetingCoordinator::PipelineParts{
                  .background = processing,
                  .transcriber = services.transcriber,
                  .merger = merger,
                  .persistence = persistence,
                  .serverRecognition = serverRecognition,
                  .sending = sending,
                  .systemAudioDenied = [&permission = capturePermission](Duration timeout) -> Task<bool> {
                      auto checking = permission.check(timeout);
                      // Only the verdict denied gives true. Every other result of the check gives
                      // false, so an unclear answer is not reported as a denial.
                      co_return (co_await std::move(checking)) == SystemAudioProbeResult::denied();
                  },
                  .serverAsrProvider =
                      [&pollWorker = services.pollWorker] { return pollWorker.serverAsrEnabled().get(); },
              },
      }) {}

// Members go in reverse order: coordinator, sending, serverRecognition, then the processing queue,
// and only after it persistence, merger and the audio file service. Moving a member in the struct
// changes this order.
AppDelegate::MeetingStack::~MeetingStack() = default;

} // namespace velnor
