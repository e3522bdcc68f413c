// Polls, the user's transcripts, the version feed and support requests against the loopback test server.

#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Server/UpdateFeed.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/ServerFixture.hpp"
#include "Support/SystemLog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using testserver::Answer;
using namespace std::chrono_literals;

// Clients built by the ServerFeeds constructor carry this token, and the tests compare it with the
// X-Device-Token header that the server recorded. Tests of the unpaired case build a second client
// from nullopt instead.
constexpr std::string_view token = "device-token-1";
// 32 shifted left by 20 is 33,554,432 bytes. The operand is made 64 bits wide before the shift, so
// sizes derived from it, such as cap + 1 and cap * 8, are computed in the same type that
// Case::accepted stores.
constexpr std::uint64_t cap = std::uint64_t{32} << 20;

class ServerFeeds : public ServerFixture {
protected:
    // The base fixture is constructed before this body runs, so its server can already give its
    // address to makeClient. The inherited client is filled here, and tests that need another
    // identity make their own next to it.
    ServerFeeds() { client = makeClient(std::string(token)); }

    // This one-argument form hides the base function of the same name, so the call inside has to
    // be qualified with ServerFixture. A nullopt token gives a client that is not paired.
    std::unique_ptr<ServerClient> makeClient(std::optional<std::string> deviceToken) {
        return ServerFixture::makeClient(server.baseURL(), std::move(deviceToken));
    }
};

// Catches the structured log in a file of the test's own.
class CapturedLog {
public:
    // The order matters: the writer receives a pointer to mirror_, and it must exist before it is
    // installed as the current writer. Create the object before the action whose records are
    // wanted.
    explicit CapturedLog(const fs::path& file) {
        VelLogWriter::Options options;
        options.file = file;
        options.systemLogSink = &mirror_;
        writer_ = std::make_unique<VelLogWriter>(std::move(options), SystemClock::instance(),
                                                 "com.velnor.test.vellog");
        installed_.emplace(*writer_);
    }

    // Flushing comes first so that records still held by the writer reach the file before it is
    // read. The check is non-fatal: after a failed flush the test is marked as failed, but
    // whatever the file holds is still returned.
    std::vector<VelLog::Event> events() {
        EXPECT_TRUE(writer_->flush(30s));
        return readLogEvents(*writer_->file());
    }

private:
    // Members are destroyed in reverse order: installed_ goes first, then the writer, then the
    // sink the writer points to. Moving mirror_ below writer_ would leave the writer with a
    // dangling pointer during its destruction.
    CaptureLogSink mirror_;
    std::unique_ptr<VelLogWriter> writer_;
    std::optional<VelLog::ScopedWriter> installed_;
};

// Parses and decodes without a client or server, so a bad document shows up directly as a thrown
// DecodingError rather than through failureOf.
PollResponse decodePoll(std::string_view text) {
    return json::decode<PollResponse>(json::parseJson(text));
}

// --- Poll ---

