#pragma once

// The simulated microphone on mock time, and the logs a capture test reads back.

#include "Capture/CaptureConfiguration.hpp"
#include "Capture/CaptureEngine.hpp"
#include "Capture/MicrophoneDevices.hpp"
#include "Capture/MicrophoneRecorder.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Platform/Audio/SystemMicrophoneEngine.hpp"
#include "Platform/Sim/Audio/SimulatedAudioEngine.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/CaptureLogs.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// The length of a written track in seconds.
inline double trackSeconds(const std::filesystem::path& file) {
    auto reader = openAudioFile(file);
    return double(reader->length()) / reader->processingFormat().sampleRate;
}

// A Mac with a built-in microphone (48 kHz mono) and speakers, the simulated audio engine and the
// microphone recorder, all on one ManualScheduler: buffers, watchdog ticks and restarts happen only
// when the test advances it. Pauses of the recorder's opening retries are recorded, not slept.
struct MicrophoneRig {
    static constexpr int kSystemMajorVersion = 15;

    MicrophoneRig()
        : hardware(sim::SimulatedAudioHardware::typicalMac())
        , builtIn(*InputDevices::audioObjectID(*hardware, "BuiltInMicrophoneDevice")) {}

    double hostSeconds() const { return toSeconds(scheduler.monotonicNow().time_since_epoch()); }

    // Runs an operation to its end, moving mock time on in small steps meanwhile.
    template <class T> T run(Task<T> task) {
        auto handle = spawn(scheduler, std::move(task));
        for (int i = 0; i < 2000 && !handle.isDone(); ++i)
            scheduler.advance(std::chrono::milliseconds(10));
        EXPECT_TRUE(handle.isDone());
        return handle.get();
    }

    // A capture engine's dependencies on this rig: recordings fall back to `fallbackFolder`.
    CaptureEngine::Dependencies
    engineDependencies(Executor& engineQueue, std::shared_ptr<RecordingTimeline> timeline,
                       ExtAudioFileService& audioFiles, CaptureEngine::MakeSystemTap makeSystemTap,
                       SystemAudioPermissionChecking& permission, std::filesystem::path fallbackFolder) {
        return CaptureEngine::Dependencies{
            .executor = engineQueue,
            .microphone = recorder,
            .timeline = std::move(timeline),
            .audioFiles = audioFiles,
            .makeSystemTap = std::move(makeSystemTap),
            .microphoneAuthorized = [this] { return InputDevices::ensureAuthorized(*hardware); },
            .permission = permission,
            .micFirstBufferTimeout = 2.0,
            .resolveRecordingFolder = [fallbackFolder](Duration) { return answerFolder(fallbackFolder); },
            .resolveMicrophoneID =
                [this](const std::optional<std::string>& preferred) {
                    return CaptureConfiguration::resolveMicrophoneID(*hardware, preferred);
                },
            .clock = scheduler,
            .timeZone = TimeZone::utc(),
        };
    }

    static Task<std::filesystem::path> answerFolder(std::filesystem::path folder) { co_return folder; }

    ManualScheduler scheduler;
    Executor& control = scheduler.makeExecutor(std::string(MicrophoneRecorder::kControlQueueLabel));
    Executor& delivery = scheduler.makeExecutor("sim.audio.delivery");
    std::unique_ptr<sim::SimulatedAudioHardware> hardware;
    AudioDeviceID builtIn;
    sim::SimulatedAudioEngine audioEngine{*hardware, delivery, scheduler};
    SystemMicrophoneEngine engine{audioEngine, *hardware, kSystemMajorVersion};
    std::vector<Duration> sleeps;
    std::shared_ptr<MicrophoneRecorder> recorder = std::make_shared<MicrophoneRecorder>(
        engine, MicrophoneDevices::system(*hardware, *hardware), MicrophoneRecorder::defaultRetryDelays(),
        control, scheduler, [this](Duration d) { sleeps.push_back(d); });
};

} // namespace velnor
