// The transcript and audio-upload drains on mock time against the in-process server: each row of their
// failure tables, the files they change, the banners and the record that keeps settled entries from
// being sent again when the queue file cannot be written.

#include "Services/Delivery/PollWorkerRig.hpp"
#include "Services/Processing/PipelineFixture.hpp"
#include "Services/Storage/RecordingFiles.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Dates.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using polltest::MockTimeWorkerTest;
using polltest::request;
using Reply = polltest::ScriptedServer::Reply;
using Outcome = NotificationPosting::RecordingSendOutcome;
using sim::FileOperation;

constexpr const char* transcriptPath = polltest::ScriptedServer::transcriptPath;
constexpr const char* audioPath = polltest::ScriptedServer::audioPath;

// The moment "recording_20261217_101500" names, in UTC (the rig's zone).
Date nameTime() {
    // The dereference relies on the literal being a well-formed timestamp; it must match the base
    // name used for the recordings below, since banners are compared with this moment.
    return *parseRecordingTimestamp("20261217_101500", TimeZone::utc());
}

// Fixture for both drains on mock time. Tests put entries in the rig's queues, set the scripted
// server's replies, call drainNow() and then check what is left in the queue, how many requests
// were made, which files changed and what was logged or shown as a banner. File faults are
// injected through rig.files.
class QueueDrainsTest : public MockTimeWorkerTest {
protected:
    QueueDrainsTest() { fs::create_directories(day); }

    // A recording with both tracks, the mixed file and a pending transcript.
    fs::path recording(const fs::path& folder, const std::string& base = "recording_20261217_101500") {
        fs::create_directories(folder);
        const fs::path mic = folder / (base + "_mic.caf");
        // Five audio files, counting the two .done ones; the retention test expects exactly this
        // number in the log when they are deleted. The pending transcript below is not among them.
        for (const char* suffix :
             {"_mic.caf", "_system.caf", "_merged.m4a", "_mic.caf.done", "_system.caf.done"})
            atomicReplace(folder / (base + suffix), "audio");
        atomicReplace(TranscriptPersistence::pendingTranscriptURL(mic), R"({"segments":[]})");
        return mic;
    }
    // The count goes straight into the new entry without a back-off, so an entry queued with 9 is
    // due at once and one failure away from the limit. Without audio the entry has no recording
    // files to finalise.
    Uuid queueTranscript(std::optional<fs::path> audio, std::int64_t retryCount = 0,
                         std::string clientJobId = "job") {
        const Uuid job = Uuid::random();
        std::optional<FileURL> url;
        if (audio)
            url = FileURL::fromPath(*audio);
        EXPECT_TRUE(rig.transcripts.enqueue(job, request(std::move(clientJobId)), url, retryCount));
        return job;
    }
    std::int64_t retryCountOf(const Uuid& job) {
        for (const auto& entry : rig.transcripts.peek())
            if (entry.jobId == job)
                return entry.retryCount;
        // Records the failure and returns -1, a value no test expects as a count, so the
        // comparison in the caller fails as well.
        ADD_FAILURE() << "not queued";
        return -1;
    }
    void keepAudio(bool keep) {
        worker.configureKeepAudioProvider([keep] { return keep; });
    }

    // Moves the year folders of `oldRoot` into the recordings folder, as a folder change does.
    void moveInto(const fs::path& oldRoot) {
        const fs::path years = rig.locations.recordingsDirectory() / "2026";
        // The fixture has already created 2026/12/17 here, and a directory cannot be renamed onto
        // one that is not empty, so the old tree is removed first. Anything a test stored in it
        // before the move is lost.
        fs::remove_all(years);
        fs::rename(oldRoot / "2026", years);
    }

    fs::path day = rig.locations.recordingsDirectory() / "2026" / "12" / "17";
    fs::path oldRoot = rig.home.path() / "Old";
};

