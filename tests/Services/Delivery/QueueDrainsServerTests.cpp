// The poll worker and its drains against the loopback test server and its scripted faults: real HTTP
// through curl, the back-off on the scheduler's time.

#include "Platform/Host/CurlHttpTransport.hpp"
#include "Services/Delivery/PollWorkerRig.hpp"
#include "Services/Processing/PipelineFixture.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"
#include "Support/SerialQueue.hpp"
#include "test-server/TestServer.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testserver::Answer;
using Outcome = NotificationPosting::RecordingSendOutcome;

// Upper limit handed to runUntil for a wait on real HTTP; a wait that runs out fails the assertion
// around it instead of hanging the suite.
constexpr auto httpWait = std::chrono::seconds(60);

// Fixture that joins a poll worker, through a real client and curl transport, to a test server
// started for each test. A test queues entries, scripts the server's answers and calls poll(); the
// outcome is read from the server's records, the queues, the dead letters, the banners and the
// files on disk. Back-off is measured on the manual scheduler, so hours of waiting pass by
// advancing it.
class DrainsAgainstTestServer : public ::testing::Test {
protected:
    // The client member is built with an unusable address, so it has to be pointed at the server
    // here, after start(), before a test polls.
    DrainsAgainstTestServer() {
        server.start();
        client.configure(server.baseURL(), std::string("device-token"));
        fs::create_directories(day);
    }

    // One poll with its drain, to the end.
    void poll() {
        // The poll runs as a task and the scheduler is driven until its handle is done. The ASSERT
        // leaves this helper alone, so after a timeout the calling test still runs on.
        auto handle = rig.start(worker.pollOnce(true));
        ASSERT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, httpWait));
    }
    // A recording whose transcript waits in the queue, as the pipeline leaves it after a failed send.
    Uuid queueTranscript(const std::string& clientJobId) {
        // The counter supplies the seconds of the name: the first call gives 101510, the second
        // 101511. Names stay valid times for 50 calls (10 to 59), and tests rely on the first name
        // when they look for its transcript file.
        const fs::path mic = day / ("recording_20261217_1015" + std::to_string(10 + queued++) + "_mic.caf");
        atomicReplace(mic, "audio");
        atomicReplace(TranscriptPersistence::pendingTranscriptURL(mic), R"({"segments":[]})");
        const Uuid job = Uuid::random();
        EXPECT_TRUE(rig.transcripts.enqueue(job, polltest::request(clientJobId), FileURL::fromPath(mic), 0));
        return job;
    }
    // Reads the ids back from the bodies the server stored, so a duplicate delivery shows as a
    // repeated id. A body without client_job_id makes at() throw and fails the test.
    std::vector<std::string> deliveredJobIds() const {
        std::vector<std::string> ids;
        for (const auto& stored : server.transcripts())
            ids.push_back(nlohmann::json::parse(stored.body).at("client_job_id").get<std::string>());
        return ids;
    }
    // Writes tones rather than the placeholder text used for transcripts, because these tracks are
    // the ones uploaded. queueUpload repeats the system track's file name, so the two must change
    // together.
    fs::path tracks() {
        const fs::path mic = day / "recording_20261217_101500_mic.caf";
        writeTone(mic, 16000, 1, 0.3);
        writeTone(day / "recording_20261217_101500_system.caf", 16000, 1, 0.3);
        return mic;
    }
    // Queues an upload that has already failed failedBefore times. enqueueOrThrow takes no count,
    // so the count is built up through incrementRetry; with 9, the next failure is the tenth.
    Uuid queueUpload(const fs::path& mic, int failedBefore) {
        const Uuid job = Uuid::random();
        rig.audio.enqueueOrThrow(job, FileURL::fromPath(mic),
                                 FileURL::fromPath(day / "recording_20261217_101500_system.caf"), 1,
                                 "CLIENT-A", "ru");
        for (int n = 0; n < failedBefore; ++n)
            rig.audio.incrementRetry(job, scheduler.now());
        // The increments above also set a back-off; without this release the entry would not be
        // due and the next poll would skip it.
        rig.audio.releaseBackoff(scheduler.now());
        return job;
    }

    // Declaration order matters: members are built from top to bottom and destroyed in reverse.
    // The scheduler comes first because the logs, client and rig refer to it, and the client must
    // exist before the rig, which supplies both the worker and the recordings folder below.
    ManualScheduler scheduler;
    polltest::CaughtLogs logs{scheduler};
    testserver::TestServer server;
    CurlHttpTransport transport;
    SerialQueue clientQueue{"com.velnor.test.ServerClient"};
    ServerClient client{AppConstants::unusableServerURL(),
                        std::nullopt,
                        transport,
                        scheduler,
                        clientQueue,
                        ServerClient::Options{.appVersion = std::string("3.1.4 (159)")}};
    SerialQueue conversion{"com.velnor.test.conversion"};
    polltest::PollWorkerRig rig{scheduler, client};
    PollWorker& worker = rig.makeWorker(conversion);
    fs::path day = rig.locations.recordingsDirectory() / "2026" / "12" / "17";
    int queued = 0;
};

