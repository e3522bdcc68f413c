#pragma once

// A meeting coordinator on the simulated Mac in mock time: the real capture engine over the simulated
// microphone and system-audio tap, the real processing queue and pipeline (with a scripted recogniser)
// delivering to the test server, and recording fakes for the banners, the power assertions and the
// storage notice.

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Meeting/MeetingPipelineFixture.hpp"
#include "App/Meeting/RecordingError.hpp"
#include "App/Meeting/SimulatedCaptureStack.hpp"
#include "Platform/Sim/SimulatedPowerAssertions.hpp"
#include "Services/Power/SleepBlocker.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Tokens/InMemoryTokenStore.hpp"
#include "Support/Async.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/UserDefaults.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// The system-audio verdict a start gets: answered at once, or held until the test answers.
struct ScriptedSystemAudio {
    SystemAudioProbeResult verdict = SystemAudioProbeResult::granted();
    bool hold = false;
    int checks = 0;
    std::vector<Promise<SystemAudioProbeResult>> waiting;

    SystemAudioAccess access() {
        return {[this]() -> Task<SystemAudioProbeResult> {
            ++checks;
            if (!hold)
                co_return verdict;
            co_return co_await Promise<SystemAudioProbeResult>::await(
                [this](Promise<SystemAudioProbeResult> answer) { waiting.push_back(answer); });
        }};
    }
    void answer(SystemAudioProbeResult result) {
        for (auto& promise : std::exchange(waiting, {}))
            promise.resolve(result);
    }
};

class RecordingControl : public MeetingPipeline, protected SimulatedCaptureStack {
protected:
    using State = MeetingCoordinator::State;
    using Kind = State::Kind;

    RecordingControl() {
        recogniser.fallback = ScriptedRecogniser::Script{said("", "добрый день"), nullptr, false, 0};
        settings->userName().set("Анна");
        std::filesystem::create_directories(recordings);
        // Plenty of room unless a test says otherwise.
        files.setSpace(recordings,
                       VolumeSpace{.capacity = 1ull << 40, .free = 1ull << 38, .available = 1ull << 38});
    }

    // A cancelled pipeline may still wait for a step on the background or server queue; it resumes on
    // the scheduler, which must still be there to end it.
    ~RecordingControl() override {
        files.releaseHung();
        // Jobs still queued finish first: a request to the server cannot be called back.
        EXPECT_TRUE(rig.scheduler.runUntil(
            [&] { return jobs().empty() && !coordinator->processingQueue().hasWorker(); }, serverCallBound));
        coordinator.reset();
        std::size_t ran = 1;
        for (int round = 0; round < 100 && ran > 0; ++round) {
            for (Executor* other : {static_cast<Executor*>(&background), static_cast<Executor*>(&queue),
                                    static_cast<Executor*>(&realMeasuring)})
                syncWait(
                    *other, []() -> Task<void> { co_return; }(), serverCallBound);
            ran = rig.scheduler.runUntilIdle();
        }
    }