TEST_F(QueueDrainsTest, ADeliveredTranscriptIsMarkedSentAndItsAudioKeptOrDeletedAsAsked) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        const fs::path mic = recording(day / (keep ? "a" : "b"));
        keepAudio(keep);
        const Uuid job = queueTranscript(mic);
        // Clears the text log so that the checks below see this round alone; the structured events
        // are kept, which is why two sendDone events are counted after the loop.
        logs.sink.clear();
        drainNow();
        EXPECT_TRUE(rig.transcripts.peek().empty());
        EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
        EXPECT_FALSE(fs::exists(TranscriptPersistence::pendingTranscriptURL(mic)));
        EXPECT_EQ(fs::exists(mic), keep);
        EXPECT_TRUE(logs.logged("retried jobId=" + job.toString() + ": transcript marked as sent"));
        if (keep)
            EXPECT_TRUE(logs.logged("audio kept locally at " + mic.string()));
        else
            EXPECT_TRUE(logs.logged("local audio deleted (keepAudio=OFF), 5 file(s)"));
        EXPECT_TRUE(rig.banners.results.empty()); // no banner for a re-send
    }
    const auto sent = logs.events("sendDone");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("via"), "retry");
    // Events carry the first 8 characters of the job id, while the text log has it in full.
    EXPECT_EQ(sent[0].at("jobId").size(), 8u);
}

// However far finalising the transcript gets, a delivery leaves a sign beside the recording; only when
// nothing at all can be written there does the audio stay, whatever retention says, as the one thing
// that still holds the recording.
TEST_F(QueueDrainsTest, ADeliveryAlwaysLeavesASignOrKeepsTheAudio) {
    // One way the files beside a recording can stand when its delivery is finalised. An empty
    // finalFile means that no transcript file may appear at all.
    struct Case {
        const char* name;
        std::function<void(const fs::path& mic)> stage;
        std::optional<std::string> finalFile; // its expected text; "marker" for the compact marker
        bool audioKept;
    };
    const auto noPending = [](const fs::path& mic) {
        fs::remove(TranscriptPersistence::pendingTranscriptURL(mic));
    };
    // The cases go from mild to severe: without a pending file a compact marker is written, an
    // existing final file keeps its text, and when neither write nor rename works in the folder
    // the audio stays although retention is off.
    const Case cases[] = {
        {"no pending file", noPending, "marker", false},
        {"a final file already there",
         [&](const fs::path& mic) {
             noPending(mic);
             atomicReplace(TranscriptPersistence::transcriptURL(mic), R"({"segments":[{"text":"final"}]})");
         },
         R"({"segments":[{"text":"final"}]})", false},
        {"nothing can be written",
         [&](const fs::path& mic) {
             // The pending file still exists in this case, so a plain rename could finalise it;
             // both operations must fail to leave the drain without a way to leave a sign.
             rig.files.fail(FileOperation::write, mic.parent_path(), EIO);
             rig.files.fail(FileOperation::rename, mic.parent_path(), EIO);
         },
         std::nullopt, true},
    };
    keepAudio(false);
    // The id in this answer is the one the compact marker must contain, which shows that the
    // marker is made from the server's reply.
    server.answerAlways("POST", transcriptPath, Reply::json(200, R"({"transcript_id":77})"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mic = recording(day / c.name);
        c.stage(mic);
        const Uuid job = queueTranscript(mic);
        logs.sink.clear();
        drainNow();
        const fs::path final = TranscriptPersistence::transcriptURL(mic);
        EXPECT_EQ(fs::exists(final), c.finalFile.has_value());
        // An empty optional compares unequal to the text, so the last case passes by both branches
        // and is covered by the existence check above.
        if (c.finalFile == "marker") {
            const Json marker = jsonOf(final);
            EXPECT_EQ(marker.at("transcript_id"), 77);
            EXPECT_TRUE(marker.contains("sent_at"));
        } else if (c.finalFile) {
            EXPECT_EQ(readFile(final), *c.finalFile);
        }
        EXPECT_EQ(fs::exists(mic), c.audioKept);
        // Compared with the flag rather than just expected, so the message must also be absent in
        // the cases where a sign was left.
        EXPECT_EQ(logs.logged("retried jobId=" + job.toString() +
                              ": no transcript file could be written; audio kept"),
                  c.audioKept);
        // The entry leaves the queue even when no file could be written: the server has the
        // transcript, and keeping the entry would send it twice.
        EXPECT_TRUE(rig.transcripts.peek().empty());
    }
}

TEST_F(QueueDrainsTest, ARecordingMovedSinceItWasQueuedIsFoundWhereItIsNow) {
    const fs::path old = recording(oldRoot / "2026" / "12" / "17");
    keepAudio(false);
    // The entry stores the path under the old root; the move below makes that path stale before
    // the drain reads it.
    queueTranscript(old);
    const fs::path moved = day / old.filename();
    moveInto(oldRoot);
    drainNow();
    EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(moved)));
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_TRUE(rig.transcripts.peek().empty());
}

