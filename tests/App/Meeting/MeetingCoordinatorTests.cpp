/*
 * Runs the work that follows a recording, from the two audio tracks to a delivered transcript, and
 * checks what is left behind when a step fails. The tests script the recogniser for each track,
 * damage or remove files, or cancel the job, then let the pipeline run to its end. They compare
 * the stages passed, the requests the server received, the messages to the user, the saved job
 * state and the files on disk. Several tests loop over cases within one fixture, so they must
 * clear or rebuild what the previous case left.
 */
#include "App/Meeting/MeetingPipelineFixture.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Support/Async.hpp"
#include "Transcription/GigaAMTranscriber.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"
#include "Transcription/SpeechTestSupport.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Stage = ProcessingJob::Stage;

TEST_F(MeetingPipeline, RecognisesBothTracksMergesMixesAndSendsOnce) {
    recogniser.scripts[mic].reportSeconds = 10; // more than measured: the fraction stays capped
    stateWith(1);

    process();

    EXPECT_EQ(recogniser.calls().size(), 2u);
    // Only the first two stages are pinned down; further ones may follow, such as sending.
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages[0], Stage::transcribing);
    EXPECT_EQ(stages[1], Stage::merging);
    ASSERT_FALSE(progress.empty());
    for (const double fraction : progress)
        EXPECT_TRUE(fraction >= 0 && fraction <= 1) << fraction;
    EXPECT_EQ(progress.back(), 1.0);

    const auto transcripts = server.transcripts();
    ASSERT_EQ(transcripts.size(), 1u);
    // The microphone side appears under the user's name and the other side as "они:", so finding
    // both labels and both phrases shows that the two tracks were merged into one transcript.
    const std::string& body = transcripts[0].body;
    for (const char* part : {"добрый день", "Анна:", "здравствуйте", "они:"})
        EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
    EXPECT_EQ(body.find("кто-то"), std::string::npos) << "the system side is relabelled";
    EXPECT_EQ(sent, 1);

    // Kept audio: the mixed file stays in place of the raw tracks.
    EXPECT_TRUE(fs::exists(mergedOutputURL(mic)));
    EXPECT_FALSE(fs::exists(mic));
    EXPECT_FALSE(fs::exists(system));
    EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(notifications.transcriptionFailures.empty());
    // Two usable tracks give no reason to probe; the server recognition test, with its damaged
    // system track, expects one probe.
    EXPECT_EQ(probes, 0);
}

TEST_F(MeetingPipeline, AnUnwritablePendingTranscriptStopsNeitherMixingNorSending) {
    // The write fails once, with a full disk, and only for the pending transcript. That copy is a
    // precaution, so losing it must not cost the user the mixed audio or the delivery.
    files.fail(sim::FileOperation::write, TranscriptPersistence::pendingTranscriptURL(mic), ENOSPC, 1);

    process();

    EXPECT_TRUE(fs::exists(mergedOutputURL(mic)));
    EXPECT_EQ(server.transcripts().size(), 1u);
    EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(mic))); // delivery still leaves its sign
    EXPECT_TRUE(systemLog.contains("persistence failed"));
}

TEST_F(MeetingPipeline, ARecognitionErrorStopsTheOtherTrackAndIsReportedOnce) {
    // The text and the type name go separate ways: the banner, the failure message and the saved
    // state show the text, while the log gets only "TestError".
    const auto failure =
        std::make_exception_ptr(Error("модель не загружена", "Velnor.Test", 7, nullptr, "TestError"));
    struct Case {
        const char* what;
        bool micFails; // else the system track fails while the microphone succeeds
    };
    for (const Case c : {Case{"microphone fails, system still running", true}, Case{"system fails", false}}) {
        SCOPED_TRACE(c.what);
        // The recorders are shared by both cases, so without clearing them the second case would
        // count two banners and two reports.
        failures.clear();
        notifications.transcriptionFailures.clear();
        reporter->reports.clear();
        stateWith(1);
        if (c.micFails) {
            recogniser.scripts[mic] = {{}, failure, false, 0};
            // The third field makes recognition hang until it is cancelled. The job can therefore
            // end only if the microphone's failure cancels the system track.
            recogniser.scripts[system] = {{}, nullptr, true, 0}; // must be cancelled, or this hangs
        } else {
            // The microphone succeeds here, so the failure must come from the system track alone:
            // one good track does not rescue the job.
            recogniser.scripts[mic] = {said("", "добрый день"), nullptr, false, 0};
            recogniser.scripts[system] = {{}, failure, false, 0};
        }

        process();

        ASSERT_EQ(notifications.transcriptionFailures.size(), 1u);
        const auto& banner = notifications.transcriptionFailures[0];
        EXPECT_EQ(banner.reason, "модель не загружена");
        EXPECT_EQ(banner.jobId, job.id);
        EXPECT_EQ(banner.micURL, mic);
        EXPECT_EQ(failures, std::vector<std::string>{"Транскрипция не обработана: модель не загружена"});
        ASSERT_EQ(reporter->reports.size(), 1u);
        EXPECT_EQ(reporter->reports[0].code, ClientErrorCode::recognitionFailed);
        EXPECT_EQ(reporter->reports[0].context.at("source"), "recording");
        const auto state = RecordingJobState::load(mic, files);
        EXPECT_EQ(state.lastFailure, "модель не загружена");
        EXPECT_FALSE(state.inFlight);
        // The attempt count equals the number handed to stateWith, here 1 and in the cancelled
        // case 2, so a failure inside the pipeline does not count as a further attempt.
        EXPECT_EQ(state.attempts, 1);
        const auto logged = this->logged("processingFailed");
        ASSERT_TRUE(logged.has_value());
        EXPECT_EQ(logged->at("error"), "TestError");
        expectTracksUntouched();
    }
}

