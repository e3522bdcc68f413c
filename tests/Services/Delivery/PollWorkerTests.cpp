// The poll worker on mock time against the in-process server: scheduling, coalescing, extra polls,
// reachability, the server's switches, the health signal and the server's tasks.

#include "Services/Delivery/PollWorker.hpp"
#include "Services/Delivery/PollWorkerRig.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using polltest::MockTimeWorkerTest;
using polltest::request;
using Reply = polltest::ScriptedServer::Reply;
using Reach = ServerReachability;

constexpr const char* pollPath = polltest::ScriptedServer::pollPath;

// Adds only the transcript helper. The mock clock, the scripted server, the caught logs and the
// rig come from the base, and the time in these tests moves only where a test advances the
// scheduler.
class PollWorkerTest : public MockTimeWorkerTest {
protected:
    // Puts the entry straight into the rig's queue, so it waits there until a drain sends it. A
    // failed ASSERT_TRUE here leaves this helper but not the test that called it.
    void queueTranscript(int n) {
        ASSERT_TRUE(
            rig.transcripts.enqueue(Uuid::random(), request("job-" + std::to_string(n)), std::nullopt, 0));
    }
};

// Both calls to start() run in one piece of main-queue work, so the second finds the worker
// already scheduled before its first poll has been answered. It must add neither a poll nor a
// timer.
TEST_F(PollWorkerTest, StartPollsAtOnceThenEveryIntervalAndStopEndsIt) {
    rig.onMain([&] {
        worker.start();
        worker.start();
    });
    EXPECT_EQ(server.polls(), 1u);
    EXPECT_TRUE(worker.isScheduled());
    // The first poll is already answered, so the one timer left is the next tick. A second start()
    // that armed a timer of its own would make this 2 and double the later poll counts.
    EXPECT_EQ(scheduler.pendingTimers(), 1u);
    EXPECT_EQ(logs.lines().front(), "starting — interval=300.000000s");

    // 299 s and then 1 s more pin the tick to exactly 300 s after the start. The three further
    // intervals then add three polls, 2 + 3 = 5, which shows that each tick arms the next.
    scheduler.advance(299s);
    EXPECT_EQ(server.polls(), 1u);
    scheduler.advance(1s);
    EXPECT_EQ(server.polls(), 2u);
    scheduler.advance(3 * PollWorker::interval);
    EXPECT_EQ(server.polls(), 5u);

    rig.onMain([&] { worker.stop(); });
    EXPECT_FALSE(worker.isScheduled());
    EXPECT_TRUE(logs.logged("stopped"));
    // Two whole intervals pass so that a timer left armed by stop() would show as a sixth or
    // seventh poll.
    scheduler.advance(2 * PollWorker::interval);
    EXPECT_EQ(server.polls(), 5u);

    // Started again, it polls again at once.
    rig.onMain([&] { worker.start(); });
    EXPECT_EQ(server.polls(), 6u);
}

// Unlike start(), ensureScheduled() arms the timer without polling, so the first request comes at
// 300 s.
TEST_F(PollWorkerTest, EnsureScheduledWaitsForTheFirstTick) {
    rig.onMain([&] {
        worker.ensureScheduled();
        worker.ensureScheduled();
    });
    // The whole list is compared, not its last line, so the second call must stay silent as well
    // as change nothing.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"scheduling — interval=300.000000s"});
    scheduler.advance(299s);
    EXPECT_EQ(server.polls(), 0u);
    scheduler.advance(1s);
    EXPECT_EQ(server.polls(), 1u);
    // The tick has polled and armed one successor; two here would mean that the second
    // ensureScheduled() had added its own chain of ticks.
    EXPECT_EQ(scheduler.pendingTimers(), 1u);
}