// With no audio path there is nothing to finalise or delete, so the delivery must not lead to a
// single remove call.
TEST_F(QueueDrainsTest, ADeliveredTranscriptWithoutAudioTouchesNoFile) {
    queueTranscript(std::nullopt);
    drainNow();
    EXPECT_TRUE(rig.transcripts.peek().empty());
    EXPECT_EQ(rig.files.callCount(FileOperation::remove), 0u);
}

TEST_F(QueueDrainsTest, AHoldEndsTheCycleWithoutCountingButTheAudioDrainStillRuns) {
    const Uuid first = queueTranscript(std::nullopt, 0, "first");
    // Starts at 2 so that an unchanged count can be told apart from one that was reset to 0 or
    // raised to 3.
    const Uuid second = queueTranscript(std::nullopt, 2, "second");
    const Uuid third = queueTranscript(std::nullopt, 0, "third");
    const fs::path mic = day / "recording_20261217_101500_mic.caf";
    writeTone(mic, 16000, 1, 0.2);
    rig.audio.enqueueOrThrow(Uuid::random(), FileURL::fromPath(mic), std::nullopt, 1, "AUDIO-1", "ru");
    int sends = 0;
    // The first transcript is accepted, the second meets a revoked device. That answer concerns
    // the device and not the entry, so it holds the queue instead of counting as a failure.
    server.on("POST", transcriptPath, [&](const auto&) {
        return ++sends == 2
                   ? Reply{.status = 401, .body = "{}", .headers = {{"X-Velnor-Reason", "device_revoked"}}}
                   : Reply::json(200, R"({"transcript_id":5})");
    });
    drainNow();
    // Two requests for three entries: the third is not tried once the second has been held.
    EXPECT_EQ(server.transcriptPosts(), 2u);
    ASSERT_EQ(rig.transcripts.peek().size(), 2u);
    EXPECT_EQ(retryCountOf(second), 2);
    EXPECT_EQ(retryCountOf(third), 0);
    // Both remaining entries are due at the current time, so the hold added no back-off and the
    // next cycle can send them immediately.
    EXPECT_EQ(rig.transcripts.due(scheduler.now()).size(), 2u);
    (void)first;
    EXPECT_TRUE(logs.logged("retry held for jobId=" + second.toString()));
    EXPECT_TRUE(logs.logged("— not the job's fault, cycle stopped"));
    EXPECT_EQ(server.received("POST", audioPath).size(), 1u);
    EXPECT_TRUE(rig.audio.peek().empty());
}

// A 429 is a busy server like any other: the attempt counts, the cycle goes on, and the next attempt
// waits for the back-off or for as long as the answer asked, whichever is longer (a day at most).
TEST_F(QueueDrainsTest, ARateLimitCountsTheAttemptAndWaitsAtLeastAsLongAsAsked) {
    struct Case {
        std::optional<std::string> retryAfter;
        std::chrono::seconds wait;
    };
    // The wait is the longer of the 600-second back-off and the requested time, capped at a day:
    // 120 gives 600, 3000 gives 3000. The date form leaves the plain 600, and a number too large
    // for 64 bits ends at the cap of 86400 instead of wrapping to a short wait.
    for (const Case& c : {
             Case{std::nullopt, 600s},
             Case{"120", 600s},
             Case{"3000", 3000s},
             Case{"Wed, 21 Oct 2026 07:28:00 GMT", 600s},
             Case{"99999999999999999999", 86400s},
         }) {
        SCOPED_TRACE(c.retryAfter.value_or("no Retry-After"));
        Reply reply{.status = 429, .body = "{}"};
        if (c.retryAfter)
            reply.headers = {{"Retry-After", *c.retryAfter}};
        server.answerAlways("POST", transcriptPath, reply);
        // Two entries are needed to show that the first 429 does not stop the cycle: both are
        // posted and both counts rise to 1.
        const Uuid first = queueTranscript(std::nullopt, 0, "first");
        const Uuid second = queueTranscript(std::nullopt, 0, "second");
        // The server's count runs on through all the cases, so each one measures from its own
        // starting point.
        const std::size_t posted = server.transcriptPosts();
        drainNow();
        EXPECT_EQ(server.transcriptPosts(), posted + 2);
        EXPECT_EQ(retryCountOf(first), 1);
        EXPECT_EQ(retryCountOf(second), 1);
        // The boundary is tested from both sides: at wait minus one second neither entry is due,
        // and one second later both are.
        scheduler.advance(c.wait - 1s);
        EXPECT_TRUE(rig.transcripts.due(scheduler.now()).empty());
        scheduler.advance(1s);
        EXPECT_EQ(rig.transcripts.due(scheduler.now()).size(), 2u);
        // Removes both entries so that the next case does not post them again along with its own.
        rig.transcripts.remove(first);
        rig.transcripts.remove(second);
    }
}

