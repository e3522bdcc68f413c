/*
 * Builds the objects a meeting recording is captured with and hands out the capture engine alone.
 * The microphone recorder is made first and goes into the engine as a ready part, while
 * system-audio taps come from a factory the engine calls. The taps share one set of hardware,
 * route and rebuild parts. Permission and device look-ups are closures, so they are evaluated when
 * the engine asks, not while the stack is built.
 */
#include "App/Meeting/MeetingCaptureStack.hpp"

#include "App/Meeting/AudioCapturePlatform.hpp"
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
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    std::shared_ptr<MeetingCaptureStack> stack(
        new MeetingCaptureStack(audio, queues, audioFiles, permission, clock, std::move(options)));
    // Aliasing pointer: it points at the engine but counts references on the stack, so dropping
    // the last copy destroys the stack with its recorder and engine members.
    return std::shared_ptr<CaptureEngine>(stack, stack->engine_.get());
}

MeetingCaptureStack::MeetingCaptureStack(const AudioCapturePlatform& audio, Queues queues,
                                         ExtAudioFileService& audioFiles,
                                         SystemAudioPermissionChecking& permission, Clock& clock,
                                         Options options)
    : recorder_(std::make_shared<MicrophoneRecorder>(
          audio.makeMicrophoneEngine(), MicrophoneDevices::system(audio.hardware, audio.captureDevices),
          MicrophoneRecorder::defaultRetryDelays(), queues.microphoneControl, clock,
          std::move(options.sleep))) {
    CaptureDevices* captureDevices = &audio.captureDevices;
    // Shared rather than a member, because the factory and the taps hold it too and may need it
    // after the stack is gone.
    auto tapParts = std::make_shared<TapParts>(audio.coreAudio, queues.routeListener, queues.rebuild);
    engine_ = std::make_shared<CaptureEngine>(CaptureEngine::Dependencies{
        .executor = queues.engine,
        .microphone = recorder_,
        .timeline = options.timeline ? std::move(options.timeline) : std::make_shared<RecordingTimeline>(),
        .audioFiles = audioFiles,
        .makeSystemTap =
            [parts = std::move(tapParts), &clock, ownPID = options.ownPID, release = &queues.tapRelease] {
                // The references in Queues name the executors themselves, so the captured address
                // of tapRelease stays good after the by-value queues parameter is gone. The same
                // parts object is passed as owner, which keeps api, routes and rebuildQueue alive
                // for this tap.
                return std::make_shared<SystemAudioTap>(SystemAudioTap::Dependencies{
                    .api = parts->api,
                    .routes = parts->routes,
                    .rebuildQueue = parts->rebuildQueue,
                    .rebuildTiming = {},
                    .ownPID = ownPID,
                    .clock = clock,
                    .releaseQueue = *release,
                    .owner = parts,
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
