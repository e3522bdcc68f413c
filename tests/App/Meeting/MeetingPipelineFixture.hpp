/*
 * Builds a test bed for runs of MeetingCoordinator::process. The fixture writes two tone tracks,
 * scripts an answer for each, and wires queues, merger, delivery services and callbacks into one
 * services struct. A test changes scripts or flags, runs process(), then reads what came out:
 * stages, progress, failures, client reports and the server's transcripts. Updates posted to the
 * main queue can be read only after settleMainQueue(), which process() calls at its end.
 */
#pragma once

// A recording on disk, the services the meeting pipeline runs on, and a recogniser that answers as
// scripted or hands the tracks to the real one.

#include "App/Meeting/MeetingCoordinator.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Processing/AudioMerger.hpp"
#include "Services/Processing/PipelineFixture.hpp"
#include "Services/Processing/ServerRecognitionUpload.hpp"
#include "Services/Processing/TrackMixing.hpp"
#include "Services/Processing/TranscriptSending.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/SerialQueue.hpp"
#include "Transcription/GigaAMTranscriber.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"
#include "Transcription/SpeechTestSupport.hpp"
#include "Transcription/TranscriptionProvider.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

namespace velnor {

// Answers each track as scripted: segments, an error, or no answer until cancelled; or hands the
// tracks to a real recogniser.
class ScriptedRecogniser final : public TranscriptionProvider {
public:
    // The parts take effect in a fixed order: progress report, stall, failure, segments. A script
    // that holds a failure therefore never gets to its segments.
    struct Script {
        std::vector<TranscriptSegment> segments;
        std::exception_ptr failure;
        bool stall = false;
        double reportSeconds = 0; // reported once as decoded, before answering
    };

    Task<std::vector<TranscriptSegment>> transcribe(std::filesystem::path audioURL,
                                                    std::optional<std::string> language,
                                                    Progress onProgress) override {
        // Scripts, fallback and the call log are all bypassed on this path, so calls() lists
        // scripted tracks alone.
        if (real)
            co_return co_await real->transcribe(std::move(audioURL), std::move(language),
                                                std::move(onProgress));
        Script script;
        {
            // Both tracks can be in recognition at once, hence the lock around calls_. The script
            // is copied out under it, so the lock is released before the co_await below. A track
            // with neither a script nor a fallback throws std::bad_optional_access from value().
            std::lock_guard lock(mutex_);
            calls_.push_back(audioURL);
            const auto found = scripts.find(audioURL);
            script = found != scripts.end() ? found->second : fallback.value();
        }
        if (onProgress && script.reportSeconds > 0)
            onProgress(script.reportSeconds, script.reportSeconds);
        if (script.stall) {
            // Released before the sleep, so a test that acquires it knows this track has reached
            // its stall and can then move time on.
            stalled.release();
            co_await sleepFor(std::chrono::hours(24)); // ends only by cancellation
        }
        if (script.failure)
            std::rethrow_exception(script.failure);
        co_return script.segments;
    }

    std::vector<std::filesystem::path> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::map<std::filesystem::path, Script> scripts;
    // For tracks without a script of their own (named by a recording made during the test).
    std::optional<Script> fallback;
    std::counting_semaphore<8> stalled{0};
    TranscriptionProvider* real = nullptr;

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> calls_;
};

// Keeps its lists without a lock. It is attached together with mainQueue, so read them after
// settleMainQueue() has let the posted reports run.
class RecordingReporter final : public ClientErrorReporting {
public:
    void reportError(ClientErrorCode code, const std::string& message,
                     const std::map<std::string, std::string>& context) override {
        reports.push_back({code, message, context});
    }
    void count(ClientCounter counter, int amount) override { counts.emplace_back(counter, amount); }
    struct Report {
        ClientErrorCode code;
        std::string message;
        std::map<std::string, std::string> context;
    };
    std::vector<Report> reports;
    std::vector<std::pair<ClientCounter, int>> counts;
};

// Both parameters are strings, with the speaker first. The segment runs from 0.5 to 2.0 s and gets
// a fresh random id on each call, so compare texts, not ids.
inline std::vector<TranscriptSegment> said(const std::string& speaker, const std::string& text) {
    return {TranscriptSegment(Uuid::random(), 0.5, 2.0, speaker, text, 0.1f, -0.3f, 1.2f)};
}

class MeetingPipeline : public PipelineFixture {
protected:
    using Stage = ProcessingJob::Stage;