// A count at the top of its range (a hand-edited file) is past the last attempt; it must not wrap
// round to a first one.
TEST_F(QueueDrainsTest, ARetryCountAtTheTopOfItsRangeEndsTheEntry) {
    server.answerAlways("POST", transcriptPath, Reply::json(503, "{}"));
    server.answerAlways("POST", audioPath, Reply::json(503, "{}"));
    // Adding one to this value overflows a signed 64-bit integer, so the drain has to recognise
    // the last attempt without a plain increment.
    const Uuid transcript = queueTranscript(std::nullopt, std::numeric_limits<std::int64_t>::max());
    const fs::path mic = day / "recording_20261217_101500_mic.caf";
    writeTone(mic, 16000, 1, 0.2);
    // The audio entry is written as raw JSON because enqueueOrThrow takes no count, and
    // incrementRetry cannot be called that many times.
    rig.files.writeAtomically(rig.locations.queueFileURL(PendingAudioUploadQueue::fileName),
                              R"([{"jobId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","micURLString":")" +
                                  FileURL::fromPath(mic).toString() +
                                  R"(","clientJobID":"C","retryCount":9223372036854775807}])",
                              0600);
    drainNow();
    EXPECT_TRUE(rig.transcripts.peek().empty());
    ASSERT_EQ(rig.deadLetters.count(), 1u);
    EXPECT_EQ(rig.deadLetters.all()[0].originalEntry.jobId, transcript);
    EXPECT_TRUE(rig.audio.peek().empty());
    // The transcript drain runs before the audio drain, which fixes the order of the banners.
    // Their texts differ because the transcript goes to the dead letters, while the audio tracks
    // wait for the next launch.
    ASSERT_EQ(rig.banners.results.size(), 2u);
    EXPECT_EQ(rig.banners.results[0].outcome, Outcome::notDelivered("не удалось отправить после 10 попыток"));
    EXPECT_EQ(rig.banners.results[1].outcome,
              Outcome::notDelivered("не отправлено после 10 попыток, повторим при следующем запуске"));
}

TEST_F(QueueDrainsTest, TransientFailuresBackOffUntilTheTenthDeadLettersTheEntry) {
    server.answerAlways("POST", transcriptPath, Reply::json(503, "{}"));
    const fs::path mic = recording(day);
    // Three entries around the limit: one more failure turns 7 into 8 and 8 into 9, which stay
    // queued, while 9 reaches ten and is moved to the dead letters.
    const Uuid eighth = queueTranscript(std::nullopt, 7);
    const Uuid ninth = queueTranscript(std::nullopt, 8);
    const Uuid tenth = queueTranscript(mic, 9);
    drainNow();
    EXPECT_EQ(retryCountOf(eighth), 8);
    EXPECT_EQ(retryCountOf(ninth), 9);
    EXPECT_TRUE(logs.logged("retry failed for jobId=" + ninth.toString() + " attempt=9: "));
    EXPECT_TRUE(
        logs.logged("retry limit reached for jobId=" + tenth.toString() + " — moving to dead letter"));
    // Backed off: not sent again before its time.
    drainNow();
    // All three requests come from the first drain; the second finds the two remaining entries
    // still waiting and the third gone from the queue.
    EXPECT_EQ(server.transcriptPosts(), 3u);

    const auto letters = rig.deadLetters.all();
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0].originalEntry.jobId, tenth);
    EXPECT_FALSE(letters[0].lastError.empty());
    // The banner names the recording by the time in its name, not by when it was queued.
    ASSERT_EQ(rig.banners.results.size(), 1u);
    EXPECT_EQ(rig.banners.results[0],
              (RecordingNotificationPosting::Result{
                  tenth, nameTime(), Outcome::notDelivered("не удалось отправить после 10 попыток")}));
    EXPECT_TRUE(fs::exists(mic)); // nothing of the recording is touched
}

