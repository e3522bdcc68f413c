// A day of a failing server on mock time: recordings are queued while every request may meet no
// connection, a 5xx, a 429 or a stall; then the server comes back. Every transcript must reach it
// exactly once, the queues must end empty, and no entry may be sent again before its back-off (or a
// release by the server answering again, or the user putting dead letters back) allowed it.

#include "Services/Delivery/PendingDeliveryQueue.hpp"
#include "Services/Delivery/PollWorkerRig.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using polltest::MockTimeWorkerTest;
using Reply = polltest::ScriptedServer::Reply;

double secondsBetween(Date a, Date b) {
    return std::chrono::duration<double>(b - a).count();
}

class DeliverySoak : public MockTimeWorkerTest {
protected:
    enum class Result { delivered, transient, held, unanswered };

    struct Attempt {
        Date at;
        Result result;
    };

    // While the day lasts, each request meets what the dice say; afterwards the server is healthy.
    Reply roll() {
        if (!badDay)
            return Reply::json(200, {});
        const int dice = std::uniform_int_distribution<int>(0, 99)(random);
        if (dice < 25)
            return Reply::noConnection();
        if (dice < 50)
            return Reply::json(std::array{500, 502, 503, 504}[dice % 4], R"({"detail":"down"})");
        if (dice < 65)
            return Reply{.status = 429, .body = "{}", .headers = {{"Retry-After", "60"}}};
        if (dice < 75)
            return Reply::stall();
        return Reply::json(200, {});
    }

    void install() {
        server.on("GET", polltest::ScriptedServer::pollPath, [this](const auto&) {
            Reply reply = roll();
            if (reply.kind == Reply::Kind::answer && reply.status == 200)
                reply.body = R"({"tasks":[],"config_version":1})";
            return reply;
        });
        server.on("POST", polltest::ScriptedServer::transcriptPath,
                  [this](const polltest::ScriptedServer::Received& r) {
                      const std::string job =
                          nlohmann::json::parse(r.body).at("client_job_id").get<std::string>();
                      Reply reply = roll();
                      Result result = Result::transient;
                      if (reply.kind == Reply::Kind::answer && reply.status == 200) {
                          reply.body = R"({"transcript_id":)" + std::to_string(++transcriptIds) + "}";
                          ++stored[job];
                          result = Result::delivered;
                      } else if (reply.kind == Reply::Kind::answer && reply.status == 429) {
                          result = Result::held;
                      }
                      attempts[job].push_back({r.at, result});
                      return reply;
                  });
        worker.onServerAnswersAgain = [this] { releases.push_back(scheduler.now()); };
    }

    void queueRecording(int n) {
        TranscriptRequest request;
        request.segments.push_back(
            {0.0, 1.0, "я", "запись " + std::to_string(n), std::nullopt, std::nullopt, std::nullopt});
        request.clientJobId = "REC-" + std::to_string(n);
        ASSERT_TRUE(rig.transcripts.enqueue(Uuid::random(), request, std::nullopt, 0));
    }

    bool anyBetween(const std::vector<Date>& times, Date after, Date upTo) const {
        return std::any_of(times.begin(), times.end(), [&](Date t) { return t > after && t <= upTo; });
    }

    std::mt19937 random{20261217};
    bool badDay = true;
    std::int64_t transcriptIds = 0;
    std::map<std::string, int> stored;
    std::map<std::string, std::vector<Attempt>> attempts;
    std::vector<Date> releases;
    std::vector<Date> requeues;
};

TEST_F(DeliverySoak, ADayOfFaultsThenRecoveryDeliversEveryTranscriptOnceWithinTheBackOff) {
    constexpr int recordings = 100;
    install();
    const Date began = scheduler.now();
    rig.onMain([&] { worker.start(); });

    // The day: a recording every 13 minutes, queued as the pipeline queues a send that failed.
    for (int n = 0; n < recordings; ++n) {
        scheduler.advance(13min);
        queueRecording(n);
    }
    scheduler.advance(began + 24h - scheduler.now());
    const std::size_t deliveredDuringTheDay = stored.size();

    // The server is back. The queue drains within the longest back-off; dead letters are put back
    // by hand, as the menu offers.
    badDay = false;
    scheduler.advance(3h);
    std::size_t putBack = 0;
    rig.onMain([&] {
        requeues.push_back(scheduler.now());
        putBack = worker.retryDeadLetters();
    });
    scheduler.advance(1h);
    rig.onMain([&] { worker.stop(); });
    scheduler.runUntilIdle();

    // Exactly once each, and nothing left anywhere.
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(recordings));
    for (const auto& [job, count] : stored)
        EXPECT_EQ(count, 1) << job;
    EXPECT_TRUE(rig.transcripts.peek().empty());
    EXPECT_EQ(rig.deadLetters.count(), 0u);

    // Polls: the first at start, one per tick, one after the dead letters were put back.
    const double elapsed = secondsBetween(began, scheduler.now());
    const auto ticks = static_cast<std::size_t>(elapsed / 300);
    EXPECT_LE(server.polls(), ticks + 2);

    // Sends: never again before the back-off of the failures counted so far, unless the server
    // answering again released it or the dead letters were put back.
    std::size_t sends = 0;
    for (const auto& [job, list] : attempts) {
        sends += list.size();
        std::int64_t failures = 0;
        for (std::size_t i = 0; i + 1 < list.size(); ++i) {
            const Attempt& a = list[i];
            const Attempt& b = list[i + 1];
            if (anyBetween(requeues, a.at, b.at)) {
                failures = 0;
                continue;
            }
            if (a.result != Result::transient)
                continue;
            ++failures;
            if (anyBetween(releases, a.at, b.at))
                continue;
            EXPECT_GE(secondsBetween(a.at, b.at), pendingQueueBackoffDelay(failures))
                << job << " attempt " << i + 1;
            EXPECT_LT(failures, PollWorker::attemptLimit) << job << " sent after its last attempt";
        }
    }
    EXPECT_EQ(sends, server.transcriptPosts());

    std::cout << "[ soak ] " << recordings << " recordings, " << server.polls() << " polls, " << sends
              << " transcript sends (" << deliveredDuringTheDay << " delivered during the bad day), "
              << releases.size() << " back-off releases, " << putBack << " dead letters put back, "
              << server.all().size() << " requests in all over " << elapsed / 3600 << " h\n";
    RecordProperty("requests", static_cast<int>(server.all().size()));
}

} // namespace
} // namespace velnor
