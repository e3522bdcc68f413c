/*
 * Drives the server client over a real HTTP transport against a loopback server and checks both
 * what arrives there and how each answer or failure comes back. A test scripts an answer, runs the
 * call to its end on a serial queue, then reads the recorded requests, the logs or the error.
 * Several errors are also put through the delivery verdict, which tells a job to try again, wait
 * or give up. Structured log records reach their file only when the manual scheduler runs. Two
 * later tests use a recording transport instead, for time-outs and for a race that the server
 * cannot show.
 */
#include "Platform/BundleInfo.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
#include "test-server/TestServer.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using testserver::Answer;
using testserver::TestServer;

// A bound for waits that normally end at once; reaching it is a hang, not a slow run.
constexpr Duration kHang = 60s;
constexpr std::string_view kTranscript = "/api/v1/transcript";
// The operand is widened before the shift; the result is 33,554,432 bytes.
constexpr std::uint64_t k32MiB = std::uint64_t{32} << 20;

// A function that returns a value cannot use the fatal assertions, so a bad address is recorded as
// a failure and an unusable URL is returned to let the test go on.
Url urlOf(std::string_view text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url) << text;
    return url ? *url : AppConstants::unusableServerURL();
}

} // namespace

// GoogleTest finds this by the namespace of its argument, so it has to stand in velnor itself;
// inside the unnamed namespace it would not be found and failures would not show the status and
// description.
void PrintTo(const ServerError& error, std::ostream* out) {
    *out << toString(error.kind()) << " " << error.status() << " \"" << error.description() << "\"";
}

namespace {

// Turns a caught failure into a value that can be compared. No error at all, or one of another
// type, is recorded as a test failure and gives notPaired as a filler, so the caller's own
// comparison may fail as well.
ServerError serverErrorOf(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ServerError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a ServerError: " << e.what();
        return ServerError::notPaired();
    }
    ADD_FAILURE() << "no error";
    return ServerError::notPaired();
}

// A valid request with a job identifier set, so that tests can check where the identifier travels.
// Tests of the exact body build their own.
TranscriptRequest sampleRequest() {
    TranscriptRequest request;
    request.segments.push_back({.start = 0.5, .end = 2.25, .speaker = "Я", .text = "добрый день"});
    request.language = "ru";
    request.durationSeconds = 61;
    request.clientJobId = "0E8A9B0C-2D4E-4F60-8A1B-2C3D4E5F6071";
    return request;
}

// Members are destroyed in reverse order, and the order here relies on that: the client goes
// first, then the transport and queue it uses, then the redirect guard and its sink, and the log
// writer before the scheduler it runs on.
class ServerClientTest : public ::testing::Test {
protected:
    ServerClientTest() {
        server.start();
        VelLogWriter::Options options;
        options.file = logs / "velnor.log";
        options.systemLogSink = &mirror;
        writer = std::make_unique<VelLogWriter>(std::move(options), scheduler, logQueue);
        // From here on structured records go to this fixture's writer, and they do so only while
        // the scope object lives.
        installed.emplace(*writer);
        client = makeClient(server.baseURL());
    }

    // Leaving the token out gives a paired client, and passing nullopt gives an unpaired one. All
    // clients share the transport, the queue and the redirect guard.
    std::unique_ptr<ServerClient> makeClient(Url base, std::optional<std::string> token = "token-1") {
        ServerClient::Options options;
        options.appVersion = "2.4.1 (318)";
        // The guard writes to its own sink, so redirect refusals can be counted apart from other
        // log lines.
        options.redirectGuard = &guard;
        return std::make_unique<ServerClient>(std::move(base), std::move(token), transport,
                                              SystemClock::instance(), queue, std::move(options));
    }

    template <class T> T run(Task<T> task) { return syncWait(queue, std::move(task), kHang); }