TEST_F(QueueDrainsTest, ARefusalDeadLettersAtOnceAndTheBannerFallsBackToTheQueuingTime) {
    server.answerAlways("POST", transcriptPath, Reply::json(400, R"({"detail":"bad"})"));
    const Date queuedAt = scheduler.now();
    // This name holds no timestamp, so the banner has no recording time to show and takes the time
    // of queuing instead.
    const Uuid job = queueTranscript(day / "meeting-notes.m4a");
    // Separates the time of queuing from the time of the refusal; without the hour the banner
    // check could not tell which of them was used.
    scheduler.advance(1h);
    drainNow();
    const std::string reason = ServerClient::permanentReason(400);
    ASSERT_EQ(rig.deadLetters.count(), 1u);
    EXPECT_EQ(rig.deadLetters.all()[0].lastError, reason);
    EXPECT_TRUE(rig.transcripts.peek().empty());
    ASSERT_EQ(rig.banners.results.size(), 1u);
    EXPECT_EQ(rig.banners.results[0],
              (RecordingNotificationPosting::Result{
                  job, queuedAt, Outcome::notDelivered("сервер не принял запись: " + reason)}));
    // The whole list is compared, so a second refusal event or an extra field would fail here.
    EXPECT_EQ(logs.events("sendRefused"),
              (std::vector<VelLog::Context>{{{"jobId", job.toString().substr(0, 8)}, {"reason", reason}}}));
}

TEST_F(QueueDrainsTest, ADeadLetterThatCannotBeWrittenStaysQueuedWithOneMoreAttempt) {
    server.answerAlways("POST", transcriptPath, Reply::json(400, "{}"));
    const Uuid job = queueTranscript(std::nullopt, 4);
    // The entry may leave the queue only after the dead letter is on disk. With this write
    // failing, dropping it would lose the transcript, so it stays and its count goes from 4 to 5.
    rig.files.fail(FileOperation::write, rig.locations.queueFileURL(DeadLetterQueue::fileName), EACCES);
    drainNow();
    EXPECT_EQ(retryCountOf(job), 5);
    // No banner, since the entry has not been given up yet and will be tried again.
    EXPECT_TRUE(rig.banners.results.empty());
    EXPECT_TRUE(
        logs.logged("dead letter for jobId=" + job.toString() + " could not be written — keeping it queued"));
}

// A queue file that cannot be written must not make the drain send a settled entry again: the queue
// remembers what the file could not take.
TEST_F(QueueDrainsTest, SettledOrBackedOffEntriesAreNotSentAgainWhenTheQueueFileCannotBeWritten) {
    const Uuid delivered = queueTranscript(std::nullopt, 0, "delivered");
    const Uuid failing = queueTranscript(std::nullopt, 0, "failing");
    const Uuid refused = queueTranscript(std::nullopt, 0, "refused");
    // Chooses the reply by the client job id found in the body, so each entry meets its own fate
    // whatever order they are sent in: 502 backs off, 403 is refused, the rest is delivered.
    server.on("POST", transcriptPath, [&](const polltest::ScriptedServer::Received& r) {
        if (r.body.find("failing") != std::string::npos)
            return Reply::json(502, "{}");
        if (r.body.find("refused") != std::string::npos)
            return Reply::json(403, "{}");
        return Reply::json(200, R"({"transcript_id":9})");
    });
    // Set after the three entries are queued, since enqueue has to succeed first. From here on the
    // file on disk keeps all three as they were, and what happened to them is known in memory
    // alone.
    rig.files.fail(FileOperation::write, rig.locations.queueFileURL(PendingTranscriptQueue::fileName),
                   ENOSPC);
    drainNow();
    EXPECT_EQ(server.transcriptPosts(), 3u);
    for (int round = 0; round < 3; ++round)
        drainNow();
    // Three further drains add no request: the delivered and refused entries count as settled and
    // the failing one is waiting, although the file says otherwise.
    EXPECT_EQ(server.transcriptPosts(), 3u);
    EXPECT_EQ(rig.deadLetters.count(), 1u);
    EXPECT_EQ(rig.banners.results.size(), 1u);
    (void)delivered;
    (void)refused;
    // The backed-off one comes back after its back-off, and only that one.
    scheduler.advance(601s);
    drainNow();
    ASSERT_EQ(server.transcriptPosts(), 4u);
    EXPECT_NE(server.all().back().body.find("failing"), std::string::npos);
    // The count reaches 2, so the first failure was remembered even though it could not be saved.
    EXPECT_EQ(retryCountOf(failing), 2);
}