    // Runs an operation to its end on the main queue, moving mock time on in small steps meanwhile.
    template <class T> T run(Task<T> task) { return rig.run(std::move(task)); }
    // Runs an operation with mock time standing still.
    template <class T> T runNow(Task<T> task) {
        auto handle = spawn(rig.scheduler, std::move(task));
        rig.scheduler.runUntilIdle();
        EXPECT_TRUE(handle.isDone());
        return handle.get();
    }
    // The error a start fails with; null when it does not fail.
    std::exception_ptr startFailure(SystemAudioStartMode mode = SystemAudioStartMode::withSystemAudio) {
        try {
            run(coordinator->startRecording(mode));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    static std::optional<RecordingError::Kind> recordingErrorKind(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const RecordingError& e) {
            return e.kind();
        } catch (...) {
        }
        return std::nullopt;
    }

    State state() { return coordinator->state().get(); }
    std::vector<ProcessingJob> jobs() { return coordinator->processingQueue().jobs().get(); }
    bool assertionHeld() {
        for (const auto& held : powerAssertions.held())
            if (held.name == SleepBlocker::recordingReason)
                return true;
        return false;
    }
    // Structured-log records named `event`.
    std::vector<VelLog::Event> events(std::string_view event) {
        EXPECT_TRUE(logWriter->flush(std::chrono::seconds(30)));
        auto all = readLogEvents(*logWriter->file());
        std::erase_if(all, [&](const VelLog::Event& e) { return e.event != event; });
        return all;
    }
    // System-log lines (as shown) that contain `fragment`.
    std::size_t systemLines(std::string_view fragment) const {
        const auto texts = systemLog.texts();
        return static_cast<std::size_t>(
            std::count_if(texts.begin(), texts.end(),
                          [&](const std::string& text) { return text.find(fragment) != std::string::npos; }));
    }
    // Client error reports that reached the reporter.
    std::vector<RecordingReporter::Report> reports() {
        settleMainQueue();
        return reporter->reports;
    }

    std::filesystem::path recordings = folder / "Recordings";

    Executor::RunningScope onMainQueue{&rig.scheduler};
    Executor& tokenQueue = rig.scheduler.makeExecutor("com.velnor.token-io");
    std::unique_ptr<SettingsManager> settings = std::make_unique<SettingsManager>(
        UserDefaults("coordinator-tests", std::make_shared<InMemoryDefaultsStore>()), std::nullopt,
        std::make_shared<InMemoryTokenStore>(), false, *client, rig.scheduler, tokenQueue, rig.scheduler);
    // For measurements that really block.
    SerialQueue realMeasuring{"com.velnor.test.measure-real"};
    sim::SimulatedPowerAssertions powerAssertions;
    SleepBlocker sleepBlocker{powerAssertions, SystemLog("com.velnor.app", "SleepBlocker", &systemLog)};
    ScriptedSystemAudio systemAudio;
    bool modelAvailable = true;
    std::optional<StorageLocations::RecordingTarget::Fallback> folderFallback;
    std::vector<StorageLocations::RecordingTarget> notedTargets;

    // A coordinator on this Mac; measurements before a start run on `startMeasure`.
    std::unique_ptr<MeetingCoordinator> makeCoordinator(Executor& startMeasure) {
        return std::make_unique<MeetingCoordinator>(MeetingCoordinator::Dependencies{
            .mainQueue = rig.scheduler,
            .startMeasureQueue = startMeasure,
            .watchMeasureQueue = rig.scheduler.makeExecutor("com.velnor.test.measure-watch"),
            .settings = *settings,
            .gigaamAvailable = [this] { return modelAvailable; },
            .systemAudioAccess = systemAudio.access(),
            .captureDevices = *rig.hardware,
            .captureEngine = engine,
            .resolveRecordingTarget = [this](Duration) -> Task<StorageLocations::RecordingTarget> {
                co_return StorageLocations::RecordingTarget{recordings, folderFallback};
            },
            .noteRecordingTarget = [this](const auto& target) { notedTargets.push_back(target); },
            .fileSystem = files,
            .diagnostics = diagnostics,
            .notifications = notifications,
            .sleepBlocker = sleepBlocker,
            .pipeline =
                MeetingCoordinator::PipelineParts{
                    .background = background,
                    .transcriber = recogniser,
                    .merger = merger,
                    .persistence = persistence,
                    .serverRecognition = serverRecognition,
                    .sending = sending,
                    .systemAudioDenied = [](Duration) -> Task<bool> { co_return false; },
                    .serverAsrProvider = [] { return false; },
                },
            .logger = SystemLog("com.velnor.app", "Coordinator", &systemLog),
        });
    }

    std::unique_ptr<MeetingCoordinator> coordinator =
        makeCoordinator(rig.scheduler.makeExecutor("com.velnor.test.measure-start"));
};

} // namespace velnor
