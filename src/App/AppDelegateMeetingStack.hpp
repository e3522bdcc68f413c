#pragma once

// The delegate's meeting coordinator with the capture stack and pipeline services it runs on. Included
// by the delegate's sources only.

#include "App/AppDelegate.hpp"
#include "App/MeetingCoordinator.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Services/Power/SleepBlocker.hpp"
#include "Services/Processing/AudioMerger.hpp"
#include "Services/Processing/ServerRecognitionUpload.hpp"
#include "Services/Processing/TranscriptSending.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/SerialQueue.hpp"
#include "Transcription/GigaAMTranscriber.hpp"

#include <memory>

namespace velnor {

class AppEnvironment;

struct AppDelegate::MeetingStack {
    // Until the permissions subsystem keeps the system-audio verdict, capture's reports go nowhere.
    class UnrecordedPermission final : public SystemAudioPermissionChecking {
    public:
        void setRecording(bool) override {}
        void noteObservedSound() override {}
    };

    MeetingStack(AppEnvironment& environment, SettingsManager& settings, SleepBlocker& sleepBlocker,
                 std::function<void(const MeetingCoordinator::RecordingTarget&)> noteRecordingTarget);
    ~MeetingStack();
    MeetingStack(const MeetingStack&) = delete;
    MeetingStack& operator=(const MeetingStack&) = delete;

    SndfileExtAudioFileService audioFiles;
    UnrecordedPermission capturePermission;
    ConcurrentQueue inference;
    GigaAMTranscriber transcriber;
    AudioMerger merger;
    TranscriptPersistence persistence;
    ServerRecognitionServices serverRecognition;
    TranscriptSendingServices sending;
    MeetingCoordinator coordinator;
};

} // namespace velnor