TEST_F(ServerFeeds, APollAsksWithItsQueryAndTokenAndGivesTasksAndSwitches) {
    server.setPollSwitches(true, false);
    server.setConfigVersion(42);
    // The id is picked by the test server, so it is kept here and compared with the decoded task
    // instead of being written as a literal.
    const std::int64_t id = server.addPollTask("upload_logs", R"({"days": 3, "reason": "ticket"})");

    const PollResponse answer = run(client->poll(std::nullopt, std::nullopt));
    EXPECT_EQ(answer.configVersion, 42);
    EXPECT_TRUE(answer.serverAsrEnabled);
    EXPECT_FALSE(answer.diagnosticsEnabled);
    // Fatal on purpose: the lines below index tasks[0], which would be out of range for an empty
    // list. The payload check further down guards its dereference in the same way.
    ASSERT_EQ(answer.tasks.size(), 1u);
    EXPECT_EQ(answer.tasks[0].id, id);
    EXPECT_EQ(answer.tasks[0].type, "upload_logs");
    ASSERT_TRUE(answer.tasks[0].payload.has_value());
    EXPECT_EQ(answer.tasks[0].payload->at("days").intValue(), 3);
    EXPECT_EQ(answer.tasks[0].payload->at("reason").stringValue(), "ticket");

    run(client->poll("2.0.0", "1.9.0"));
    const auto polls = server.requests("GET", "/api/v1/poll");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].target, "/api/v1/poll");
    // The comparison is on the whole string, so the order of the two parameters counts as well as
    // their values. The first poll passed nullopt for both and is expected to have the bare path
    // as its target.
    EXPECT_EQ(polls[1].query, "updated_from=2.0.0&rolled_back_from=1.9.0");
    EXPECT_EQ(polls[1].header("X-Device-Token"), std::string(token));
    EXPECT_EQ(polls[1].header("X-App-Version"), std::string(appVersion));

    // Without a token nothing is sent.
    const auto unpaired = makeClient(std::nullopt);
    EXPECT_EQ(serverError(failureOf(unpaired->poll(std::nullopt, std::nullopt))),
              ServerError::notAuthenticated());
    // Still the two polls made by the paired client, which shows that the unpaired call failed
    // before a request went out.
    EXPECT_EQ(server.requests("GET", "/api/v1/poll").size(), 2u);
}

TEST(PollDecoding, SwitchesDefaultAndRequiredKeysFailTheAnswer) {
    const PollResponse bare = decodePoll(R"({"tasks":[],"config_version":3})");
    // The last two values are the switches. With both keys absent they do not share a default: one
    // becomes false and the other true.
    EXPECT_EQ(bare, (PollResponse{{}, 3, false, true}));
    // A null switch counts as an absent one, and the unknown key x is ignored, so the result
    // equals the bare answer.
    EXPECT_EQ(decodePoll(R"({"tasks":[],"config_version":3,"server_asr_enabled":null,"x":1})"), bare);

    // Each text has one defect: a required key is missing, a value has the wrong JSON type, or the
    // top level is an array. A task without an id or type fails the whole answer, unlike a task
    // with an unreadable payload, which is dropped alone.
    for (const char* broken : {
             R"({"tasks":[]})",
             R"({"tasks":[],"config_version":"3"})",
             R"({"config_version":3})",
             R"({"tasks":{},"config_version":3})",
             R"({"tasks":[],"config_version":3,"diagnostics_enabled":1})",
             R"({"tasks":[{"id":1}],"config_version":3})",
             R"({"tasks":[{"type":"x"}],"config_version":3})",
             R"({"tasks":[{"id":"1","type":"x"}],"config_version":3})",
             R"([])",
         }) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(decodePoll(broken), DecodingError);
    }
}

TEST(PollDecoding, PayloadValuesKeepTheirKind) {
    const PollResponse answer = decodePoll(
        R"({"tasks":[{"id":7,"type":"t","payload":{"i":5,"d":5.5,"b":true,"s":"5","n":null,"w":5.0}},
                     {"id":8,"type":"u"}],"config_version":1})");
    ASSERT_EQ(answer.tasks.size(), 2u);
    const auto& payload = *answer.tasks[0].payload;
    EXPECT_EQ(payload.at("i"), (PollTaskValue{std::int64_t{5}}));
    EXPECT_EQ(payload.at("d"), (PollTaskValue{5.5}));
    EXPECT_EQ(payload.at("b"), (PollTaskValue{true}));
    EXPECT_EQ(payload.at("s"), (PollTaskValue{std::string("5")}));
    // A JSON null stays in the payload as an entry of its own kind, so a present null can be told
    // from a missing key.
    EXPECT_EQ(payload.at("n"), (PollTaskValue{PollTaskValue::Null{}}));
    EXPECT_EQ(payload.at("w"), (PollTaskValue{std::int64_t{5}})); // integral, as the platform reads it
    EXPECT_EQ(payload.at("i").intValue(), 5);
    // The accessors do not convert: the string "5" gives no integer, 5.5 is not rounded, and the
    // integer 5 gives no string.
    EXPECT_EQ(payload.at("s").intValue(), std::nullopt);
    EXPECT_EQ(payload.at("d").intValue(), std::nullopt);
    EXPECT_EQ(payload.at("s").stringValue(), "5");
    EXPECT_EQ(payload.at("i").stringValue(), std::nullopt);
    EXPECT_FALSE(answer.tasks[1].payload.has_value());
}

