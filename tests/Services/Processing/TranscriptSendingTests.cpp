/*
 * Follows a recognised transcript from building the request, through sending, to the cleanup of
 * the audio. The first tests check the request and the cleanup decision without a server; the
 * fixture then runs the whole step against the test server. A delivery turns the pending
 * transcript into the final one and removes audio as retention says. A failed send leaves the
 * files in place and puts the request in a queue. Counters and stages add up over the cases of a
 * test, while failure texts are cleared before each send.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Processing/PipelineFixture.hpp"
#include "Services/Processing/TranscriptSending.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Url.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using testserver::Answer;
using Outcome = NotificationPosting::RecordingSendOutcome;

// The first segment carries three extra float values and the second leaves them at their defaults,
// so requests are built from both forms.
Transcript twoVoices() {
    Transcript transcript;
    transcript.language = "ru";
    transcript.segments.emplace_back(Uuid::random(), 0.0, 2.5, "я", "добрый день", 0.1f, -0.2f, 1.3f);
    transcript.segments.emplace_back(Uuid::random(), 2.5, 4.0, "они", "здравствуйте");
    return transcript;
}

// The job's own duration wins if it has at least one whole second: 42.9 is sent as 42. With 0.4 it
// counts as missing, and the longer track, 130.2 s, gives 130. If the tracks are also under a
// second, 0 is sent and nothing is logged.
TEST(TranscriptRequestBuilding, TakesTheLongerTrackWhenTheJobHasNoDuration) {
    struct Case {
        double job, mic, system;
        std::int64_t sent;
        bool logged;
    };
    for (const Case c :
         {Case{0.4, 125.7, 130.2, 130, true}, Case{0, 0.5, 0.9, 0, false}, Case{42.9, 125.7, 0, 42, false}}) {
        SCOPED_TRACE(c.job);
        CaptureLogSink sink;
        RecognisedRecording recording;
        recording.job.duration = c.job;
        recording.job.pauseCount = 2;
        recording.job.pausedSeconds = 31;
        recording.clientJobID = "CLIENT-3";
        recording.transcript = twoVoices();
        recording.micSeconds = c.mic;
        recording.systemSeconds = c.system;

        const TranscriptRequest request =
            makeTranscriptRequest(recording, SystemLog("com.velnor.app", "Processor", &sink));

        EXPECT_EQ(request.durationSeconds, c.sent);
        EXPECT_EQ(sink.contains("using audio file duration"), c.logged);
        // The transcript says "ru" and the recording's own language is not set here, so the
        // transcript's language does not reach the request.
        EXPECT_EQ(request.language, "auto");
        EXPECT_EQ(request.clientJobId, "CLIENT-3");
        EXPECT_EQ(request.pauseCount, 2);
        EXPECT_EQ(request.pausedSeconds, 31);
        ASSERT_EQ(request.segments.size(), 2u);
        // Exact comparison of the floats is fine here, because both sides come from the same
        // literals and are only copied.
        EXPECT_EQ(request.segments[0],
                  (TranscriptSegmentPayload{0.0, 2.5, "я", "добрый день", 0.1f, -0.2f, 1.3f}));
        EXPECT_EQ(request.segments[1].speaker, "они");
    }
}

// Two inputs decide: whether there is a mix, and whether audio is kept. No files are created for
// these paths, so the answer rests on the arguments alone. Raw paths appear only in deleteRawPair,
// the one outcome that has raw files to delete.
TEST(PostSendCleanupDecisions, FollowMixAndRetention) {
    const fs::path merged = "/r/m_merged.m4a", mic = "/r/m_mic.caf", system = "/r/m_system.caf";
    using Kind = PostSendCleanup::Kind;
    EXPECT_EQ(postSendCleanupDecision(merged, mic, system, true),
              (PostSendCleanup{Kind::keepMerged, merged, {}, {}}));
    EXPECT_EQ(postSendCleanupDecision(merged, mic, system, false),
              (PostSendCleanup{Kind::deleteMerged, merged, {}, {}}));
    EXPECT_EQ(postSendCleanupDecision(std::nullopt, mic, system, true),
              (PostSendCleanup{Kind::keepRawPair, {}, {}, {}}));
    EXPECT_EQ(postSendCleanupDecision(std::nullopt, mic, system, false),
              (PostSendCleanup{Kind::deleteRawPair, {}, mic, system}));
}

// Adds a merged file, done markers and a ready transcript to the pipeline fixture. The audio files
// hold plain text, which is enough because this step moves and deletes them without decoding.
class TranscriptSending : public PipelineFixture {
protected:
    TranscriptSending() {
        for (const auto& file :
             {mic, system, merged, fs::path(mic.string() + ".done"), fs::path(system.string() + ".done")})
            put(file, "audio");
        recording.job = job;
        recording.job.duration = 61.5;
        recording.clientJobID = "CLIENT-5";
        recording.language = "ru";
        recording.transcript = twoVoices();
        recording.mergedURL = merged;
    }

    void send(bool keepAudio, ServerClient* through = nullptr) {
        // Filled by position, so the order must match the fields of TranscriptSendingServices. The
        // lambda counts how often the step reports a delivery.
        TranscriptSendingServices services{
            through ? *through : *client, persistence,   files, notifications, queue, scheduler,
            [this] { ++counted; },        processorLog()};
        failures.clear();
        // Retention is passed as a function, so the step asks for the setting itself instead of
        // receiving a fixed value.
        run(sendRecognisedTranscript(
            recording, [this](ProcessingJob::Stage stage) { stages.push_back(stage); },
            [=] { return keepAudio; }, services,
            [this](const std::string& text) { failures.push_back(text); }));
    }

    // Returns one flag per path in the given order, so a single comparison shows the fate of every
    // file at once.
    std::vector<bool> present(const std::vector<fs::path>& paths) {
        std::vector<bool> out;
        for (const auto& p : paths)
            out.push_back(fs::exists(p));
        return out;
    }

    fs::path merged = day / "meeting_merged.m4a";
    PendingTranscriptQueue queue{folder / "pending_transcripts.json", files, scheduler};
    RecognisedRecording recording;
    int counted = 0;
};

// The same four outcomes as in the decision test, now seen on disk. A failed mix changes which
// files are cleaned up, not whether the transcript is delivered.
TEST_F(TranscriptSending, ADeliveryFinishesTheRecordingAsRetentionSays) {
    struct Case {
        const char* what;
        bool mixed;
        bool keepAudio;
        bool micLeft, systemLeft, mergedLeft;
    };
    const Case cases[] = {
        {"mixed, kept", true, true, true, true, true},
        {"mixed, deleted", true, false, false, false, false},
        {"mix failed, kept", false, true, true, true, false},
        {"mix failed, deleted", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores what the previous case may have deleted, before the failed-mix cases take the
        // merged file away again.
        for (const auto& file : {mic, system, merged})
            put(file, "audio");
        recording.mergedURL = c.mixed ? std::optional(merged) : std::nullopt;
        if (!c.mixed)
            fs::remove(merged); // a failed mix leaves none
        // Writes the pending transcript. After the delivery it must be gone and the final file
        // must be in its place.
        persistence.save(recording.transcript, mic, recording.clientJobID);
        stateWith(1);
        server.clearRequests();

        send(c.keepAudio);

        const auto requests = server.requests("POST", "/api/v1/transcript");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].body.find("\"client_job_id\":\"CLIENT-5\""), std::string::npos)
            << requests[0].body;
        EXPECT_NE(requests[0].body.find("здравствуйте"), std::string::npos);
        EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
        EXPECT_FALSE(fs::exists(TranscriptPersistence::pendingTranscriptURL(mic)));
        EXPECT_FALSE(fs::exists(RecordingJobState::url(mic)));
        // Raw tracks go with their done markers.
        EXPECT_EQ(present({mic, system, merged}), (std::vector{c.micLeft, c.systemLeft, c.mergedLeft}));
        // The marker shares its track's fate; left alone, it would stand for audio that no longer
        // exists.
        EXPECT_EQ(fs::exists(mic.string() + ".done"), c.micLeft);
        EXPECT_EQ(notifications.results.back(),
                  (RecordingNotificationPosting::Result{job.id, job.createdAt, Outcome::sent()}));
        EXPECT_TRUE(queue.peek().empty());
        EXPECT_TRUE(failures.empty());
        // The final transcript is removed so that the next case has to produce its own, and the
        // markers come back for its cleanup.
        fs::remove(TranscriptPersistence::transcriptURL(mic));
        for (const auto& file : {fs::path(mic.string() + ".done"), fs::path(system.string() + ".done")})
            put(file, "x");
    }
    // One count for each of the four deliveries. The failure test below ends at 0, so failed sends
    // are not counted.
    EXPECT_EQ(counted, 4);
    EXPECT_EQ(stages, std::vector<ProcessingJob::Stage>(4, ProcessingJob::Stage::sending));
    EXPECT_EQ(logged("sendDone")->at("jobId"), job.id.toString().substr(0, 8));
}

// Both a server error and a lost connection lead to the queue. The pending transcript and all
// audio stay, even with keepAudio false, because nothing has been delivered.
TEST_F(TranscriptSending, AFailedSendIsQueuedWhateverTheError) {
    auto offline = makeClient(*Url::parse("http://127.0.0.1:1"), std::string("device-token"));
    struct Case {
        const char* what;
        ServerClient* client;
        bool mixed;
        bool transient;
    };
    const Case cases[] = {
        {"server error", client.get(), true, false},
        {"no connection", offline.get(), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recording.mergedURL = c.mixed ? std::optional(merged) : std::nullopt;
        persistence.save(recording.transcript, mic, recording.clientJobID);
        stateWith(2);
        server.scriptOnce("POST", "/api/v1/transcript", Answer::json(500, R"({"detail":"boom"})"));

        send(false, c.client);

        const auto entries = queue.peek();
        ASSERT_EQ(entries.size(), 1u);
        // The send that just failed is not counted as a retry; the entry starts from 0.
        EXPECT_EQ(entries[0].retryCount, 0);
        // The entry points to the mix when there is one and to the microphone track otherwise.
        EXPECT_EQ(entries[0].audioURL(), FileURL::fromPath(c.mixed ? merged : mic));
        EXPECT_EQ(entries[0].request.value().clientJobId, "CLIENT-5");
        expectQueuedAfterFailure(c.transient, "Не отправлено: ");
        EXPECT_TRUE(fs::exists(TranscriptPersistence::pendingTranscriptURL(mic)));
        EXPECT_FALSE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
        EXPECT_EQ(present({mic, system, merged}), (std::vector{true, true, true}));
        EXPECT_EQ(logged("sendFailed")->count("errorDomain"), 1u);
        // Leaves the queue empty for the next case, and drops the scripted answer that the offline
        // client never collects.
        queue.remove(job.id);
        server.clearScripts();
    }
    EXPECT_EQ(counted, 0);
}

// Unlike the audio upload, a transcript that cannot be queued still reports queuedForRetry next to
// the banner about the queue, and its audio stays.
TEST_F(TranscriptSending, AnUnwritableQueueShowsBothBanners) {
    server.scriptOnce("POST", "/api/v1/transcript", Answer::json(500, "{}"));
    files.fail(sim::FileOperation::write, folder / "pending_transcripts.json", ENOSPC);

    send(false);

    EXPECT_EQ(notifications.queueUnwritable.size(), 1u);
    EXPECT_EQ(notifications.results.back().outcome, Outcome::queuedForRetry());
    EXPECT_EQ(present({mic, system, merged}), (std::vector{true, true, true}));
}

TEST_F(TranscriptSending, ADeliveryAlwaysLeavesADurableSign) {
    // The pending file was never written: the final file comes from the transcript in memory.
    send(false);
    // Without a pending file to promote, the text is written anew, so the merged audio may still
    // be deleted as usual.
    const Json final = jsonOf(TranscriptPersistence::transcriptURL(mic));
    EXPECT_NE(final.dump().find("здравствуйте"), std::string::npos) << final.dump();
    EXPECT_FALSE(fs::exists(merged));

    // Nothing at all can be written beside the recording: the audio stays for the recovery sweep.
    for (const auto& file : {mic, system, merged})
        put(file, "audio");
    // Removes the result of the first delivery, which would otherwise hide that the second one
    // writes nothing.
    fs::remove(TranscriptPersistence::transcriptURL(mic));
    // Both operations are blocked for the whole day folder, so the final file can appear neither
    // by writing it nor by renaming another file into place.
    files.fail(sim::FileOperation::write, day, EIO);
    files.fail(sim::FileOperation::rename, day, EIO);
    send(false);
    EXPECT_FALSE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
    EXPECT_EQ(present({mic, system, merged}), (std::vector{true, true, true}));
    // The server did accept the transcript, so the user is told it was sent; only the local
    // cleanup is held back.
    EXPECT_EQ(notifications.results.back().outcome, Outcome::sent());
    EXPECT_TRUE(systemLog.contains("audio kept"));
    EXPECT_EQ(server.transcripts().size(), 2u); // each delivery sent once
}

} // namespace
} // namespace velnor