    // The member initialisers have only built the path of temporary by now; the directory itself
    // is made here. create_directory makes a single level, so folder has to exist already.
    MeetingPipeline() {
        std::filesystem::create_directory(temporary);
        writeTone(mic, 48000, 1, 3);
        writeTone(system, 48000, 2, 3);
        job.duration = 3;
        diagnostics.setEnabled(true);
        diagnostics.attach(reporter, mainQueue);
        // Scripts are looked up by the exact track path. Both tracks report 1.5 s as decoded
        // before they answer.
        recogniser.scripts[mic] = {said("", "добрый день"), nullptr, false, 1.5};
        recogniser.scripts[system] = {said("кто-то", "здравствуйте"), nullptr, false, 1.5};
    }

    // Hands over the task without waiting for it. Its callbacks capture this, so the fixture has
    // to outlive it.
    Task<void> pipelineTask() {
        return MeetingCoordinator::process(
            job, [this](Stage stage) { stages.push_back(stage); },
            [this](double fraction) { progress.push_back(fraction); }, services);
    }

    void process() {
        syncWait(mainQueue, pipelineTask(), serverCallBound);
        settleMainQueue();
    }

    // Lets the progress updates and reports posted to the main queue run.
    void settleMainQueue() {
        // An empty task sent through the serial queue returns after the work queued ahead of it
        // has run. The second round picks up what that work posted in turn.
        syncWait(
            mainQueue, []() -> Task<void> { co_return; }(), serverCallBound);
        syncWait(
            mainQueue, []() -> Task<void> { co_return; }(), serverCallBound);
    }

    void expectTracksUntouched() {
        EXPECT_TRUE(std::filesystem::exists(mic));
        EXPECT_TRUE(std::filesystem::exists(system));
        EXPECT_FALSE(std::filesystem::exists(mergedOutputURL(mic)));
        EXPECT_TRUE(server.transcripts().empty());
    }

    // Order matters from here on: members are initialised as declared, so queues, merger and
    // diagnostics stand before the services that take them, and services comes last.
    std::filesystem::path temporary = folder / "tmp";
    SerialQueue mainQueue{"com.velnor.test.main"};
    SerialQueue background{"com.velnor.test.processing"};
    ScriptedRecogniser recogniser;
    AudioMerger merger{processorLog()};
    ClientDiagnostics diagnostics;
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    PendingTranscriptQueue transcriptQueue{folder / "pending_transcripts.json", files, scheduler};
    PendingAudioUploadQueue audioQueue{folder / "pending_audio_uploads.json", files, scheduler};
    ServerRecognitionServices serverRecognition{*client,   persistence, files,     notifications, audioQueue,
                                                scheduler, background,  temporary, processorLog()};
    TranscriptSendingServices sending{
        *client,   persistence,        files,         notifications, transcriptQueue,
        scheduler, [this] { ++sent; }, processorLog()};
    // What the probe callback in services answers; probes counts how often it was asked.
    bool denied = false;
    int probes = 0;
    bool serverAsr = false;
    bool keepAudio = true;
    int sent = 0;
    std::vector<double> progress;
    // The callbacks read the fixture's flags when they are called, not when they are built, so a
    // test can still change keepAudio, serverAsr or denied after construction.
    MeetingCoordinator::ProcessingServices services{
        mainQueue,
        background,
        recogniser,
        merger,
        persistence,
        files,
        diagnostics,
        notifications,
        serverRecognition,
        sending,
        [this](Duration) -> Task<bool> {
            ++probes;
            co_return denied;
        },
        "Анна:",
        [] { return std::optional<std::string>("ru"); },
        [this] { return keepAudio; },
        [this] { return serverAsr; },
        [this](const std::string& text) { failures.push_back(text); },
        processorLog()};
};

} // namespace velnor