TEST_F(ServerFeeds, ATaskWithAnUnreadablePayloadIsDroppedAndTheRestOfThePollKept) {
    // Installed before the poll, because the warnings about dropped tasks are written while the
    // answer is being decoded.
    CapturedLog log(folder / "logs" / "velnor.log");
    // Tasks 2, 3 and 4 are unreadable in different ways: an object as a value, an array as the
    // payload itself, and an array as a value. Task 1 has a plain number and task 5 has no
    // payload, so both must survive.
    server.script("GET", "/api/v1/poll",
                  Answer::json(200, R"({"tasks":[{"id":1,"type":"drain","payload":{"n":1}},
                                                 {"id":2,"type":"upload_logs","payload":{"days":{}}},
                                                 {"id":3,"type":"ping","payload":[1,2]},
                                                 {"id":4,"type":"ping","payload":{"list":[]}},
                                                 {"id":5,"type":"drain"}],
                                        "config_version":9,"server_asr_enabled":true,
                                        "diagnostics_enabled":false})"));

    const PollResponse answer = run(client->poll(std::nullopt, std::nullopt));
    EXPECT_EQ(answer.configVersion, 9);
    EXPECT_TRUE(answer.serverAsrEnabled);
    EXPECT_FALSE(answer.diagnosticsEnabled);
    std::vector<std::int64_t> kept;
    for (const PollTask& task : answer.tasks)
        kept.push_back(task.id);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 5}));

    std::vector<std::string> dropped;
    for (const VelLog::Event& event : log.events()) {
        // The log may also hold records of other events, so only the drops are judged. Their
        // taskId is text in the context, hence the strings in the expected list.
        if (event.event != "pollTaskDropped")
            continue;
        EXPECT_EQ(event.level, VelLog::Level::warn);
        EXPECT_EQ(event.category, VelLog::Category::poll);
        dropped.push_back(event.context->at("taskId"));
    }
    EXPECT_EQ(dropped, (std::vector<std::string>{"2", "3", "4"}));
}

// --- My transcripts ---

TEST_F(ServerFeeds, MyTranscriptsAreListedSinceAnInstantWithALimit) {
    server.addMyTranscript({.id = 11,
                            .title = "Планёрка",
                            .startedAt = "2026-12-16T09:00:00Z",
                            .updatedAt = "2026-12-16T10:00:00Z",
                            .durationSeconds = 3600,
                            .markdown = "# Планёрка\n"});
    server.addMyTranscript(
        {.id = 12, .startedAt = "2026-12-17T09:00:00Z", .updatedAt = "2026-12-17T10:00:00Z"});
    // The fraction is there to be lost: the query below carries 13:12:25Z. Rounding .750 would
    // give second 26 and move the start past the requested instant, whereas cutting it off moves
    // the start 0.75 s earlier.
    const Date since = *parseIso8601("2026-12-15T13:12:25.750Z");

    // The calls go through the interface, so the test also holds the client to being usable as a
    // MyTranscriptsServing.
    MyTranscriptsServing& service = *client;
    const MyTranscriptsPage page = run(service.listMyTranscripts(since, 200));
    EXPECT_EQ(page, (MyTranscriptsPage{
                        {{11, "Планёрка", "2026-12-16T09:00:00Z", "2026-12-16T10:00:00Z", 3600},
                         {12, std::nullopt, "2026-12-17T09:00:00Z", "2026-12-17T10:00:00Z", std::nullopt}},
                        false}));
    // at(0) throws when no request was recorded, which fails the test instead of reading past the
    // end of the list.
    const auto request = server.requests("GET", "/api/v1/my/transcripts").at(0);
    EXPECT_EQ(request.query, "since=2026-12-15T13:12:25Z&limit=200");
    EXPECT_EQ(request.header("X-Device-Token"), std::string(token));

    EXPECT_EQ(run(service.myTranscriptMarkdown(11)), "# Планёрка\n");
}