// The armed tick outlives the worker's owner here, so it must not reach into the destroyed worker
// or arm another tick.
TEST_F(PollWorkerTest, TicksAfterTheWorkerIsGoneDoNothing) {
    rig.onMain([&] { worker.ensureScheduled(); });
    // From here on the fixture's `worker` reference dangles, because it refers to the object that
    // rig.worker owned. The rest of the test may look only at the server and the scheduler.
    rig.worker.reset();
    scheduler.advance(PollWorker::interval);
    EXPECT_EQ(server.polls(), 0u);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

// Calls to pollOnce() made during a poll join it: together they cause one rerun, and they finish
// with it.
TEST_F(PollWorkerTest, PollsAskedForWhileOneRunsCauseOneMoreAndOnlyTheFirstCallerDrains) {
    queueTranscript(1);
    int polls = 0;
    // The first poll hangs until its idle time-out, which keeps it under way while the other
    // callers arrive. Later polls get an ordinary answer, so the rerun can succeed and lead to a
    // drain.
    server.on("GET", pollPath, [&](const auto&) {
        return ++polls == 1 ? Reply::stall() : Reply::json(200, R"({"tasks":[],"config_version":1})");
    });
    auto first = rig.start(worker.pollOnce(true));
    scheduler.runUntilIdle();
    std::vector<TaskHandle<void>> joined;
    // Two of the three joined callers ask to wait for a drain. That makes the single transcript
    // post below meaningful: their `true` must not start drains of their own.
    for (bool wait : {true, false, true})
        joined.push_back(rig.start(worker.pollOnce(wait)));
    scheduler.runUntilIdle();
    // Joined callers send nothing while the stalled poll is out, and they are not released early
    // either.
    EXPECT_EQ(server.polls(), 1u);
    for (const auto& handle : joined)
        EXPECT_FALSE(handle.isDone());

    // The rerun is answered without further time passing, so one advance ends all four calls.
    // Three joined requests give 1 + 1 = 2 polls, not 4.
    scheduler.advance(ServerClient::requestTimeout); // the stalled poll times out; the rerun follows
    EXPECT_EQ(server.polls(), 2u);
    EXPECT_TRUE(first.isDone());
    for (const auto& handle : joined)
        EXPECT_TRUE(handle.isDone());
    // One drain: the first caller's, after the rerun's answer.
    EXPECT_EQ(server.transcriptPosts(), 1u);
    EXPECT_TRUE(rig.transcripts.peek().empty());
}

TEST_F(PollWorkerTest, ADrainAskedForWhileOneRunsIsSkippedAndItsEndIsAnnounced) {
    std::vector<bool> drainingWhenAnnounced;
    // Records the draining flag as seen from inside the callback. The flag has to be down before
    // the announcement, so that a listener which asks or starts another drain is not told that one
    // is still running.
    worker.onQueuesDrained = [&] { drainingWhenAnnounced.push_back(worker.isDrainingQueues()); };
    queueTranscript(1);
    // A stalled post holds the first drain open, with no time passing, while the second is asked
    // for.
    server.answerAlways("POST", polltest::ScriptedServer::transcriptPath, Reply::stall());
    auto running = rig.start(worker.drainQueues());
    scheduler.runUntilIdle();
    EXPECT_TRUE(worker.isDrainingQueues());
    // drainNow() also asserts that the skipped call returns at once instead of waiting for the
    // running drain.
    drainNow();
    EXPECT_TRUE(logs.logged("a drain is already running — skipped"));
    EXPECT_EQ(server.transcriptPosts(), 1u);
    EXPECT_TRUE(drainingWhenAnnounced.empty()) << "a skipped drain ends nothing";
    scheduler.advance(ServerClient::requestTimeout);
    EXPECT_TRUE(running.isDone());
    EXPECT_FALSE(worker.isDrainingQueues());
    // Exactly one announcement, made with the flag already false. The post timed out, so the end
    // of a drain is announced even when its entry was not delivered.
    EXPECT_EQ(drainingWhenAnnounced, std::vector<bool>{false});
}

// Times in this test count from its start. The regular tick, armed at 30 s, is not due until 330
// s, so the polls seen after that come from the extra requests alone.
TEST_F(PollWorkerTest, ExtraPollsWaitTheirDelayAndKeepTenSecondsBetweenStarts) {
    // Not scheduled: nothing.
    rig.onMain([&] { worker.requestExtraPoll("network", 0, scheduler.now()); });
    scheduler.advance(30s);
    EXPECT_EQ(server.polls(), 0u);

    rig.onMain([&] { worker.ensureScheduled(); });
    // A wake, then a network change a second later: one poll, 3 s after the wake.
    rig.onMain([&] { worker.requestExtraPoll("wake", 3, scheduler.now()); });
    scheduler.advance(1s);
    // The wake's poll is still waiting, so this request is dropped although its own delay is zero.
    // Had it been taken, a poll would have gone out at 31 s; instead the one poll goes at 33 s.
    rig.onMain([&] { worker.requestExtraPoll("network", 0, scheduler.now()); });
    scheduler.advance(1s);
    EXPECT_EQ(server.polls(), 0u);
    scheduler.advance(1s);
    EXPECT_EQ(server.polls(), 1u);
    // The clock goes from 33 s to 43 s. The dropped network request must not turn up later as a
    // second poll.
    scheduler.advance(10s);
    EXPECT_EQ(server.polls(), 1u);
    EXPECT_TRUE(logs.logged("extra poll (wake) in 3s"));
    EXPECT_FALSE(logs.logged("extra poll (network)"));

    // 13 s after that start: at once. Then 4 s after a start, the rest of the ten seconds.
    rig.onMain([&] { worker.requestExtraPoll("network", 0, scheduler.now()); });
    EXPECT_EQ(server.polls(), 2u);
    scheduler.advance(4s);
    // The last poll started at 43 s and it is now 47 s, so 10 - 4 = 6 s remain and the poll goes
    // at 53 s. The 5 s and 1 s steps below check both sides of that moment.
    rig.onMain([&] { worker.requestExtraPoll("network", 0, scheduler.now()); });
    EXPECT_TRUE(logs.logged("extra poll (network) in 6s"));
    scheduler.advance(5s);
    EXPECT_EQ(server.polls(), 2u);
    scheduler.advance(1s);
    EXPECT_EQ(server.polls(), 3u);

    // Waiting when the worker stops: it wakes, clears its mark and does not poll.
    scheduler.advance(20s);
    rig.onMain([&] { worker.requestExtraPoll("wake", 3, scheduler.now()); });
    rig.onMain([&] { worker.stop(); });
    scheduler.advance(5s);
    EXPECT_EQ(server.polls(), 3u);
    // ensureScheduled() alone would not poll for 300 s, so the fourth poll must be the extra one.
    // Had the request that was waiting at the stop left its mark set, this one would be dropped as
    // already covered.
    rig.onMain([&] {
        worker.ensureScheduled();
        worker.requestExtraPoll("network", 0, scheduler.now());
    });
    EXPECT_EQ(server.polls(), 4u);
}

// How the poll's outcome moves the reachability, from each state.
TEST_F(PollWorkerTest, ReachabilityFollowsTheOutcomeTable) {
    // `revoked` is a 401 that carries the device_revoked reason header and `bare401` is one
    // without it. Only the first may cost the device its pairing, as a proxy can produce the
    // second.
    enum class Outcome { answer, revoked, noToken, bare401, status500, noConnection };
    struct Case {
        Reach from;
        Outcome outcome;
        Reach to;
        std::vector<std::string> posted;
        // Whether the poll moves lastPolledAt. It is false only for noConnection: error statuses
        // and a missing token still set the time.
        bool polledAtSet;
    };
    const std::string revoked(velnorDeviceRevoked), reauth(velnorNeedsReauthorization);
    // The re-authorisation notice is posted only on entering requiresPairing, the revoked notice
    // on each revoked answer, so a second revocation posts just the one. A 500 proves the server
    // is reachable and leads to online from each state. A bare 401 takes online down to network
    // but leaves requiresPairing as it is.
    const std::vector<Case> cases{
        {Reach::network, Outcome::answer, Reach::online, {}, true},
        {Reach::network, Outcome::revoked, Reach::requiresPairing, {revoked, reauth}, true},
        {Reach::network, Outcome::noToken, Reach::requiresPairing, {reauth}, true},
        {Reach::network, Outcome::bare401, Reach::network, {}, true},
        {Reach::network, Outcome::status500, Reach::online, {}, true},
        {Reach::network, Outcome::noConnection, Reach::network, {}, false},
        {Reach::online, Outcome::answer, Reach::online, {}, true},
        {Reach::online, Outcome::revoked, Reach::requiresPairing, {revoked, reauth}, true},
        {Reach::online, Outcome::noToken, Reach::requiresPairing, {reauth}, true},
        {Reach::online, Outcome::bare401, Reach::network, {}, true},
        {Reach::online, Outcome::status500, Reach::online, {}, true},
        {Reach::online, Outcome::noConnection, Reach::network, {}, false},
        {Reach::requiresPairing, Outcome::answer, Reach::online, {}, true},
        {Reach::requiresPairing, Outcome::revoked, Reach::requiresPairing, {revoked}, true},
        {Reach::requiresPairing, Outcome::noToken, Reach::requiresPairing, {}, true},
        {Reach::requiresPairing, Outcome::bare401, Reach::requiresPairing, {}, true},
        {Reach::requiresPairing, Outcome::status500, Reach::online, {}, true},
        {Reach::requiresPairing, Outcome::noConnection, Reach::requiresPairing, {}, false},
    };
    const Url base = client.baseURL();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(toString(c.from)) + " outcome " +
                     std::to_string(static_cast<int>(c.outcome)));
        // makeWorker() destroys the previous worker, including the one the fixture's `worker`
        // refers to, so the loop must use `fresh` alone.
        PollWorker& fresh = rig.makeWorker();
        // The noToken case leaves the client without a token, so each case puts it back. The
        // client is not configured again after the preparing poll, so the requiresPairing rows
        // rely on a revoked answer leaving the token in place.
        client.configure(base, std::string("token-1"));
        server.clear();
        if (c.from == Reach::requiresPairing)
            server.answerAlways(
                "GET", pollPath,
                Reply{.status = 401, .body = "{}", .headers = {{"X-Velnor-Reason", "device_revoked"}}});
        // A new worker starts in network and needs no preparation. For online the default answer
        // does it, for requiresPairing the revoked answer set above.
        if (c.from != Reach::network) {
            auto handle = rig.start(fresh.pollOnce(false));
            scheduler.runUntilIdle();
        }
        ASSERT_EQ(fresh.reachability().get(), c.from);
        const auto polledBefore = fresh.lastPolledAt().get();
        // Separates the preparing poll from the one under test. Without this second both would
        // have the same time, and the lastPolledAt checks could not tell a new time from the old
        // one.
        scheduler.advance(1s);
        // The observers live in the rig, not in the worker, so the notices from the preparing poll
        // would otherwise count towards this case.
        rig.posted.clear();

        server.clear();
        switch (c.outcome) {
        case Outcome::answer:
            break;
        case Outcome::revoked:
            server.answerAlways(
                "GET", pollPath,
                Reply{.status = 401, .body = "{}", .headers = {{"X-Velnor-Reason", "device_revoked"}}});
            break;
        case Outcome::noToken:
            client.configure(base, std::nullopt);
            break;
        case Outcome::bare401:
            server.answerAlways("GET", pollPath, Reply::json(401, R"({"detail":"x"})"));
            break;
        case Outcome::status500:
            server.answerAlways("GET", pollPath, Reply::json(500, "{}"));
            break;
        case Outcome::noConnection:
            server.answerAlways("GET", pollPath, Reply::noConnection());
            break;
        }
        auto handle = rig.start(fresh.pollOnce(false));
        scheduler.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(fresh.reachability().get(), c.to);
        EXPECT_EQ(rig.posted, c.posted);
        // Holds for each outcome, unlike lastPolledAt: a poll that reached nobody was still an
        // attempt.
        EXPECT_TRUE(fresh.hasAttemptedPoll().get());
        if (c.polledAtSet)
            EXPECT_EQ(fresh.lastPolledAt().get(), scheduler.now());
        else
            EXPECT_EQ(fresh.lastPolledAt().get(), polledBefore);
    }
}

