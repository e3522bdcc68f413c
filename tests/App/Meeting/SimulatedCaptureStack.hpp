#pragma once

// The coordinator's capture stack on the simulated Mac in mock time: the built-in microphone and a
// meeting application playing through the system-audio tap, all on the rig's ManualScheduler.

#include "App/Meeting/AudioCapturePlatform.hpp"
#include "App/Meeting/MeetingCaptureStack.hpp"
#include "Capture/CaptureEngine.hpp"
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Capture/Fixtures/TapRig.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/Audio/MicrophoneEngine.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Sim/FaultInjectingExtAudioFileService.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <functional>
#include <memory>

namespace velnor {

class QuietPermission final : public SystemAudioPermissionChecking {
public:
    void setRecording(bool) override {}
    void noteObservedSound() override {}
};

// The microphone engine a stack owns, as the application's stack owns a new one: a front for the rig's
// engine that calls `onRestart` when the recorder's control queue takes the input tap away.
class OwnedMicrophoneEngine final : public MicrophoneEngine {
public:
    OwnedMicrophoneEngine(MicrophoneEngine& engine, Executor& control, std::function<void()>& onRestart)
        : engine_(engine)
        , control_(control)
        , onRestart_(onRestart) {}

    bool isRunning() const override { return engine_.isRunning(); }
    AudioStreamDescription inputFormat() const override { return engine_.inputFormat(); }
    std::optional<AudioDeviceID> activeInputDevice() const override { return engine_.activeInputDevice(); }
    NotificationCenter& notificationObject() override { return engine_.notificationObject(); }
    std::optional<std::string> activeInputDeviceName() const override {
        return engine_.activeInputDeviceName();
    }
    OSStatus selectInputDevice(AudioDeviceID device) override { return engine_.selectInputDevice(device); }
    void installTap(std::uint32_t bufferSize, const AudioStreamDescription& format,
                    AudioTapBlock block) override {
        engine_.installTap(bufferSize, format, std::move(block));
    }
    void removeTap() override {
        if (control_.isCurrent() && onRestart_)
            onRestart_();
        engine_.removeTap();
    }
    void prepare() override { engine_.prepare(); }
    void start() override { engine_.start(); }
    void stop() override { engine_.stop(); }

private:
    MicrophoneEngine& engine_;
    Executor& control_;
    std::function<void()>& onRestart_;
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
    // Runs when the microphone recorder starts to restart the input on its own queue.
    std::function<void()> onMicrophoneRestart;
    // The coordinator's own stack on this Mac, its microphone engine a front for the rig's.
    std::shared_ptr<CaptureEngine> engine = MeetingCaptureStack::make(
        AudioCapturePlatform{
            .hardware = *rig.hardware,
            .captureDevices = *rig.hardware,
            .makeMicrophoneEngine =
                [this] {
                    return std::make_shared<OwnedMicrophoneEngine>(rig.engine, rig.control,
                                                                   onMicrophoneRestart);
                },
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