TEST_F(QueueDrainsTest, EntriesQueuedDuringADrainWaitForTheNextOne) {
    queueTranscript(std::nullopt, 0, "early");
    bool added = false;
    // Queues the second entry from inside the server's handler, that is, while the drain is
    // waiting for its answer. The flag limits this to once; otherwise the second drain would leave
    // another entry behind.
    server.on("POST", transcriptPath, [&](const auto&) {
        if (!added) {
            added = true;
            queueTranscript(std::nullopt, 0, "late");
        }
        return Reply::json(200, R"({"transcript_id":1})");
    });
    drainNow();
    // One request though two entries now exist: the drain does not pick up what arrives after it
    // has begun.
    EXPECT_EQ(server.transcriptPosts(), 1u);
    EXPECT_EQ(rig.transcripts.peek().size(), 1u);
    drainNow();
    EXPECT_EQ(server.transcriptPosts(), 2u);
}

// --- Audio uploads ---

class AudioDrainTest : public QueueDrainsTest {
protected:
    // Tracks of a recording in the recordings folder, queued for upload.
    Uuid queueUpload(const fs::path& mic, std::optional<fs::path> system, std::int64_t retryCount = 0) {
        const Uuid job = Uuid::random();
        std::optional<FileURL> systemURL;
        if (system)
            systemURL = FileURL::fromPath(*system);
        // The client job id is derived from the job, so entries queued in one test do not share
        // one.
        rig.audio.enqueueOrThrow(job, FileURL::fromPath(mic), systemURL, 2, "CLIENT-" + job.toString(), "ru");
        // Walks the count up one failure at a time through the queue's own method, because
        // enqueueOrThrow takes no count.
        for (std::int64_t n = 0; n < retryCount; ++n)
            rig.audio.incrementRetry(job, scheduler.now());
        // Clears the wait left by those increments, so that the entry is due for the next
        // drainNow().
        rig.audio.releaseBackoff(scheduler.now());
        return job;
    }
    // The file names are the same for every folder, so a test that needs several recordings must
    // give each its own folder.
    fs::path tracks(const fs::path& folder, bool withSystem = true) {
        fs::create_directories(folder);
        const fs::path mic = folder / "recording_20261217_101500_mic.caf";
        writeTone(mic, 16000, 1, 0.2);
        if (withSystem)
            writeTone(folder / "recording_20261217_101500_system.caf", 16000, 1, 0.2);
        return mic;
    }
    static fs::path systemOf(const fs::path& mic) {
        return mic.parent_path() / "recording_20261217_101500_system.caf";
    }
};

TEST_F(AudioDrainTest, ADeliveredUploadIsMarkedAndAnnouncedAndItsAudioFollowsTheRetention) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        const fs::path mic = tracks(day / (keep ? "a" : "b"));
        keepAudio(keep);
        const Uuid job = queueUpload(mic, systemOf(mic));
        logs.sink.clear();
        // Each round expects exactly one banner, so the one from the round before has to go.
        rig.banners.results.clear();
        drainNow();
        EXPECT_TRUE(rig.audio.peek().empty());
        EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
        EXPECT_EQ(fs::exists(mic), keep);
        EXPECT_EQ(logs.logged("local audio deleted (keepAudio=OFF)"), !keep);
        EXPECT_TRUE(logs.logged("retried jobId=" + job.toString() + ": recording marked as sent"));
        ASSERT_EQ(rig.banners.results.size(), 1u);
        // Unlike a transcript sent again, which shows no banner, a delivered upload is announced,
        // with the time taken from the recording's name.
        EXPECT_EQ(rig.banners.results[0],
                  (RecordingNotificationPosting::Result{job, nameTime(), Outcome::sent()}));
    }
    EXPECT_EQ(logs.events("sendDone").back().at("via"), "audioRetry");
}

TEST_F(AudioDrainTest, AnUnparseableMicrophonePathIsDroppedWithoutUploadOrBanner) {
    // Written by hand because enqueueOrThrow takes a FileURL, and this text is not one. Without a
    // path there is no track to upload and no recording to name, so the entry is dropped with just
    // a log line.
    rig.files.writeAtomically(rig.locations.queueFileURL(PendingAudioUploadQueue::fileName),
                              R"([{"jobId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","micURLString":"not a url",
                                   "clientJobID":"C","retryCount":0}])",
                              0600);
    drainNow();
    EXPECT_TRUE(rig.audio.peek().empty());
    EXPECT_TRUE(server.received("POST", audioPath).empty());
    EXPECT_TRUE(rig.banners.results.empty());
    EXPECT_TRUE(
        logs.logged("pending audio upload jobId=6F9619FF-8B86-D011-B42D-00C04FC964FF has an unparseable "
                    "micURL — dropping"));
}