TEST_F(PollWorkerTest, TheOutcomesAreLoggedAsTheServerAnsweredThem) {
    struct Case {
        Reply reply;
        std::string line;
        std::string event;
    };
    // The lines are compared as prefixes, since the text after "poll failed: " depends on the
    // error. A 200 whose body does not parse is recorded as networkFail, like a refused
    // connection, and not as httpError.
    const std::vector<Case> cases{
        {Reply::json(200, R"({"tasks":[],"config_version":1})"), "poll ok — tasks=0", "ok"},
        {Reply{.status = 401, .body = "{}", .headers = {{"X-Velnor-Reason", "device_revoked"}}},
         "poll 401 (device_revoked) — token invalid, forgetting device", "deviceRevoked"},
        {Reply::json(401, "{}"),
         "poll bare 401 — not from the Velnor server (proxy / captive portal?), token kept", "bare401"},
        {Reply::json(503, "{}"), "poll http error 503 — server reachable", "httpError"},
        {Reply::noConnection(), "poll failed: ", "networkFail"},
        {Reply::json(200, "{not json"), "poll failed: ", "networkFail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        server.answerAlways("GET", pollPath, c.reply);
        // Clears the system log only, so that the last line belongs to this poll. The structured
        // log keeps growing through the cases.
        logs.sink.clear();
        pollNow(false);
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_TRUE(logs.lines().back().starts_with(c.line)) << logs.lines().back();
        EXPECT_FALSE(logs.events(c.event).empty());
    }
    EXPECT_EQ(logs.events("httpError").back(), (VelLog::Context{{"code", "503"}}));
    // The first networkFail record comes from the refused connection, where the scripted server
    // throws cannotConnectToHost, code -1004 in NSURLErrorDomain. The record of the unparsable
    // body comes after it, hence front().
    EXPECT_EQ(logs.events("networkFail").front(),
              (VelLog::Context{{"code", "-1004"}, {"domain", "NSURLErrorDomain"}, {"error", "URLError"}}));
    client.configure(client.baseURL(), std::nullopt);
    pollNow(false);
    EXPECT_EQ(logs.lines().back(), "poll skipped — no device_token in Keychain");
    EXPECT_EQ(logs.events("noToken").size(), 1u);
}

// The clock stands still throughout, so the 1200 s wait cannot run out by itself. A transcript
// post can only mean that the worker released the entry.
TEST_F(PollWorkerTest, TheFirstAnswerReleasesTheBackOffAndOnlyAnAnswerDrains) {
    int answeredAgain = 0;
    worker.onServerAnswersAgain = [&] { ++answeredAgain; };
    const Uuid job = Uuid::random();
    ASSERT_TRUE(rig.transcripts.enqueue(job, request("job-1"), std::nullopt, 0));
    rig.transcripts.incrementRetry(job, scheduler.now()); // waits 1200 s

    // A 500 marks the server reachable but neither drains nor releases anything.
    server.answerAlways("GET", pollPath, Reply::json(500, "{}"));
    pollNow();
    EXPECT_EQ(worker.reachability().get(), Reach::online);
    EXPECT_EQ(answeredAgain, 0);
    EXPECT_EQ(server.transcriptPosts(), 0u);
    // Found online already, the answer releases nothing: the entry still waits.
    server.clear();
    // This poll is answered normally, but the 500 before it had already made the worker online.
    // There is no change from unreachable to answering, so the back-off stays and the drain passes
    // the entry over.
    pollNow();
    EXPECT_EQ(answeredAgain, 0);
    EXPECT_EQ(server.transcriptPosts(), 0u);

    // Unreachable, then answering: released, and drained.
    server.answerAlways("GET", pollPath, Reply::noConnection());
    pollNow();
    server.clear();
    // One poll both releases and sends the entry, so the release has to come before the drain. The
    // other way round, the drain would find the entry still waiting.
    pollNow();
    EXPECT_EQ(answeredAgain, 1);
    EXPECT_EQ(server.transcriptPosts(), 1u);
    EXPECT_TRUE(rig.transcripts.peek().empty());
}

// The switches start from their defaults: server recognition off, diagnostics on. The answer below
// turns both round, so neither check can pass by default.
TEST_F(PollWorkerTest, TheServerSwitchesArePublishedAndKept) {
    EXPECT_FALSE(worker.serverAsrEnabled().get());
    EXPECT_TRUE(worker.diagnosticsEnabled().get());
    std::vector<bool> seen;
    auto observation = worker.serverAsrEnabled().observe([&](bool on) { seen.push_back(on); });

    server.answerAlways("GET", pollPath,
                        Reply::json(200, R"({"tasks":[],"config_version":3,"server_asr_enabled":true,
                                             "diagnostics_enabled":false})"));
    pollNow();
    pollNow();
    EXPECT_TRUE(worker.serverAsrEnabled().get());
    EXPECT_FALSE(worker.diagnosticsEnabled().get());
    EXPECT_EQ(rig.defaults.object("serverAsrEnabled"), DefaultsValue(true));
    EXPECT_EQ(rig.defaults.object("serverDiagnosticsEnabled"), DefaultsValue(false));
    EXPECT_EQ(seen, (std::vector<bool>{true, true})); // every poll assigns
    // One record for two identical polls: the log notes a change of the switch, while observers
    // are told of each assignment.
    EXPECT_EQ(logs.events("serverAsrFlag"), (std::vector<VelLog::Context>{{{"enabled", "true"}}}));
    EXPECT_EQ(logs.events("diagnosticsFlag"), (std::vector<VelLog::Context>{{{"enabled", "false"}}}));
    EXPECT_TRUE(logs.logged("server-side recognition enabled for this user"));

    // A worker of the next launch starts from what was kept; a missing key reads as its default.
    PollWorker& next = rig.makeWorker();
    EXPECT_TRUE(next.serverAsrEnabled().get());
    EXPECT_FALSE(next.diagnosticsEnabled().get());
    // The default answer has neither key. Both switches must return to their defaults, and the
    // kept values must be overwritten too, or the next launch would bring back the old ones.
    server.clear();
    auto handle = rig.start(next.pollOnce(true));
    scheduler.runUntilIdle();
    EXPECT_FALSE(next.serverAsrEnabled().get());
    EXPECT_TRUE(next.diagnosticsEnabled().get());
    EXPECT_EQ(rig.defaults.object("serverAsrEnabled"), DefaultsValue(false));

    // A value of another kind is not a switch.
    rig.defaults.set("serverAsrEnabled", std::int64_t{1});
    EXPECT_FALSE(rig.makeWorker().serverAsrEnabled().get());
}

TEST_F(PollWorkerTest, TheHealthSignalIsClearedOnlyAfterAnAnswerAndOnlyWhatWasSent) {
    // The store works on the same defaults as the worker, which is how a signal recorded here gets
    // into the next poll's query.
    const UpdateHealthSignalStore store(rig.defaults);
    store.recordRollback({"2.4.0", 1}, AppVersionInfo{"2.2.0", 1}, false);
    store.recordUpdate({"2.3.0", std::nullopt}, {"2.4.0", 2}, false);
    server.answerAlways("GET", pollPath, Reply::noConnection());
    pollNow();
    // The update was recorded after the roll-back, so it alone is sent. It has no build number,
    // which is written as "?".
    EXPECT_EQ(server.received("GET", pollPath).back().query, "updated_from=2.3.0%20(?)")
        << "only the later of an update and a roll-back";
    pollNow();
    EXPECT_EQ(server.received("GET", pollPath).back().query, "updated_from=2.3.0%20(?)")
        << "a failed poll leaves the signal for the next";
    EXPECT_EQ(store.pending().updatedFrom, "2.3.0 (?)");

    // Answered; a roll-back recorded while the poll was under way survives.
    server.on("GET", pollPath, [&](const auto&) {
        store.recordRollback({"2.4.0", 2}, std::nullopt, false);
        return Reply::json(200, R"({"tasks":[],"config_version":1})");
    });
    pollNow();
    EXPECT_EQ(store.pending(), (UpdateHealthSignalStore::Pending{std::nullopt, "2.4.0 (2)"}));

    // So does a newer one of the same kind.
    server.on("GET", pollPath, [&](const auto&) {
        store.recordRollback({"2.5.0", 3}, std::nullopt, false);
        return Reply::json(200, R"({"tasks":[],"config_version":1})");
    });
    pollNow();
    EXPECT_EQ(server.received("GET", pollPath).back().query, "rolled_back_from=2.4.0%20(2)");
    EXPECT_EQ(store.pending(), (UpdateHealthSignalStore::Pending{std::nullopt, "2.5.0 (3)"}));

    server.answerAlways("GET", pollPath, Reply::json(200, R"({"tasks":[],"config_version":1})"));
    pollNow();
    EXPECT_TRUE(store.pending().isEmpty());
}

// One poll carries good, malformed and unknown tasks together, so a task that is dropped must not
// stop those after it.
TEST_F(PollWorkerTest, TasksGoToTheirHandlers) {
    std::vector<std::int64_t> ready;
    worker.onTranscriptReady = [&](std::int64_t id) { ready.push_back(id); };
    // A transcript id must be a whole JSON number: the string "42", 42.5 and true are all refused.
    // A reason that is not a string is only replaced by an empty one, so task 5 is still
    // acknowledged.
    server.answerAlways("GET", pollPath, Reply::json(200, R"({"config_version":1,"tasks":[
        {"id":1,"type":"transcript_ready","payload":{"transcript_id":42}},
        {"id":2,"type":"transcript_ready","payload":{"transcript_id":"42"}},
        {"id":3,"type":"transcript_ready","payload":{"transcript_id":42.5}},
        {"id":4,"type":"transcript_failed","payload":{"transcript_id":7,"reason":"тишина"}},
        {"id":5,"type":"transcript_failed","payload":{"transcript_id":8,"reason":3}},
        {"id":6,"type":"transcript_failed","payload":{"transcript_id":true}},
        {"id":7,"type":"update_config"},
        {"id":8,"type":"upload_audio"},
        {"id":9,"type":"reboot"}]})"));
    pollNow();
    EXPECT_EQ(ready, std::vector<std::int64_t>{42});
    EXPECT_EQ(logs.events("transcriptReadyAcked"), (std::vector<VelLog::Context>{{{"transcriptId", "42"}}}));
    EXPECT_EQ(logs.events("transcriptFailedAcked"),
              (std::vector<VelLog::Context>{{{"transcriptId", "7"}, {"reason", "тишина"}},
                                            {{"transcriptId", "8"}, {"reason", ""}}}));
    for (const char* line : {"poll ok — tasks=9", "transcript_ready task 2 missing transcript_id — dropping",
                             "transcript_ready task 3 missing transcript_id — dropping",
                             "transcript_failed task 6 missing transcript_id — dropping",
                             "update_config task 7 — not implemented, ignoring",
                             "ignoring legacy upload_audio task 8", "unknown task type 'reboot' id=9"})
        EXPECT_TRUE(logs.logged(line)) << line;
    // The count is of the tasks received, including those dropped or ignored.
    EXPECT_EQ(logs.events("ok"), (std::vector<VelLog::Context>{{{"tasks", "9"}}}));
}