    // A null result means that the task succeeded, so the pointer can be tested directly as "did
    // it fail".
    template <class T> std::exception_ptr failureOf(Task<T> task) {
        try {
            run(std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    ServerError transcriptError() {
        return serverErrorOf(failureOf(client->sendTranscript(sampleRequest())));
    }

    // Structured-log records written so far.
    std::vector<VelLog::Event> events() {
        // The writer works on the manual scheduler's queue. Without this run the file would lack
        // what was just logged, and a check for no records would pass for the wrong reason.
        scheduler.runUntilIdle();
        return readLogEvents(*writer->file());
    }

    TestServer server;
    TempFolder folder;
    const std::filesystem::path logs = folder / "logs";
    ManualScheduler scheduler;
    Executor& logQueue = scheduler.makeExecutor("com.velnor.app.vellog");
    CaptureLogSink mirror;
    std::unique_ptr<VelLogWriter> writer;
    std::optional<VelLog::ScopedWriter> installed;
    CaptureLogSink guardLog;
    SameOriginRedirectGuard guard{&guardLog};
    // The transport goes before the queue its answers resume on.
    SerialQueue queue{"com.velnor.tests.server-client"};
    CurlHttpTransport transport;
    std::unique_ptr<ServerClient> client;
};

// The base path is kept in front of the API path. Resolving an absolute path the usual way would
// drop "/prefix" and ask the wrong address. A 201 counts as success just like a 200.
TEST_F(ServerClientTest, TranscriptGoesWithItsHeadersUnderTheBasePath) {
    const auto prefixed = makeClient(urlOf(server.urlFor("/prefix")));
    server.script("POST", "/prefix/api/v1/transcript",
                  Answer::json(201, R"({"transcript_id": 42, "status": "ok"})"));

    EXPECT_EQ(run(prefixed->sendTranscript(sampleRequest())).transcriptId, 42);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/prefix/api/v1/transcript");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("X-App-Version"), "2.4.1 (318)");
    EXPECT_EQ(requests[0].header("X-Device-Token"), "token-1");
    EXPECT_FALSE(requests[0].header("X-Client-Job-Id")) << "the job identifier travels only in the body";
}

// JSON has no NaN or infinity, so each has a substitute. An end that is not finite takes the
// segment's start, so 12.5 to infinity becomes 12.5 to 12.5, and a start that is not finite
// becomes 0. The optional scores are left out instead, since a made-up number would look measured.
// The float -0.3f must come out as -0.3, without the extra digits it gains when widened to double.
TEST_F(ServerClientTest, TranscriptBodyHasTheExactShape) {
    TranscriptRequest request;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    request.segments = {
        {.start = 12.5,
         .end = inf,
         .speaker = "A",
         .text = "раз/два",
         .noSpeechProb = std::nanf(""),
         .avgLogprob = -0.3f},
        {.start = nan, .end = -inf, .speaker = "B", .text = "", .compressionRatio = 1.7f},
        {.start = -inf,
         .end = 3,
         .speaker = "C",
         .text = "x",
         .noSpeechProb = std::numeric_limits<float>::infinity()},
    };
    request.language = "auto";
    request.durationSeconds = 61;
    request.pauseCount = 1;
    request.pausedSeconds = 5;

    run(client->sendTranscript(request));
    ASSERT_EQ(server.transcripts().size(), 1u);
    // Keys in the encoder's order; segment keys in camel case; nothing JSON cannot hold; no job id.
    EXPECT_EQ(server.transcripts()[0].body,
              R"({"duration_seconds":61,"language":"auto","pause_count":1,"paused_seconds":5,"segments":[)"
              R"({"avgLogprob":-0.3,"end":12.5,"speaker":"A","start":12.5,"text":"раз\/два"},)"
              R"({"compressionRatio":1.7,"end":0,"speaker":"B","start":0,"text":""},)"
              R"({"end":3,"speaker":"C","start":0,"text":"x"}]})");

    // An empty list is still sent as [], not left out. This body is parsed rather than compared as
    // text, since only two keys matter.
    request.segments.clear();
    request.clientJobId = "J-1";
    run(client->sendTranscript(request));
    const auto sent = nlohmann::json::parse(server.transcripts()[1].body);
    EXPECT_EQ(sent["segments"], nlohmann::json::array());
    EXPECT_EQ(sent["client_job_id"], "J-1");
}

// All of these come with status 200, so the failure lies in the body alone: an identifier given as
// text, a missing one, an empty body and one that is not JSON. They must not be reported as server
// errors.
TEST_F(ServerClientTest, AnswersThatDoNotDecodeAreDecodingErrors) {
    for (const char* body : {R"({"transcript_id": "42"})", R"({"status": "ok"})", "", "not json"}) {
        SCOPED_TRACE(body);
        server.scriptOnce("POST", std::string(kTranscript), Answer::json(200, body));
        const auto failure = failureOf(client->sendTranscript(sampleRequest()));
        try {
            std::rethrow_exception(failure);
        } catch (const DecodingError&) {
        } catch (...) {
            ADD_FAILURE() << "expected a decoding error";
        }
    }
    // A 204 belongs to the success range, so it goes on to the decoder and fails on the empty body
    // instead of passing as a delivered transcript.
    server.scriptOnce("POST", std::string(kTranscript), Answer::text(204, ""));
    EXPECT_TRUE(failureOf(client->sendTranscript(sampleRequest()))) << "a 204 has nothing to decode";
}

// A 401 means a revoked device only when the reason matches exactly, so "Device_Revoked" stays a
// plain 401. For a 422 each field is the last part of its path: ["body", "language"] gives
// "language", while ["body"], [] and a path ending in a number give nothing. Repeated fields are
// kept in order. The detail of a 409 is dropped here.
TEST_F(ServerClientTest, StatusesMapToServerErrors) {
    struct Case {
        Answer answer;
        ServerError expected;
        std::string description;
    };
    const std::vector<Case> cases{
        {Answer::json(500, R"({"detail":"boom"})"), ServerError::httpError(500), "Ошибка сервера (код 500)"},
        {Answer::json(409, R"({"detail":" taken \n"})"), ServerError::httpError(409),
         "Ошибка сервера (код 409)"},
        {Answer::text(404, "no"), ServerError::httpError(404), "Ошибка сервера (код 404)"},
        {Answer::text(302, ""), ServerError::httpError(302), "Ошибка сервера (код 302)"},
        {Answer::unauthorized(true), ServerError::unauthorized(), "Устройство отозвано на сервере"},
        {Answer::unauthorized(false), ServerError::httpError(401), "Ошибка сервера (код 401)"},
        {Answer::unauthorizedWithReason("Device_Revoked"), ServerError::httpError(401),
         "Ошибка сервера (код 401)"},
        {Answer::unauthorizedWithReason("expired"), ServerError::httpError(401), "Ошибка сервера (код 401)"},
        {Answer::validationErrorAt({R"(["body", "language"])", R"(["body"])", R"(["query", 3])",
                                    R"(["body", "language"])", R"([])", R"(["path"])",
                                    R"(["body", "segments"])"}),
         ServerError::validationFailed({"language", "language", "segments"}, ""),
         "Сервер отверг поля: language, language, segments"},
        {Answer::text(422, "bad input"), ServerError::validationFailed({}, "bad input"),
         "Сервер отверг данные (422)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        server.scriptOnce("POST", std::string(kTranscript), c.answer);
        ServerError got = transcriptError();
        // An expected error with an empty raw detail stands for "whatever body the answer
        // carried", because the generated body is not known when the table is written.
        if (c.expected.kind() == ServerError::Kind::validationFailed && c.expected.rawDetail().empty()) {
            // The raw detail is the whole body as the server wrote it.
            EXPECT_EQ(got.fields(), c.expected.fields());
            EXPECT_EQ(got.rawDetail(), c.answer.body);
        } else {
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_EQ(got.description(), c.description);
    }
}

TEST_F(ServerClientTest, KeptDetailsTurnOtherStatusesIntoPairingRejections) {
    // Calls the static mapping directly on a made-up response, which needs no server and allows
    // any mix of status, headers and body.
    auto mapped = [](int status, std::string body, bool keep, HttpHeaders headers = {}) {
        const HttpResponse response{.status = status,
                                    .headers = std::move(headers),
                                    .body = std::move(body),
                                    .url = urlOf("https://h.example/api/v1/pair")};
        try {
            ServerClient::throwError(response, keep);
        } catch (const ServerError& e) {
            return e;
        }
        ADD_FAILURE() << "throwError returned";
        return ServerError::notPaired();
    };
    EXPECT_EQ(mapped(409, R"({"detail": " \t код устарел\n"})", true),
              ServerError::pairingRejected(409, "код устарел"));
    // The same body without the flag loses its detail and becomes a plain HTTP error.
    EXPECT_EQ(mapped(409, R"({"detail": " \t код устарел\n"})", false), ServerError::httpError(409));
    // The description stays the general one, so a caller who wants to show the server's words must
    // read the detail itself.
    EXPECT_EQ(mapped(409, R"({"detail": " \t код устарел\n"})", true).description(),
              "Ошибка сервера (код 409)");
    for (const char* body : {R"({"detail": "   "})", R"({"detail": ["x"]})", R"(["detail"])", "plain", ""})
        EXPECT_EQ(mapped(403, body, true), ServerError::pairingRejected(403, std::nullopt)) << body;
    // 401 and 422 keep their own cases whatever the caller keeps.
    EXPECT_EQ(mapped(401, "", true, {{"x-velnor-reason", "device_revoked"}}), ServerError::unauthorized());
    // Without the reason header the detail changes nothing: even with details kept, this does not
    // become a pairing rejection.
    EXPECT_EQ(mapped(401, R"({"detail":"x"})", true), ServerError::httpError(401));
    EXPECT_EQ(mapped(422, R"({"detail":[{"loc":["body","code"]}]})", true).fields(),
              std::vector<std::string>{"code"});
    // A 422 body that is not UTF-8 text leaves no raw detail.
    EXPECT_EQ(mapped(422, "\xff\xfe", false), ServerError::validationFailed({}, ""));
}

// One element that is not an object makes the whole list count for nothing, even though the first
// entry is good. An object without a usable path is merely skipped: of the three in the last text
// only ["b", "c"] gives a field.
TEST_F(ServerClientTest, ValidationFieldsNeedAListOfObjects) {
    EXPECT_EQ(ServerClient::parseValidationFields(R"({"detail": [{"loc": ["body", "a"]}, 3]})"),
              std::vector<std::string>{});
    EXPECT_EQ(ServerClient::parseValidationFields(R"({"detail": {"loc": ["body", "a"]}})"),
              std::vector<std::string>{});
    EXPECT_EQ(
        ServerClient::parseValidationFields(R"({"detail": [{"loc": "a"}, {"x": 1}, {"loc": ["b", "c"]}]})"),
        std::vector<std::string>{"c"});
}

TEST_F(ServerClientTest, CrossOriginRedirectIsRefusedWithOneLineAndOneRecord) {
    server.script("POST", std::string(kTranscript),
                  Answer::redirect(307, server.otherOriginUrlFor("/steal")));

    EXPECT_EQ(transcriptError(), ServerError::httpError(307));

    EXPECT_EQ(server.requests().size(), 1u) << "the other origin is never asked";
    const auto lines = guardLog.entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].subsystem, "com.velnor.app");
    EXPECT_EQ(lines[0].category, "ServerClient");
    EXPECT_EQ(lines[0].text, "redirect refused: 127.0.0.1 → localhost (HTTP 307)");

    const auto records = events();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "redirectRefused");
    EXPECT_EQ(records[0].level, VelLog::Level::error);
    EXPECT_EQ(records[0].category, VelLog::Category::server);
    EXPECT_EQ(records[0].context, (VelLog::Context{{"status", "307"}}));
    // The verdict is transient, so the job is tried again later and not given up.
    EXPECT_EQ(ServerClient::deliveryVerdict(ServerError::httpError(307)), DeliveryVerdict::transient());
}

// A 307 or 308 repeats the POST with its whole body. After a 301, 302 or 303 the request becomes a
// GET, and both the body and its Content-Type must go. The token is sent along in all five cases
// because the target has the same origin.
TEST_F(ServerClientTest, SameOriginRedirectsAreFollowedWithTheMethodRules) {
    struct Case {
        int status;
        std::string method;
    };
    for (const Case& c :
         {Case{307, "POST"}, Case{308, "POST"}, Case{301, "GET"}, Case{302, "GET"}, Case{303, "GET"}}) {
        SCOPED_TRACE(c.status);
        // The server's list grows over the rounds, and the checks below count on exactly two
        // requests.
        server.clearRequests();
        server.scriptOnce("POST", std::string(kTranscript), Answer::redirect(c.status, "/api/v1/moved"));
        server.scriptOnce(c.method, "/api/v1/moved", Answer::json(200, R"({"transcript_id": 7})"));

        EXPECT_EQ(run(client->sendTranscript(sampleRequest())).transcriptId, 7);

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].method, c.method);
        EXPECT_EQ(requests[1].path, "/api/v1/moved");
        EXPECT_EQ(requests[1].header("X-Device-Token"), "token-1") << "the token stays on its own origin";
        EXPECT_EQ(requests[1].bodySize, c.method == "POST" ? requests[0].bodySize : 0u);
        EXPECT_EQ(requests[1].header("Content-Type").has_value(), c.method == "POST");
    }
    EXPECT_TRUE(guardLog.entries().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(ServerClientTest, AnswersAreCappedAt32MiBWhileReceiving) {
    // Exactly 32 MiB arrives whole (it just is not a transcript answer); one byte more is the server's
    // own "too large", whether the length is declared or only seen while streaming.
    server.scriptOnce("POST", std::string(kTranscript), Answer::oversized(k32MiB));
    const auto atCap = failureOf(client->sendTranscript(sampleRequest()));
    // A decoding error is the proof that the whole body was let through: had the cap applied, the
    // error would be a 413.
    EXPECT_THROW(std::rethrow_exception(atCap), DecodingError);

    server.scriptOnce("POST", std::string(kTranscript), Answer::oversized(k32MiB + 1));
    EXPECT_EQ(transcriptError(), ServerError::httpError(413));
    server.scriptOnce("POST", std::string(kTranscript), Answer::oversized(k32MiB + 1, true));
    EXPECT_EQ(transcriptError(), ServerError::httpError(413));

    server.addMyTranscript(
        {.id = 5, .startedAt = "2026-01-05T10:00:00Z", .updatedAt = "2026-01-05T10:00:00Z"});
    // Markdown is returned as text, so at the cap the call can succeed and the size shows that
    // nothing was cut off.
    server.scriptOnce("GET", "/api/v1/my/transcripts/5/markdown", Answer::oversized(k32MiB));
    EXPECT_EQ(run(client->myTranscriptMarkdown(5)).size(), k32MiB);
    server.scriptOnce("GET", "/api/v1/my/transcripts/5/markdown", Answer::oversized(k32MiB + 1, true));
    EXPECT_EQ(serverErrorOf(failureOf(client->myTranscriptMarkdown(5))), ServerError::httpError(413));
}

// A GET has no body and therefore no Content-Type, but it names the app version like a POST. The
// version feed leaves the token out although this client has one.
TEST_F(ServerClientTest, GetsNameTheClientsVersionAndSendTheTokenOnlyWhenAsked) {
    server.addMyTranscript({.id = 9,
                            .startedAt = "2026-01-05T10:00:00Z",
                            .updatedAt = "2026-01-05T10:00:00Z",
                            .markdown = "# Встреча"});
    EXPECT_EQ(run(client->myTranscriptMarkdown(9)), "# Встреча");
    run(client->fetchVersionFeed("mac"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/my/transcripts/9/markdown");
    EXPECT_EQ(requests[0].header("X-Device-Token"), "token-1");
    EXPECT_EQ(requests[0].header("X-App-Version"), "2.4.1 (318)");
    EXPECT_FALSE(requests[0].header("Content-Type"));
    EXPECT_EQ(requests[1].target, "/api/v1/version?platform=mac");
    EXPECT_FALSE(requests[1].header("X-Device-Token")) << "the feed is read without the token";

    const auto unpaired = makeClient(server.baseURL(), std::nullopt);
    // A call that needs the token fails before sending when there is none, so the count on the
    // next line stays at two.
    EXPECT_EQ(serverErrorOf(failureOf(unpaired->myTranscriptMarkdown(9))), ServerError::notAuthenticated());
    EXPECT_EQ(server.requests().size(), 2u);
}

// A missing token and an unusable address both lead to the verdict "hold": the fault lies in the
// settings, not in the job, so the job waits for them to change.
TEST_F(ServerClientTest, NoTokenOrAnUnusableAddressSendsNothing) {
    const auto unpaired = makeClient(server.baseURL(), std::nullopt);
    EXPECT_EQ(serverErrorOf(failureOf(unpaired->sendTranscript(sampleRequest()))),
              ServerError::notAuthenticated());
    EXPECT_EQ(ServerClient::deliveryVerdict(ServerError::notAuthenticated()), DeliveryVerdict::hold());

    for (std::string address :
         {std::string(AppConstants::noServerURL), std::string(AppConstants::unusableServerURLText),
          std::string("http://example.com"), std::string("ftp://127.0.0.1/"), std::string("https://")}) {
        SCOPED_TRACE(address);
        // The addresses pass through the same function that turns a text into a base URL, and the
        // expected message is worked out from its result. Plain http to a foreign host is among
        // those refused.
        const Url base = AppConstants::serverBaseURL(address);
        const auto unusable = makeClient(base);
        const ServerError got = serverErrorOf(failureOf(unusable->sendTranscript(sampleRequest())));
        EXPECT_EQ(got, ServerError::invalidServerURL(*AppConstants::serverURLProblem(base.toString())));
        EXPECT_EQ(got.description(), got.message());
        EXPECT_EQ(ServerClient::deliveryVerdict(got), DeliveryVerdict::hold());
    }
    EXPECT_TRUE(server.requests().empty());
}

// A line break in a value could add a header of its own, as "X-Evil: 1" would here. Such values
// fail as a bad URL before anything is sent, and the verdict depends on where the value came from:
// the settings or the job.
TEST_F(ServerClientTest, HeaderValuesThatCouldSplitOrQuoteAreRefusedBeforeSending) {
    // A bad device token is no job's fault: the jobs wait, as for a missing pairing.
    using namespace std::string_literals;
    // The s suffix matters for the last token: as a plain C string it would end at the zero byte
    // and become a harmless "abc".
    for (const std::string& token : {"abc\"def"s, "abc\r\nX-Evil: 1"s, "abc\ndef"s, "abc\0def"s}) {
        client->configure(server.baseURL(), token);
        const auto failure = failureOf(client->sendTranscript(sampleRequest()));
        EXPECT_EQ(urlErrorCode(failure), UrlErrorCode::badURL);
        EXPECT_EQ(ServerClient::deliveryVerdict(failure), DeliveryVerdict::hold());
    }

    // A value the job brings itself would be refused on every try: the job is refused, not retried.
    client->configure(server.baseURL(), "token-1");
    const auto failure = failureOf(client->sendDailySummary("2026-12-15", {{"recordings", 1}}, "2.4\r\n1"));
    EXPECT_EQ(urlErrorCode(failure), UrlErrorCode::badURL);
    // The reason names the header, which tells this refusal apart from one caused by the token.
    EXPECT_EQ(ServerClient::deliveryVerdict(failure),
              DeliveryVerdict::refused("недопустимое значение заголовка X-App-Version"));
    EXPECT_TRUE(server.requests().empty());
}

// A request takes its address and token when it is built. Later changes must not reach one that is
// already under way, or the old server's job could be sent with the new server's token.
TEST_F(ServerClientTest, ConfigureReachesOnlyRequestsBuiltAfterIt) {
    // The first request stalls in flight; a second one, built after configure(), runs beside it.
    server.scriptOnce("POST", std::string(kTranscript), Answer::stalled());
    auto first = spawn(queue, client->sendTranscript(sampleRequest()));
    // The server must have seen the first request before configure() runs; otherwise that request
    // might still be built with the new values.
    ASSERT_TRUE(server.waitForRequests(1, kHang));

    const auto other = makeClient(urlOf(server.urlFor("/other")));
    client->configure(urlOf(server.urlFor("/v2")), "token-2");
    EXPECT_EQ(client->currentServerURL(), server.urlFor("/v2"));
    server.script("POST", "/v2/api/v1/transcript", Answer::json(200, R"({"transcript_id": 8})"));
    EXPECT_EQ(run(client->sendTranscript(sampleRequest())).transcriptId, 8);

    // The first call is let go only after the second has finished, which shows that a stalled
    // request does not hold up the next. How it fails does not matter here, only that it does.
    server.releaseStalls();
    ASSERT_TRUE(first.waitFor(kHang));
    EXPECT_THROW(first.get(), Error);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/v1/transcript");
    EXPECT_EQ(requests[0].header("X-Device-Token"), "token-1");
    EXPECT_EQ(requests[1].path, "/v2/api/v1/transcript");
    EXPECT_EQ(requests[1].header("X-Device-Token"), "token-2");
}

// Records what would be sent and answers as told, for what the wire does not show.
class RecordingTransport final : public HttpTransport {
public:
    Task<HttpResponse> send(HttpRequest request) override {
        {
            std::lock_guard lock(mutex);
            sent.push_back(request);
        }
        HttpResponse response{.status = 200, .body = R"({"transcript_id": 1})", .url = request.url};
        co_return response;
    }

    std::mutex mutex;
    std::vector<HttpRequest> sent;
};

TEST(ServerClientRequests, CarryTheTimeOutsAndTheAnswerCap) {
    RecordingTransport transport;
    SerialQueue queue{"com.velnor.tests.server-client.recording"};
    ServerClient::Options options;
    options.appVersion = "1.0 (1)";
    ServerClient client(urlOf("https://velnor.example/root"), "t", transport, SystemClock::instance(), queue,
                        std::move(options));

    EXPECT_EQ(syncWait(queue, client.sendTranscript(sampleRequest()), kHang).transcriptId, 1);

    ASSERT_EQ(transport.sent.size(), 1u);
    const HttpRequest& sent = transport.sent[0];
    EXPECT_EQ(sent.url.toString(), "https://velnor.example/root/api/v1/transcript");
    EXPECT_EQ(sent.idleTimeout, 60s);
    EXPECT_EQ(sent.totalTimeout, 14400s);
    EXPECT_EQ(sent.maxResponseBytes, k32MiB);
    EXPECT_EQ(sent.headers.fields(), (std::vector<HttpHeaders::Field>{{"Content-Type", "application/json"},
                                                                      {"X-App-Version", "1.0 (1)"},
                                                                      {"X-Device-Token", "t"}}));
}

TEST(ServerClientRequests, APublicConfigurationComesWithTheServerItWasAskedOf) {
    // configure() runs beside the calls; every answer must name the server its request went to, or it
    // would be remembered for the other one.
    RecordingTransport transport;
    SerialQueue queue{"com.velnor.tests.server-client.public-config"};
    const Url first = urlOf("https://a.velnor.example");
    const Url second = urlOf("https://b.velnor.example");
    ServerClient client(first, std::nullopt, transport, SystemClock::instance(), queue,
                        ServerClient::Options{.appVersion = std::string("1.0 (1)")});
    std::atomic<bool> stop{false};
    std::thread reconfigure([&] {
        for (bool useFirst = false; !stop.load(); useFirst = !useFirst)
            client.configure(useFirst ? first : second, std::nullopt);
    });

    int mismatches = 0;
    for (int i = 0; i < 1000; ++i) {
        const PublicConfigWithServer answer = syncWait(queue, client.fetchPublicConfigWithServer(), kHang);
        std::lock_guard lock(transport.mutex);
        if (!transport.sent.back().url.toString().starts_with(answer.serverURL + "/"))
            ++mismatches;
    }
    stop = true;
    reconfigure.join();
    EXPECT_EQ(mismatches, 0);
}

TEST(ServerClientVersion, ComesFromTheBundleWithQuestionMarksForGaps) {
    using Dict = BundleInfo::Dictionary;
    const auto header = [](std::optional<Dict> info) {
        return ServerClient::appVersionHeader(BundleInfo("/nowhere/Velnor.app", std::move(info)));
    };
    EXPECT_EQ(header(Dict{{"CFBundleShortVersionString", std::string("2.4.1")},
                          {"CFBundleVersion", std::string("318")}}),
              "2.4.1 (318)");
    EXPECT_EQ(header(Dict{}), "? (?)");
    EXPECT_EQ(header(std::nullopt), "? (?)");
    EXPECT_EQ(header(Dict{{"CFBundleShortVersionString", std::string("3.0")},
                          {"CFBundleVersion", std::int64_t{7}}}),
              "3.0 (?)")
        << "a value that is not text counts as missing";
}

} // namespace
} // namespace velnor