TEST_F(MeetingPipeline, ACancelledRecognitionEndsQuietlyAsNoProgress) {
    recogniser.scripts[mic] = {{}, nullptr, true, 0};
    recogniser.scripts[system] = {{}, nullptr, true, 0};
    for (const bool beforeStart : {false, true}) {
        SCOPED_TRACE(beforeStart ? "cancelled before the job ran" : "cancelled while recognising");
        stateWith(2);
        if (beforeStart) {
            // Nothing before recognition looks at the cancellation: it ends there all the same.
            auto cancelled = std::make_shared<CancelState>();
            cancelled->cancel();
            // The task starts with its cancellation already set, yet still announces the
            // transcribing stage, and nothing after it.
            ASSERT_TRUE(spawn(mainQueue, pipelineTask(), cancelled).waitFor(serverCallBound));
            EXPECT_EQ(stages, std::vector<Stage>{Stage::transcribing});
        } else {
            auto handle = spawn(mainQueue, pipelineTask());
            // One permit is taken for each track, so the cancel comes only when both recognitions
            // are stuck and has to reach both.
            ASSERT_TRUE(recogniser.stalled.try_acquire_for(serverCallBound));
            ASSERT_TRUE(recogniser.stalled.try_acquire_for(serverCallBound));
            handle.cancel(); // what the stall watch does
            ASSERT_TRUE(handle.waitFor(serverCallBound));
        }
        settleMainQueue();

        const auto state = RecordingJobState::load(mic, files);
        EXPECT_EQ(state.lastFailure, "обработка прервана: нет прогресса");
        EXPECT_EQ(state.attempts, 2);
        EXPECT_FALSE(state.inFlight);
        // Unlike a recognition error, a cancellation shows the user nothing and sends no report.
        // It leaves its trace only in the saved state and the log.
        EXPECT_TRUE(notifications.transcriptionFailures.empty());
        EXPECT_TRUE(failures.empty());
        EXPECT_TRUE(reporter->reports.empty());
        EXPECT_TRUE(logged("processingCancelled").has_value());
        expectTracksUntouched();
        // The second case compares the whole list of stages, so the entry from the first run has
        // to go.
        stages.clear();
    }
}

TEST_F(MeetingPipeline, AMissingMicrophoneTrackEndsBeforeRecognition) {
    struct Case {
        bool systemExists;
        const char* reason;
    };
    // The order matters: the second case also removes the system track, and nothing puts it back.
    for (const Case c : {Case{true, "часть аудио сохранена в папке записей"},
                         Case{false, "аудиофайлы не найдены на диске"}}) {
        SCOPED_TRACE(c.reason);
        failures.clear();
        // Removing a file that is already gone is no error for fs::remove, so the second round
        // passes here as well.
        fs::remove(mic);
        if (!c.systemExists)
            fs::remove(system);

        process();

        EXPECT_EQ(failures,
                  std::vector<std::string>{std::string("Запись не обработана: аудиофайл отсутствует (") +
                                           c.reason + ")"});
        EXPECT_EQ(RecordingJobState::load(mic, files).lastFailure, "нет файла микрофона");
        // A system track that survived must stay on disk, since the message has just told the user
        // that part of the audio was kept.
        EXPECT_EQ(fs::exists(system), c.systemExists);
        EXPECT_TRUE(stages.empty());
        EXPECT_TRUE(notifications.transcriptionFailures.empty());
        EXPECT_TRUE(recogniser.calls().empty());
        const auto logged = this->logged("inputMissingSkip");
        ASSERT_TRUE(logged.has_value());
        EXPECT_EQ(logged->at("micExists"), "false");
    }
}