TEST_F(AudioDrainTest, AMissingSystemTrackUploadsTheMicrophoneAlone) {
    const fs::path mic = tracks(day, false);
    // The missing system track is expressed in the entry itself, with no path for it, rather than
    // by a path to an absent file.
    queueUpload(mic, std::nullopt);
    drainNow();
    ASSERT_EQ(server.received("POST", audioPath).size(), 1u);
    EXPECT_TRUE(rig.audio.peek().empty());
}

TEST_F(AudioDrainTest, ARecordingMovedSinceItWasQueuedIsUploadedAndDeletedWhereItIsNow) {
    const fs::path old = tracks(oldRoot / "2026" / "12" / "17");
    queueUpload(old, systemOf(old));
    keepAudio(false);
    // Both stored track paths now point to a folder that is gone. The upload, the transcript file
    // and the deletion must all use the new place, or the tracks would be missed or left behind.
    moveInto(oldRoot);
    const fs::path moved = day / old.filename();
    drainNow();
    EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(moved)));
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_TRUE(rig.audio.peek().empty());
}

TEST_F(AudioDrainTest, ARefusalGivesTheRecordingUpAndKeepsItsTracks) {
    server.answerAlways("POST", audioPath, Reply::json(413, "{}"));
    const std::string reason = ServerClient::permanentReason(413);
    // Two starting counts for the rule max(3, attempts): 1 is raised to 3, while 5 stays 5, so
    // giving up does not lower a higher count.
    for (const int attempts : {1, 5}) {
        SCOPED_TRACE(attempts);
        const fs::path mic = tracks(day / std::to_string(attempts));
        RecordingJobState state;
        state.attempts = attempts;
        // Starts as in flight so that the check below proves the refusal clears the flag.
        state.inFlight = true;
        state.save(mic, rig.files);
        // Four earlier failures are well below the limit, so it is the 413 and not the attempt
        // count that ends this entry.
        const Uuid job = queueUpload(mic, systemOf(mic), 4);
        rig.banners.results.clear();
        drainNow();
        const auto after = RecordingJobState::load(mic, rig.files);
        EXPECT_EQ(after.attempts, std::max(3, attempts));
        EXPECT_EQ(after.lastFailure, reason);
        EXPECT_FALSE(after.inFlight);
        // The banner for the refusal has been shown, and the saved state records that the user was
        // told.
        EXPECT_TRUE(after.gaveUpNotified);
        EXPECT_TRUE(fs::exists(mic));
        EXPECT_TRUE(rig.audio.peek().empty());
        ASSERT_EQ(rig.banners.results.size(), 1u);
        EXPECT_EQ(rig.banners.results[0].outcome,
                  Outcome::notDelivered("сервер не принял запись: " + reason));
        EXPECT_EQ(logs.events("audioRefused").back().at("jobId"), job.toString().substr(0, 8));
    }
}

TEST_F(AudioDrainTest, TheTenthFailureDropsTheEntryAndLeavesTracksAndJobStateForTheSweep) {
    server.answerAlways("POST", audioPath, Reply::json(500, "{}"));
    const fs::path mic = tracks(day);
    RecordingJobState state;
    state.attempts = 1;
    state.save(mic, rig.files);
    // Keeps the exact text of the job state file. Running out of upload retries must leave it
    // unchanged, in contrast to a refusal, which rewrites it as given up.
    const std::string stateBefore = readFile(RecordingJobState::url(mic));
    // This entry goes from 8 to 9 and stays queued, which places the limit at the tenth failure
    // and not the ninth. It has its own folder so that the two recordings do not share files.
    const Uuid ninth = queueUpload(tracks(day / "other"), std::nullopt, 8);
    const Uuid tenth = queueUpload(mic, systemOf(mic), 9);
    drainNow();
    EXPECT_EQ(rig.audio.peek().size(), 1u);
    EXPECT_EQ(rig.audio.peek()[0].jobId, ninth);
    EXPECT_EQ(rig.audio.peek()[0].retryCount, 9);
    EXPECT_TRUE(logs.logged("audio upload retry failed jobId=" + ninth.toString() + " attempt=9: "));
    EXPECT_TRUE(logs.logged("audio upload retry limit reached jobId=" + tenth.toString() +
                            " — leaving .caf for the next launch's OrphanRecordingSweeper"));
    // Both tracks must survive, because from here on they are the only thing left to send the
    // recording from.
    EXPECT_TRUE(fs::exists(mic));
    EXPECT_TRUE(fs::exists(systemOf(mic)));
    EXPECT_EQ(readFile(RecordingJobState::url(mic)), stateBefore);
    ASSERT_EQ(rig.banners.results.size(), 1u);
    EXPECT_EQ(rig.banners.results[0],
              (RecordingNotificationPosting::Result{
                  tenth, nameTime(),
                  Outcome::notDelivered("не отправлено после 10 попыток, повторим при следующем запуске")}));
}

