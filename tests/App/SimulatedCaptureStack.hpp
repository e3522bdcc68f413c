#pragma once

// The coordinator's capture stack on the simulated Mac in mock time: the built-in microphone and a
// meeting application playing through the system-audio tap, all on the rig's ManualScheduler.

#include "App/AppPlatform.hpp"
#include "App/MeetingCaptureStack.hpp"
#include "Capture/CaptureEngine.hpp"
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Capture/Fixtures/TapRig.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Sim/FaultInjectingExtAudioFileService.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <memory>

namespace velnor {

class QuietPermission final : public SystemAudioPermissionChecking {
public:
    void setRecording(bool) override {}
    void noteObservedSound() override {}
};

struct SimulatedCaptureStack {
    // Recordings whose folder cannot be resolved go to "Fallback" in the home.
    TempHome home;
    SndfileExtAudioFileService realFiles;
    sim::FaultInjectingExtAudioFileService audioFiles{realFiles};
    MicrophoneRig rig;
    TapRig tapRig{rig.scheduler, *rig.hardware};
    QuietPermission permission;
    std::shared_ptr<RecordingTimeline> timeline =
        std::make_shared<RecordingTimeline>([this] { return rig.hostSeconds(); });
    // The coordinator's own stack on this Mac, its microphone engine the rig's.
    std::shared_ptr<CaptureEngine> engine = MeetingCaptureStack::make(
        AudioCapturePlatform{
            .hardware = *rig.hardware,
            .captureDevices = *rig.hardware,
            .makeMicrophoneEngine =
                [this] { return std::shared_ptr<MicrophoneEngine>(std::shared_ptr<void>(), &rig.engine); },
            .coreAudio = tapRig.audio,
        },
        MeetingCaptureStack::Queues{
            .engine = rig.scheduler.makeExecutor("com.velnor.app.capture"),
            .microphoneControl = rig.control,
            .routeListener = rig.scheduler.makeExecutor(SystemOutputRoutes::kQueueLabel),
            .rebuild = rig.scheduler.makeExecutor(DispatchRebuildQueue::kLabel),
            .tapRelease = rig.scheduler.makeExecutor("com.velnor.app.systemaudiotap.deinit-teardown"),
        },
        audioFiles, permission, rig.scheduler,
        MeetingCaptureStack::Options{
            .resolveRecordingFolder =
                [this](Duration) { return MicrophoneRig::answerFolder(home.path() / "Fallback"); },
            .ownPID = TapRig::kOwnPID,
            .timeline = timeline,
            .sleep = [this](Duration d) { rig.sleeps.push_back(d); },
        });
};

} // namespace velnor