TEST_F(PollWorkerTest, DeadLettersPutBackArePolledForAndSent) {
    // Starts at 99 so that the 0 below has to come from the call. With nothing to move, no poll is
    // made either.
    std::size_t moved = 99;
    rig.onMain([&] { moved = worker.retryDeadLetters(); });
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(server.polls(), 0u);

    for (int n = 0; n < 3; ++n) {
        PendingTranscriptEntry entry(Uuid::random(), request("dead-" + std::to_string(n)), std::nullopt, 10,
                                     scheduler.now());
        ASSERT_TRUE(rig.deadLetters.append(entry, "boom"));
    }
    EXPECT_EQ(worker.deadLetterCount(), 3u);
    std::size_t pollsAtReturn = 99;
    // The poll count is read inside the same piece of main-queue work, before the scheduler can
    // run anything the call has started.
    rig.onMain([&] {
        moved = worker.retryDeadLetters();
        pollsAtReturn = server.polls();
    });
    EXPECT_EQ(moved, 3u);
    EXPECT_EQ(pollsAtReturn, 0u); // it returns at once; the poll follows
    // Three entries share one poll, and it goes out although this worker was never scheduled,
    // unlike an extra poll. They are sent in its drain with the clock standing still, so entries
    // put back do not wait out a back-off.
    EXPECT_EQ(server.polls(), 1u);
    EXPECT_EQ(server.transcriptPosts(), 3u);
    EXPECT_EQ(worker.deadLetterCount(), 0u);
    EXPECT_TRUE(rig.transcripts.peek().empty());
}

} // namespace
} // namespace velnor