TEST(MyTranscriptsDecoding, OptionalFieldsDefaultAndRequiredOnesFailThePage) {
    const auto decode = [](std::string_view text) {
        return json::decode<MyTranscriptsPage>(json::parseJson(text));
    };
    // An absent has_more reads as false. A null title and an absent duration both become nullopt.
    EXPECT_EQ(decode(R"({"items":[{"id":1,"started_at":"a","updated_at":"b","title":null}]})"),
              (MyTranscriptsPage{{{1, std::nullopt, "a", "b", std::nullopt}}, false}));
    // The last text shows that optional means it may be absent, not that it may have any type: a
    // duration given as a string fails the page.
    for (const char* broken :
         {R"({"has_more":true})", R"({"items":[{"id":1,"started_at":"a"}]})",
          R"({"items":[{"id":1,"started_at":"a","updated_at":"b","duration_seconds":"9"}]})"}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(decode(broken), DecodingError);
    }
}

TEST_F(ServerFeeds, AMarkdownBodyIsKeptUpToExactly32MiB) {
    const std::string path = "/api/v1/my/transcripts/7/markdown";
    struct Case {
        std::string label;
        Answer answer;
        std::optional<std::uint64_t> accepted; // size handed on; none: httpError(413)
    };
    // The limit is inclusive: 33,554,432 bytes pass and 33,554,433 do not. The cases with no
    // declared length repeat this where the client cannot judge by a header and has to count what
    // arrives. The largest one offers 256 MiB.
    const std::vector<Case> cases = {
        {"empty", Answer::text(200, ""), 0},
        {"exactly the cap", Answer::oversized(cap), cap},
        {"exactly the cap, length not declared", Answer::oversized(cap, true), cap},
        {"one byte over", Answer::oversized(cap + 1), std::nullopt},
        {"one byte over, length not declared", Answer::oversized(cap + 1, true), std::nullopt},
        {"far over, length not declared", Answer::oversized(cap * 8, true), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        server.scriptOnce("GET", path, c.answer);
        if (c.accepted) {
            const std::string body = run(client->myTranscriptMarkdown(7));
            EXPECT_EQ(body.size(), *c.accepted);
            // npos means that no byte differs from the filler 'a', so the body is intact as well
            // as of the right length. It also holds for the empty body.
            EXPECT_EQ(body.find_first_not_of('a'), std::string::npos);
        } else {
            EXPECT_EQ(serverError(failureOf(client->myTranscriptMarkdown(7))), ServerError::httpError(413));
        }
    }

    // A refusal by the server keeps its own status, so callers can tell a missing transcript from
    // one that is too long.
    server.scriptOnce("GET", path, Answer::json(404, R"({"detail":"нет"})"));
    EXPECT_EQ(serverError(failureOf(client->myTranscriptMarkdown(7))), ServerError::httpError(404));
}

// --- Version feed ---

TEST_F(ServerFeeds, TheVersionFeedIsReadWithoutTheDeviceToken) {
    server.setVersionFeed(R"({"platform":"mac","latest":"2.5.0","build":320,"url":"https://x/a.zip",
                              "rollout":{"version":"2.5.0","percent":25},"blocked":["2.4.0"],
                              "rollback":{"version":"2.3.0"},"source":"db","min":null,"extra":1})");
    const auto unpaired = makeClient(std::nullopt);
    // Both clients must get the same feed. The paired one matters most for the header check below,
    // since it has a token that it must not send here.
    for (ServerClient* reader : {client.get(), unpaired.get()}) {
        const UpdateFeed feed = run(reader->fetchVersionFeed("mac"));
        EXPECT_EQ(feed.latest, "2.5.0");
        EXPECT_EQ(feed.build, 320);
        // min was null and notes was absent in the document. Neither fails the feed: they fall
        // back to "0.0.0" and an empty string.
        EXPECT_EQ(feed.min, "0.0.0");
        EXPECT_EQ(feed.notes, "");
        EXPECT_EQ(feed.rollout, (UpdateFeed::Rollout{"2.5.0", 25}));
        EXPECT_EQ(feed.blocked, std::vector<std::string>{"2.4.0"});
        EXPECT_EQ(feed.rollback,
                  (UpdateFeed::RollbackTarget{"2.3.0", std::nullopt, std::nullopt, std::nullopt}));
        EXPECT_TRUE(feed.isManaged());
    }
    for (const auto& request : server.requests("GET", "/api/v1/version")) {
        EXPECT_EQ(request.query, "platform=mac");
        EXPECT_FALSE(request.header("X-Device-Token").has_value());
        EXPECT_EQ(request.header("X-App-Version"), std::string(appVersion));
    }

    // Unlike min and notes, the keys left out here are not all optional, so this document fails to
    // decode.
    server.setVersionFeed(R"({"platform":"mac","min":"1.0.0"})");
    EXPECT_TRUE(isDecodingError(failureOf(client->fetchVersionFeed("mac"))));
    // The status is judged before the body: the answer is expected to be an HTTP error, not a
    // decoding error about the empty object.
    server.scriptOnce("GET", "/api/v1/version", Answer::json(503, "{}"));
    EXPECT_EQ(serverError(failureOf(client->fetchVersionFeed("mac"))), ServerError::httpError(503));
}

