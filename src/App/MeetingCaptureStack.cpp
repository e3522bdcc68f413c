#include "App/MeetingCaptureStack.hpp"

#include "App/AppPlatform.hpp"
#include "Capture/CaptureConfiguration.hpp"
#include "Capture/MicrophoneDevices.hpp"
#include "Capture/SystemAudioTap.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Support/Task.hpp"

namespace velnor {

std::shared_ptr<CaptureEngine> MeetingCaptureStack::make(const AudioCapturePlatform& audio, Queues queues,
                                                         ExtAudioFileService& audioFiles,
                                                         SystemAudioPermissionChecking& permission,
                                                         Clock& clock, Options options) {
    std::shared_ptr<MeetingCaptureStack> stack(
        new MeetingCaptureStack(audio, queues, audioFiles, permission, clock, std::move(options)));
    return std::shared_ptr<CaptureEngine>(stack, stack->engine_.get());
}

MeetingCaptureStack::MeetingCaptureStack(const AudioCapturePlatform& audio, Queues queues,
                                         ExtAudioFileService& audioFiles,
                                         SystemAudioPermissionChecking& permission, Clock& clock,
                                         Options options)
    : microphoneEngine_(audio.makeMicrophoneEngine())
    , tapAPI_(audio.coreAudio)
    , routes_(audio.coreAudio, queues.routeListener)
    , rebuildQueue_(queues.rebuild)
    , recorder_(std::make_shared<MicrophoneRecorder>(
          *microphoneEngine_, MicrophoneDevices::system(audio.hardware, audio.captureDevices),
          MicrophoneRecorder::defaultRetryDelays(), queues.microphoneControl, clock,
          std::move(options.sleep))) {
    CaptureDevices* captureDevices = &audio.captureDevices;
    engine_ = std::make_shared<CaptureEngine>(CaptureEngine::Dependencies{
        .executor = queues.engine,
        .microphone = recorder_,
        .timeline = options.timeline ? std::move(options.timeline) : std::make_shared<RecordingTimeline>(),
        .audioFiles = audioFiles,
        .makeSystemTap =
            [this, &clock, ownPID = options.ownPID, release = &queues.tapRelease] {
                return std::make_shared<SystemAudioTap>(SystemAudioTap::Dependencies{
                    .api = tapAPI_,
                    .routes = routes_,
                    .rebuildQueue = rebuildQueue_,
                    .rebuildTiming = {},
                    .ownPID = ownPID,
                    .clock = clock,
                    .releaseQueue = *release,
                });
            },
        .microphoneAuthorized = [captureDevices] { return InputDevices::ensureAuthorized(*captureDevices); },
        .permission = permission,
        .micFirstBufferTimeout = micFirstBufferTimeout,
        .resolveRecordingFolder = std::move(options.resolveRecordingFolder),
        .resolveMicrophoneID =
            [captureDevices](const std::optional<std::string>& preferred) {
                return CaptureConfiguration::resolveMicrophoneID(*captureDevices, preferred);
            },
        .clock = clock,
    });
}

} // namespace velnor
