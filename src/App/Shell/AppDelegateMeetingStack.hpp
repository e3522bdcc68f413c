#pragma once

// The delegate's meeting coordinator with the capture stack and pipeline services it runs on. Included
// by the delegate's sources only.

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Services/Power/SleepBlocker.hpp"
#include "Services/Processing/AudioMerger.hpp"
#include "Services/Processing/ServerRecognitionUpload.hpp"
#include "Services/Processing/TranscriptSending.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/SerialQueue.hpp"

#include <memory>
#include <string_view>

namespace velnor {

struct AppDelegate::MeetingStack {
    static constexpr std::string_view processingQueueLabel = "com.velnor.app.processing";

    MeetingStack(const AppServices& services, SettingsManager& settings, SleepBlocker& sleepBlocker,
                 std::function<void(const MeetingCoordinator::RecordingTarget&)> noteRecordingTarget);
    ~MeetingStack();
    MeetingStack(const MeetingStack&) = delete;
    MeetingStack& operator=(const MeetingStack&) = delete;

    SndfileExtAudioFileService audioFiles;
    // The process's verdict (SystemAudioPermission::shared()): capture reports to it, starts ask it.
    SystemAudioPermissionChecking& capturePermission;
    AudioMerger merger;
    TranscriptPersistence persistence;
    // The jobs' blocking steps (track checks, durations, transcript writes, mixing, conversions for the
    // server): a step that hangs holds one thread, never the next job. Ended before the services the
    // steps use.
    ConcurrentQueue processing;
    ServerRecognitionServices serverRecognition;
    TranscriptSendingServices sending;
    MeetingCoordinator coordinator;
};

} // namespace velnor