// --- Support ---

TEST_F(ServerFeeds, ASupportTicketSendsItsDocumentInOrder) {
    run(client->sendSupportTicket("Не пишется звук / \"микрофон\"", "2.4.1 (318)"));

    const auto tickets = server.supportTickets();
    ASSERT_EQ(tickets.size(), 1u);
    // The body is compared as text, not as parsed JSON, so key order and escaping are fixed too:
    // the slash is written as \/, quotes are escaped, and Cyrillic stays as plain UTF-8.
    const std::string expected = "{\"message\":\"Не пишется звук \\/ "
                                 "\\\"микрофон\\\"\",\"app_version\":\"2.4.1 (318)\",\"platform\":\"mac\"}";
    EXPECT_EQ(tickets[0].body, expected);
    EXPECT_EQ(tickets[0].deviceToken, token);
    EXPECT_EQ(tickets[0].appVersion, std::string(appVersion));

    // An acceptance without a status is not one; a refusal names its fields.
    server.scriptOnce("POST", "/api/v1/support", Answer::json(200, R"({"ok":true})"));
    EXPECT_TRUE(isDecodingError(failureOf(client->sendSupportTicket("m", "v"))));
    server.scriptOnce("POST", "/api/v1/support", Answer::validationError({"message"}));
    const auto refused = serverError(failureOf(client->sendSupportTicket("m", "v")));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->fields(), std::vector<std::string>{"message"});
}

// --- Dates ---

TEST(PermissiveISO8601, WritesAndReadsInternetDateTimeAtOffsetZero) {
    const Date date = *parseIso8601("2026-12-15T13:12:25.750Z");
    EXPECT_EQ(ServerClient::permissiveISO8601(date, false), "2026-12-15T13:12:25Z");
    EXPECT_EQ(ServerClient::permissiveISO8601(date, true), "2026-12-15T13:12:25.750Z");
    // 16:12:25 at +03:00 is the same instant as 13:12:25Z, so offsets other than zero are accepted
    // when reading.
    EXPECT_EQ(ServerClient::parsePermissiveISO8601("2026-12-15T16:12:25+03:00", false),
              parseIso8601("2026-12-15T13:12:25Z"));
    EXPECT_EQ(ServerClient::parsePermissiveISO8601("2026-12-15T13:12:25.750Z", true), date);
    // The flag has to match the text in both directions: a fraction is refused when it is false,
    // and a missing fraction is refused when it is true. Code that may meet either form has to try
    // both.
    EXPECT_EQ(ServerClient::parsePermissiveISO8601("2026-12-15T13:12:25.750Z", false), std::nullopt);
    EXPECT_EQ(ServerClient::parsePermissiveISO8601("2026-12-15T13:12:25Z", true), std::nullopt);
}

} // namespace
} // namespace velnor
