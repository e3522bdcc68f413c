#pragma once

// A recording on disk, the services the pipeline's last steps use, a test server, and the logs they
// write, for the tests of delivery and server recognition.

#include "Models/ProcessingJob.hpp"
#include "Notifications/Fixtures/RecordingNotificationPosting.hpp"
#include "Platform/Audio/AudioFileOutput.hpp"
#include "Platform/Audio/AudioTestSupport.hpp"
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/ServerFixture.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Uuid.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velnor {

// A 16-bit track holding a 440 Hz tone on every channel.
inline void writeTone(const std::filesystem::path& file, double rate, std::uint32_t channels,
                      double seconds) {
    auto output = createAudioFile(file, AudioFileSettings::pcm16(rate, channels));
    const auto frames = static_cast<std::int64_t>(seconds * rate);
    constexpr std::uint32_t piece = 8192;
    for (std::int64_t start = 0; start < frames; start += piece)
        output->write(audiotest::sineBuffer(
            rate, channels, start, static_cast<std::uint32_t>(std::min<std::int64_t>(piece, frames - start)),
            440, 0.5, true));
    output->close();
}

inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        found.push_back(entry.path());
    return found;
}

class PipelineFixture : public ServerFixture {
protected:
    PipelineFixture() {
        client = makeClient(server.baseURL(), std::string("device-token"));
        std::filesystem::create_directories(day);
        job.micURL = mic;
        job.systemURL = system;
        job.createdAt = Date(std::chrono::seconds(1'800'000'000));

        VelLogWriter::Options options;
        options.file = folder / "velnor.log";
        options.systemLogSink = &systemLog;
        logWriter = std::make_unique<VelLogWriter>(std::move(options), SystemClock::instance(),
                                                   "com.velnor.test.vellog");
        installedLog.emplace(*logWriter);
    }

    // The context of the first structured-log record named `event`; none when there is none.
    std::optional<VelLog::Context> logged(std::string_view event) {
        EXPECT_TRUE(logWriter->flush(std::chrono::seconds(30)));
        for (const auto& record : readLogEvents(*logWriter->file()))
            if (record.event == event)
                return record.context.value_or(VelLog::Context{});
        return std::nullopt;
    }

    // A job state as the recovery sweep leaves it while an attempt runs.
    void stateWith(int attempts) {
        RecordingJobState state;
        state.attempts = attempts;
        state.inFlight = true;
        state.save(mic, files);
    }

    // What a failed delivery leaves: the queued banner, a failure text only for an error that is not a
    // passing network failure, and the attempt (of stateWith(2)) closed but not counted.
    void expectQueuedAfterFailure(bool transient, std::string_view failurePrefix) {
        EXPECT_EQ(notifications.results.back().outcome,
                  NotificationPosting::RecordingSendOutcome::queuedForRetry());
        EXPECT_EQ(failures.size(), transient ? 0u : 1u);
        for (const auto& text : failures)
            EXPECT_TRUE(text.starts_with(failurePrefix)) << text;
        const auto state = RecordingJobState::load(mic, files);
        EXPECT_EQ(state.attempts, 2);
        EXPECT_FALSE(state.inFlight);
    }

    SystemLog processorLog() { return SystemLog("com.velnor.app", "Processor", &systemLog); }

    std::filesystem::path day = folder / "2026-12-17";
    std::filesystem::path mic = day / "meeting_mic.caf";
    std::filesystem::path system = day / "meeting_system.caf";
    ProcessingJob job{.id = Uuid::random()};

    sim::FakeFileSystem files;
    ManualScheduler scheduler;
    TranscriptPersistence persistence{files};
    RecordingNotificationPosting notifications;
    std::vector<ProcessingJob::Stage> stages;
    std::vector<std::string> failures;

    CaptureLogSink systemLog;
    std::unique_ptr<VelLogWriter> logWriter;
    std::optional<VelLog::ScopedWriter> installedLog;
};

} // namespace velnor