TEST_F(DrainsAgainstTestServer, ATranscriptQueuedDuringAnOutageIsDeliveredOnceTheServerAnswersAgain) {
    const Url reachable = client.baseURL();
    // Port 1 on the loopback address stands for a server that is down: the connection fails, so
    // there is no HTTP status to judge and the worker reports a network outage.
    client.configure(*Url::parse("http://127.0.0.1:1"), std::string("device-token"));
    queueTranscript("JOB-OUTAGE");
    poll();
    poll();
    EXPECT_EQ(worker.reachability().get(), ServerReachability::network);
    EXPECT_TRUE(server.transcripts().empty());

    client.configure(reachable, std::string("device-token"));
    // The test has not advanced the scheduler since the failed polls, so delivery here shows that
    // the outage left the entry due, with no back-off to wait out.
    poll();
    EXPECT_EQ(worker.reachability().get(), ServerReachability::online);
    EXPECT_EQ(deliveredJobIds(), std::vector<std::string>{"JOB-OUTAGE"});
    EXPECT_TRUE(rig.transcripts.peek().empty());
    EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(day / "recording_20261217_101510_mic.caf")));
}

TEST_F(DrainsAgainstTestServer, ARefusalDeadLettersTheTranscriptAndPuttingItBackSendsIt) {
    // Scripted for one request, so the same transcript is accepted when it is sent again from the
    // dead letters.
    server.scriptOnce("POST", "/api/v1/transcript", Answer::json(400, R"({"detail":"bad request"})"));
    const Uuid job = queueTranscript("JOB-REFUSED");
    poll();
    EXPECT_TRUE(server.transcripts().empty());
    EXPECT_EQ(worker.deadLetterCount(), 1u);
    const std::string reason = ServerClient::permanentReason(400);
    ASSERT_EQ(rig.banners.results.size(), 1u);
    EXPECT_EQ(rig.banners.results[0].jobId, job);
    EXPECT_EQ(rig.banners.results[0].outcome, Outcome::notDelivered("сервер не принял запись: " + reason));

    std::size_t moved = 0;
    // retryDeadLetters is called on the main context through the rig and returns how many entries
    // went back to the queue.
    rig.onMain([&] { moved = worker.retryDeadLetters(); });
    EXPECT_EQ(moved, 1u);
    // No poll() follows, since putting entries back starts a drain by itself. Waiting for the
    // stored transcript alone would be too early: the entry is settled after the answer arrives,
    // so the drain must have ended too.
    ASSERT_TRUE(scheduler.runUntil(
        [&] { return server.transcripts().size() == 1 && !worker.isDrainingQueues(); }, httpWait));
    EXPECT_EQ(deliveredJobIds(), std::vector<std::string>{"JOB-REFUSED"});
    EXPECT_EQ(worker.deadLetterCount(), 0u);
    EXPECT_TRUE(rig.transcripts.peek().empty());
}

TEST_F(DrainsAgainstTestServer, TenTransientFailuresDeadLetterTheTranscript) {
    server.script("POST", "/api/v1/transcript", Answer::json(503, R"({"detail":"down"})"));
    queueTranscript("JOB-FAILING");
    for (int attempt = 1; attempt <= 10; ++attempt) {
        poll();
        // The step has to outlast the back-off of the attempt just made, or the next poll would
        // send nothing and fewer than ten requests would arrive.
        scheduler.advance(std::chrono::seconds(7201));
    }
    EXPECT_EQ(server.requests("POST", "/api/v1/transcript").size(), 10u);
    EXPECT_TRUE(rig.transcripts.peek().empty());
    ASSERT_EQ(worker.deadLetterCount(), 1u);
    ASSERT_EQ(rig.banners.results.size(), 1u);
    EXPECT_EQ(rig.banners.results[0].outcome, Outcome::notDelivered("не удалось отправить после 10 попыток"));
    // An eleventh poll adds no request: a dead letter is not picked up again by polling.
    poll();
    EXPECT_EQ(server.requests("POST", "/api/v1/transcript").size(), 10u);
}

