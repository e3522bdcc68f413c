#pragma once

#include "Capture/CaptureEngine.hpp"
#include "Capture/MicrophoneRecorder.hpp"
#include "Capture/RebuildQueue.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Capture/SystemOutputRoutes.hpp"
#include "Platform/Audio/CoreAudioTapAPI.hpp"

#include <cstdint>
#include <memory>

namespace velnor {

class ExtAudioFileService;
class MicrophoneEngine;
class SystemAudioPermissionChecking;
struct AudioCapturePlatform;

// The meeting coordinator's capture stack on a platform's audio: one capture engine over a microphone
// recorder (a new microphone engine, the platform's device look-ups, the standard retry delays), the
// system-audio tap over the platform's hardware layer, and a new timeline; the microphone's first
// buffer may take 2 s.
class MeetingCaptureStack {
public:
    // Where the stack's parts run (in the application, serial queues with the labels named beside).
    struct Queues {
        Executor& engine;            // the capture engine's own executor
        Executor& microphoneControl; // MicrophoneRecorder::kControlQueueLabel
        Executor& routeListener;     // SystemOutputRoutes::kQueueLabel
        Executor& rebuild;           // DispatchRebuildQueue::kLabel
        Executor& tapRelease;        // where a released tap tears its objects down
    };

    struct Options {
        CaptureEngine::ResolveRecordingFolder resolveRecordingFolder;
        std::int32_t ownPID = 0;
        // The shared timeline of the two tracks; none: a new one on the host clock.
        std::shared_ptr<RecordingTimeline> timeline;
        // The recorder's pauses between opening attempts; none: real sleeps.
        MicrophoneRecorder::Sleep sleep;
    };

    static constexpr double micFirstBufferTimeout = 2.0;

    // The engine; it keeps the rest of the stack alive for as long as it is held, and work of the stack
    // still running after that keeps what it uses. Everything referenced must outlive it.
    static std::shared_ptr<CaptureEngine> make(const AudioCapturePlatform& audio, Queues queues,
                                               ExtAudioFileService& audioFiles,
                                               SystemAudioPermissionChecking& permission, Clock& clock,
                                               Options options);

    MeetingCaptureStack(const MeetingCaptureStack&) = delete;
    MeetingCaptureStack& operator=(const MeetingCaptureStack&) = delete;

private:
    MeetingCaptureStack(const AudioCapturePlatform& audio, Queues queues, ExtAudioFileService& audioFiles,
                        SystemAudioPermissionChecking& permission, Clock& clock, Options options);

    // What every system-audio tap of the stack is built on; each tap holds it, so that a tap's rebuild
    // or teardown still running when the stack is released finds it.
    struct TapParts {
        TapParts(CoreAudioHardware& coreAudio, Executor& routeListener, Executor& rebuild)
            : api(coreAudio)
            , routes(coreAudio, routeListener)
            , rebuildQueue(rebuild) {}
        SystemCoreAudioTapAPI api;
        SystemOutputRoutes routes;
        ExecutorRebuildQueue rebuildQueue;
    };

    // The recorder owns the microphone engine.
    std::shared_ptr<MicrophoneRecorder> recorder_;
    std::shared_ptr<CaptureEngine> engine_;
};

} // namespace velnor