TEST_F(AudioDrainTest, AHoldLeavesEveryUploadUntouched) {
    const fs::path mic = tracks(day);
    queueUpload(mic, systemOf(mic), 2);
    queueUpload(tracks(day / "b"), std::nullopt);
    // Taking the device token away while keeping the address makes the client hold before sending:
    // the server receives no request at all, and the counts stay at 2 and 0.
    client.configure(client.baseURL(), std::nullopt);
    drainNow();
    EXPECT_TRUE(server.received("POST", audioPath).empty());
    const auto left = rig.audio.peek();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].retryCount, 2);
    EXPECT_EQ(left[1].retryCount, 0);
    EXPECT_TRUE(logs.logged("— not the job's fault, cycle stopped"));
}

// The server has the recording either way; the marker is tried once more, and without one the audio
// stays, whatever retention says, so that the recording is not lost to the sweep's view.
TEST_F(AudioDrainTest, TheMarkerIsTriedOnceMoreAndWithoutOneTheAudioStays) {
    keepAudio(false);
    // The number is how many writes fail: 1 lets the second try succeed, and -1 makes all of them
    // fail.
    for (const int failedWrites : {1, -1}) {
        const bool marked = failedWrites == 1;
        SCOPED_TRACE(marked ? "one write fails" : "every write fails");
        const fs::path mic = tracks(day / (marked ? "once" : "always"));
        const Uuid job = queueUpload(mic, systemOf(mic));
        // The fault is tied to the marker's own path, so the upload and the queue file work as
        // usual.
        rig.files.fail(FileOperation::write, TranscriptPersistence::transcriptURL(mic), EACCES, failedWrites);
        rig.banners.results.clear();
        logs.sink.clear();
        drainNow();
        EXPECT_EQ(fs::exists(TranscriptPersistence::transcriptURL(mic)), marked);
        // The tracks are deleted when the marker exists and kept when it does not. Deleting them
        // without a marker would leave no trace of the recording.
        EXPECT_EQ(fs::exists(mic), !marked);
        EXPECT_EQ(fs::exists(systemOf(mic)), !marked);
        EXPECT_TRUE(rig.audio.peek().empty());
        ASSERT_EQ(rig.banners.results.size(), 1u);
        // The banner reports success in both rounds, since the upload arrived; the marker matters
        // only for the files.
        EXPECT_EQ(rig.banners.results[0].outcome, Outcome::sent());
        EXPECT_EQ(logs.logged("retried jobId=" + job.toString() + ": recording marked as sent"), marked);
        EXPECT_EQ(
            logs.logged("retried jobId=" + job.toString() + ": sent-marker not written; local audio kept"),
            !marked);
    }
}

TEST_F(AudioDrainTest, ARateLimitCountsTheAttemptAndWaitsAsLongAsAsked) {
    const fs::path mic = tracks(day);
    const Uuid job = queueUpload(mic, systemOf(mic));
    // The requested 3000 seconds exceed the plain back-off after a first failure, so the wait
    // checked below must come from the header.
    server.answerAlways("POST", audioPath,
                        Reply{.status = 429, .body = "{}", .headers = {{"Retry-After", "3000"}}});
    drainNow();
    ASSERT_EQ(rig.audio.peek().size(), 1u);
    EXPECT_EQ(rig.audio.peek()[0].jobId, job);
    EXPECT_EQ(rig.audio.peek()[0].retryCount, 1);
    // One second before the end the entry is still held back; the next step reaches exactly 3000
    // and makes it due.
    scheduler.advance(2999s);
    EXPECT_TRUE(rig.audio.due(scheduler.now()).empty());
    scheduler.advance(1s);
    EXPECT_EQ(rig.audio.due(scheduler.now()).size(), 1u);
}

} // namespace
} // namespace velnor