TEST_F(MeetingPipeline, AnUnusableSystemTrackLeavesTheMicrophoneAlone) {
    const std::string permissionText(MeetingCoordinator::missingSystemAudioText);
    struct Case {
        const char* what;
        const char* content; // of the system track
        bool denied;
        bool keptAsUnreadable;
    };
    for (const Case c : {Case{"damaged header, permission refused", "damaged after a crash", true, true},
                         Case{"empty file, permission granted", "", false, false}}) {
        SCOPED_TRACE(c.what);
        // The previous round replaced the raw microphone track with the mixed file, so each case
        // needs a new one.
        writeTone(mic, 48000, 1, 3);
        put(system, c.content);
        denied = c.denied;
        failures.clear();
        // The server keeps all transcripts of the test, so each case checks for exactly one more
        // than before.
        const auto before = server.transcripts().size();

        process();

        // The user is told about the missing permission only when it is refused; an empty track
        // with the permission granted is passed over without a message.
        EXPECT_EQ(failures.size(), c.denied ? 1u : 0u);
        if (c.denied && !failures.empty()) {
            EXPECT_EQ(failures[0], permissionText);
        }
        EXPECT_EQ(recogniser.calls().back(), mic) << "the system track is never recognised";
        EXPECT_TRUE(logged("systemChannelMissing").has_value());
        const auto transcripts = server.transcripts();
        ASSERT_EQ(transcripts.size(), before + 1);
        EXPECT_NE(transcripts.back().body.find("добрый день"), std::string::npos);
        EXPECT_EQ(transcripts.back().body.find("они:"), std::string::npos);
        EXPECT_TRUE(fs::exists(mergedOutputURL(mic)));
        EXPECT_FALSE(fs::exists(system));
        // A damaged track may still hold audio, so it is set aside under another name, while an
        // empty one is simply dropped. Either way the original path is free afterwards.
        EXPECT_EQ(fs::exists(unreadableTrackURL(system)), c.keptAsUnreadable);
        // Clears the results of this round, so the checks of the next one can't be met by old
        // files.
        fs::remove(mergedOutputURL(mic));
        fs::remove(TranscriptPersistence::transcriptURL(mic));
        fs::remove(unreadableTrackURL(system));
    }
    for (const auto& call : recogniser.calls())
        EXPECT_EQ(call, mic);
}

TEST_F(MeetingPipeline, ServerRecognitionSkipsLocalWorkButStillChecksTheTracks) {
    serverAsr = true;
    denied = true;
    put(system, "damaged after a crash");

    process();

    EXPECT_TRUE(recogniser.calls().empty());
    // The audio itself goes to the server, so one upload takes the place of the transcript, and
    // the transcribing stage must never appear.
    EXPECT_EQ(server.uploads().size(), 1u);
    EXPECT_TRUE(server.transcripts().empty());
    EXPECT_EQ(probes, 1);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0], MeetingCoordinator::missingSystemAudioText);
    for (const Stage stage : stages)
        EXPECT_NE(stage, Stage::transcribing);
}

TEST_F(MeetingPipeline, EndToEndWithTheRealRecogniserDeliversBothVoices) {
    using namespace speechtest;
    // The synthetic model hears "привет" in the low voice and "пока" in the bright one.
    writeWav(mic, joined({silence(0.5), lowVoice(2.0), silence(1.0)}), rate, 1);
    // The system track has the same timing as the microphone track but the other voice, so each
    // word can come from one track only: "привет" belongs to the user and "пока" to the other
    // side.
    writeWav(system, joined({silence(0.5), brightVoice(2.0), silence(1.0)}), rate, 1);
    GigaAMTranscriber::Options options;
    options.modelDirectoryProvider = [] { return std::optional<fs::path>(syntheticModel()); };
    options.engine = std::make_shared<SherpaOnnxEngine>();
    // The queue is declared before the transcriber that works on it, so it is destroyed after it.
    ConcurrentQueue inference(std::string(GigaAMTranscriber::queueLabel), Priority::userInitiated);
    GigaAMTranscriber transcriber(std::move(options), inference, SystemClock::instance());
    recogniser.real = &transcriber;
    // With kept audio turned off, the mixed file must go along with both raw tracks, and only the
    // transcript stays. The first test covers the opposite setting.
    keepAudio = false;
    stateWith(1);

    process();

    const auto transcripts = server.transcripts();
    ASSERT_EQ(transcripts.size(), 1u) << (failures.empty() ? "" : failures[0]);
    const std::string& body = transcripts[0].body;
    // The expected identifier is worked out from the microphone file's path, just as anyone
    // holding that path could do, which ties the transcript on the server to this recording.
    const std::string clientJobID = RecordingIdentity::clientJobIDForAudioURL(mic).toString();
    const std::vector<std::string> parts = {"Анна:",
                                            "привет",
                                            "они:",
                                            "пока",
                                            "\"duration_seconds\":3",
                                            "\"client_job_id\":\"" + clientJobID + "\""};
    for (const std::string& part : parts)
        EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
    EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
    for (const auto& gone : {mic, system, mergedOutputURL(mic)})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(failures.empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.back(), 1.0);
}

} // namespace
} // namespace velnor