// A server that keeps answering 429 spends an attempt of the entry each time, never sooner than its
// Retry-After, and the entry ends in the dead letters like any other that cannot be delivered; the
// other entries and the audio drain are tried in the same cycles.
TEST_F(DrainsAgainstTestServer, ARateLimitCountsAnAttemptWaitsAsAskedAndEndsInTheDeadLetters) {
    server.script("POST", "/api/v1/transcript", Answer::rateLimited(std::string("3000")));
    queueTranscript("JOB-1");
    queueTranscript("JOB-2");
    const fs::path mic = tracks();
    queueUpload(mic, 0);
    poll();
    // Two requests, one for each entry: the 429 for the first does not end the cycle.
    EXPECT_EQ(server.requests("POST", "/api/v1/transcript").size(), 2u);
    for (const auto& entry : rig.transcripts.peek())
        EXPECT_EQ(entry.retryCount, 1);
    EXPECT_EQ(server.uploads().size(), 1u); // the audio drain ran all the same

    // One second short of the requested 3000, which is longer than the plain back-off after a
    // first failure, so a request now would mean that Retry-After was ignored.
    scheduler.advance(2999s);
    poll();
    EXPECT_EQ(server.requests("POST", "/api/v1/transcript").size(), 2u) << "sent before the asked wait";
    scheduler.advance(1s);
    poll();
    EXPECT_EQ(server.requests("POST", "/api/v1/transcript").size(), 4u);

    // Attempts 1 and 2 are done, with 4 requests. Eight more rounds of two entries add 16, which
    // gives the 20 expected below.
    for (int attempt = 3; attempt <= 10; ++attempt) {
        scheduler.advance(7201s);
        poll();
    }
    EXPECT_EQ(server.requests("POST", "/api/v1/transcript").size(), 20u);
    EXPECT_TRUE(rig.transcripts.peek().empty());
    EXPECT_EQ(worker.deadLetterCount(), 2u);
}

TEST_F(DrainsAgainstTestServer, AnAudioUploadIsRetriedAndThenDelivered) {
    const fs::path mic = tracks();
    const Uuid job = queueUpload(mic, 0);
    server.scriptOnce("POST", "/api/v1/audio", Answer::json(503, R"({"detail":"busy"})"));
    poll();
    ASSERT_EQ(rig.audio.peek().size(), 1u);
    EXPECT_EQ(rig.audio.peek()[0].retryCount, 1);
    poll(); // backed off: not tried again yet
    EXPECT_EQ(server.requests("POST", "/api/v1/audio").size(), 1u);

    // Just past the 600 seconds that follow a first failure.
    scheduler.advance(601s);
    poll();
    ASSERT_EQ(server.uploads().size(), 1u);
    EXPECT_EQ(server.uploads()[0].fields.at("client_job_id"), "CLIENT-A");
    EXPECT_TRUE(rig.audio.peek().empty());
    EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
    // A delivered upload is announced with a banner.
    ASSERT_EQ(rig.banners.results.size(), 1u);
    EXPECT_EQ(rig.banners.results[0].jobId, job);
    EXPECT_EQ(rig.banners.results[0].outcome, Outcome::sent());
}

TEST_F(DrainsAgainstTestServer, TheTenthAudioFailureLeavesTheTracksForTheSweep) {
    const fs::path mic = tracks();
    // Nine failures are already counted, so the single poll below makes the tenth and last
    // attempt.
    queueUpload(mic, 9);
    server.script("POST", "/api/v1/audio", Answer::json(500, R"({"detail":"boom"})"));
    poll();
    EXPECT_TRUE(rig.audio.peek().empty());
    EXPECT_TRUE(fs::exists(mic));
    EXPECT_TRUE(fs::exists(day / "recording_20261217_101500_system.caf"));
    // With no transcript file beside the tracks, nothing marks the recording as sent, and a later
    // sweep can still take it up.
    EXPECT_FALSE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
    ASSERT_EQ(rig.banners.results.size(), 1u);
    EXPECT_EQ(rig.banners.results[0].outcome,
              Outcome::notDelivered("не отправлено после 10 попыток, повторим при следующем запуске"));
}

} // namespace
} // namespace velnor
