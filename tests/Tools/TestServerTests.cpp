/*
 * Drives the in-process test server over loopback and checks both what it answers and what it
 * records. Most tests go through the fixture, which starts a server, sends requests with the curl
 * transport and waits for each answer; the server's own lists then show what arrived. Tests of
 * faults on the wire use a plain socket instead, since a full HTTP client could follow a redirect
 * or reject a short body. Scripted answers replace the default endpoints until they are used up or
 * cleared. Each test gets a fresh server, so ids, queues and tokens start anew.
 */
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Support/Async.hpp"
#include "Support/Crypto.hpp"
#include "test-server/TestServer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velnor::testserver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Upper bound for waits that should end quickly; it turns a hang into a failed test.
constexpr Duration kHang = 30s;

// Sends `request` as it is on a fresh connection and reads until the server closes it, so that what
// the server really put on the wire (declared lengths, missing bytes) can be checked.
std::string rawExchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without a receive timeout, a server that kept the connection open would block the test
    // forever. After ten seconds `recv` fails and the loop ends with what has arrived so far.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise SIGPIPE
    // could end the whole test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed the connection; a negative value is an error or the
        // timeout. Neither is told apart here, so callers judge by the text received.
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return answer;
}

// A response split at its blank line. `head` holds the status line and headers, and `body` the
// bytes as received, whatever length was declared.
struct RawAnswer {
    std::string head;
    std::string body;
};

RawAnswer rawGet(int port, const std::string& path) {
    // The blank line ends the request. It doesn't ask for the connection to be closed, so the
    // exchange is quick only because the server closes it by itself.
    const std::string whole = rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto split = whole.find("\r\n\r\n");
    if (split == std::string::npos)
        return {whole, {}};
    // Keeps the line break of the last header, so a search for "Name: value\r\n" also finds a
    // header in last place. For "A: 1\r\n\r\nhi" the split is at 4, the head is "A: 1\r\n" and the
    // body is "hi".
    return {whole.substr(0, split + 2), whole.substr(split + 4)};
}

// Builds a form from (name, filename, content) triples. An empty filename makes a plain field and
// any other makes a file part; empty content is allowed for both.
std::string multipartBody(const std::string& boundary,
                          const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [name, filename, content] : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"";
        if (!filename.empty())
            body += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + content + "\r\n";
    }
    // The closing line is six characters longer than the boundary: two dashes before it, two after
    // it and the line break. Tests that cut this line off rely on that count.
    return body + "--" + boundary + "--\r\n";
}

// Members are destroyed in reverse order, so the transport and the queue go before the server they
// were talking to.
class TestServerTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    Url url(std::string_view path) const { return *Url::parse(server.urlFor(path)); }

    // Blocks the test thread until the transport's task, run on `queue`, has finished or `kHang`
    // has passed.
    HttpResponse send(HttpRequest request) {
        return syncWait(queue, transport.send(std::move(request)), kHang);
    }

    HttpResponse get(std::string_view path, HttpHeaders headers = {}) {
        return send({.url = url(path), .headers = std::move(headers)});
    }

    HttpResponse post(std::string_view path, std::string body, HttpHeaders headers = {}) {
        // JSON is only the default; a type given by the caller stays, which is how `postForm` can
        // reuse this method.
        if (!headers.contains("Content-Type"))
            headers.add("Content-Type", "application/json");
        return send(
            {.method = "POST", .url = url(path), .headers = std::move(headers), .body = std::move(body)});
    }

    HttpResponse postForm(std::string_view path, const std::string& body, HttpHeaders headers) {
        headers.add("Content-Type", "multipart/form-data; boundary=" + boundary);
        return post(path, body, std::move(headers));
    }

    static json jsonOf(const HttpResponse& response) { return json::parse(response.body); }

    // The "loc" of the first validation error of a 422 answer.
    static json locationOf(const HttpResponse& response) {
        // A wrong status is reported with the body, but the method carries on and parses the
        // answer anyway. The result is a path such as ["body","segments",0,"text"], where numbers
        // are list indexes.
        EXPECT_EQ(response.status, 422) << response.body;
        return jsonOf(response)["detail"][0]["loc"];
    }

    // Must not occur inside any content sent, or a part would end early.
    const std::string boundary = "velnor-5C4E3F2A-8D7B-4A61-9E0F-1B2C3D4E5F60";
    TestServer server;
    SerialQueue queue{"com.velnor.tests.testserver"};
    CurlHttpTransport transport;
};

TEST_F(TestServerTest, RecordsEveryRequestBeforeAnsweringIt) {
    auto answer =
        post("/somewhere/else?b=2&a=1", "hello", {{"X-Thing", "value"}, {"Content-Type", "text/plain"}});
    // No endpoint exists at this path, yet the request is recorded all the same.
    EXPECT_EQ(answer.status, 404);

    // No waiting is needed here: once the answer has arrived, the record is already there.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    // `path` drops the query, `target` keeps everything as sent, and `query` has no question mark.
    // The parameters keep their order, b before a.
    EXPECT_EQ(request.path, "/somewhere/else");
    EXPECT_EQ(request.target, "/somewhere/else?b=2&a=1");
    EXPECT_EQ(request.query, "b=2&a=1");
    // Sent as X-Thing and looked up in lower case, so header names are matched without regard to
    // case.
    EXPECT_EQ(request.header("x-thing"), "value");
    EXPECT_EQ(request.body, "hello");
    EXPECT_EQ(request.bodySize, 5u);
    EXPECT_EQ(server.requests("POST", "/somewhere/else").size(), 1u);
    EXPECT_TRUE(server.requests("GET", "/somewhere/else").empty());

    server.clearRequests();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TestServerTest, OnceScriptsComeBeforeTheLastingOne) {
    // The lasting answer is registered first and still comes last. One-time answers are used in
    // the order they were added, 500 then 502, and only then does 503 take over.
    server.script("GET", "/api/v1/poll", Answer::json(503, "{}"));
    server.scriptOnce("GET", "/api/v1/poll", Answer::json(500, "{}"));
    server.scriptOnce("GET", "/api/v1/poll", Answer::text(502, "bad gateway"));

    EXPECT_EQ(get("/api/v1/poll").status, 500);
    auto second = get("/api/v1/poll");
    EXPECT_EQ(second.status, 502);
    EXPECT_EQ(second.body, "bad gateway");
    EXPECT_EQ(second.headers.value("Content-Type"), "text/plain; charset=utf-8");
    // Asked twice, because the lasting answer is not used up by serving it.
    EXPECT_EQ(get("/api/v1/poll").status, 503);
    EXPECT_EQ(get("/api/v1/poll").status, 503);

    server.clearScripts();
    EXPECT_EQ(get("/api/v1/poll").status, 401) << "back to the default endpoint, which wants a token";
}

TEST_F(TestServerTest, ScriptedFaultsAreOnTheWireAsDescribed) {
    server.script("GET", "/revoked", Answer::unauthorized(true));
    server.script("GET", "/bare401", Answer::unauthorized(false));
    // The mixed case must reach the wire unchanged, so that a client's comparison with the exact
    // reason can be tested.
    server.script("GET", "/other-reason", Answer::unauthorizedWithReason("Device_Revoked"));
    server.script("GET", "/fields", Answer::validationError({"language", "segments"}));
    // Each location is JSON text and not a field name, so the 3 stays a number in the answer.
    server.script("GET", "/locations", Answer::validationErrorAt({R"(["body"])", R"(["query", 3])"}));
    server.script("GET", "/limited", Answer::rateLimited("120"));
    server.script("GET", "/limited-bare", Answer::rateLimited(std::nullopt));
    server.script("GET", "/same", Answer::redirect(307, server.urlFor("/target")));
    server.script("GET", "/other", Answer::redirect(302, server.otherOriginUrlFor("/target")));
    server.script("GET", "/truncated", Answer::truncated("abc", 100));
    server.script("GET", "/big", Answer::oversized(300000));
    const int port = server.port();

    EXPECT_NE(rawGet(port, "/revoked").head.find("X-Velnor-Reason: device_revoked\r\n"), std::string::npos);
    auto bare = rawGet(port, "/bare401");
    EXPECT_TRUE(bare.head.starts_with("HTTP/1.1 401 ")) << bare.head;
    // The plain 401 must lack the header altogether, not carry an empty one.
    EXPECT_EQ(bare.head.find("X-Velnor-Reason"), std::string::npos);
    EXPECT_NE(rawGet(port, "/other-reason").head.find("X-Velnor-Reason: Device_Revoked\r\n"),
              std::string::npos);

    auto fields = json::parse(rawGet(port, "/fields").body)["detail"];
    ASSERT_EQ(fields.size(), 2u);
    // A bare field name is placed under "body", so "language" becomes ["body","language"].
    EXPECT_EQ(fields[0]["loc"], json::parse(R"(["body","language"])"));
    EXPECT_EQ(fields[1]["loc"], json::parse(R"(["body","segments"])"));
    auto locations = json::parse(rawGet(port, "/locations").body)["detail"];
    EXPECT_EQ(locations[1]["loc"], json::parse(R"(["query",3])"));

    auto limited = rawGet(port, "/limited");
    EXPECT_TRUE(limited.head.starts_with("HTTP/1.1 429 ")) << limited.head;
    EXPECT_NE(limited.head.find("Retry-After: 120\r\n"), std::string::npos);
    EXPECT_EQ(rawGet(port, "/limited-bare").head.find("Retry-After"), std::string::npos);

    const std::string portText = std::to_string(port);
    auto same = rawGet(port, "/same");
    EXPECT_TRUE(same.head.starts_with("HTTP/1.1 307 ")) << same.head;
    EXPECT_NE(same.head.find("Location: http://127.0.0.1:" + portText + "/target\r\n"), std::string::npos);
    EXPECT_NE(rawGet(port, "/other").head.find("Location: http://localhost:" + portText + "/target\r\n"),
              std::string::npos);

    // Declares more than it sends, then closes.
    auto truncated = rawGet(port, "/truncated");
    EXPECT_NE(truncated.head.find("Content-Length: 100\r\n"), std::string::npos);
    EXPECT_EQ(truncated.body, "abc");

    // Larger than the receive buffer, so the body has to be put together from several reads.
    auto big = rawGet(port, "/big");
    EXPECT_NE(big.head.find("Content-Length: 300000\r\n"), std::string::npos);
    EXPECT_EQ(big.body, std::string(300000, 'a'));
}

TEST_F(TestServerTest, StalledAnswersWaitUntilReleased) {
    server.script("GET", "/stall", Answer::stalled());
    // A delay only postpones an answer, which then arrives complete; a stalled one waits for
    // `releaseStalls` or `stop`.
    Answer delayed = Answer::json(200, R"({"late":true})");
    delayed.delay = 10ms;
    server.script("GET", "/delayed", delayed);

    EXPECT_EQ(get("/delayed").body, R"({"late":true})");

    auto handle = spawn(queue, transport.send({.url = url("/stall")}));
    // The count covers every request since the start: the delayed one and this one. Since
    // recording comes before answering, reaching 2 shows that the server has the request while the
    // client still waits.
    ASSERT_TRUE(server.waitForRequests(2, kHang));
    EXPECT_FALSE(handle.isDone());
    server.releaseStalls();
    ASSERT_TRUE(handle.waitFor(kHang));
    // A released stall is answered with 503, so the client gets a proper response and not a
    // dropped connection.
    EXPECT_EQ(handle.get().status, 503);

    // Stopping lets a stalled answer go as well, and does not wait for the client.
    auto stalled = spawn(queue, transport.send({.url = url("/stall")}));
    ASSERT_TRUE(server.waitForRequests(3, kHang));
    // Nothing releases this stall beforehand, so `stop` has to do it. The test then requires only
    // that the client's call ends, not how.
    server.stop();
    EXPECT_FALSE(server.isRunning());
    ASSERT_TRUE(stalled.waitFor(kHang));
}

TEST_F(TestServerTest, PairingPendsUntilApprovedAndTheResultHasTwoForms) {
    // The flag says whether the code is approved from the start. With false it stays pending until
    // `approvePairing`.
    server.addPairingCode("111111", false);
    const std::string pairBody =
        R"json({"code":"111111","platform":"mac","device_name":"Mac15,3","app_version":"2.4.1 (318)"})json";

    auto pending = post("/api/v1/pair", pairBody);
    EXPECT_EQ(pending.status, 200);
    EXPECT_EQ(jsonOf(pending), json::parse(R"({"status":"pending"})"));
    // Asking for the result does not approve anything or use up the code, so a client may repeat
    // this call.
    EXPECT_EQ(jsonOf(post("/api/v1/pair/result", R"({"code":"111111"})"))["status"], "pending");

    server.approvePairing("111111");
    auto paired = jsonOf(post("/api/v1/pair/result", R"({"code":"111111"})"));
    EXPECT_EQ(paired["status"], "paired");
    // The token must stay the same across later reads of the result, or a client that lost the
    // first answer would end up with another identity.
    const std::string token = paired["device_token"];
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(jsonOf(get("/api/v1/pair/111111/result"))["device_token"], token)
        << "the GET form sees the same";

    // The code was sent to several calls but counts as one pairing, which keeps the body of the
    // pair request exactly as it was posted.
    auto pairings = server.pairings();
    ASSERT_EQ(pairings.size(), 1u);
    EXPECT_EQ(pairings[0].deviceToken, token);
    EXPECT_EQ(pairings[0].pairBody, pairBody);

    // An approved code pairs at once; unknown codes and incomplete requests are refused.
    server.addPairingCode("222222", true);
    // The pair call itself returns the token here, so no request for the result is needed.
    auto atOnce = jsonOf(
        post("/api/v1/pair", R"({"code":"222222","platform":"mac","device_name":"M","app_version":"1"})"));
    EXPECT_EQ(atOnce["status"], "paired");
    EXPECT_TRUE(atOnce.contains("device_token"));
    auto unknown =
        post("/api/v1/pair", R"({"code":"999999","platform":"mac","device_name":"M","app_version":"1"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_TRUE(jsonOf(unknown)["detail"].is_string());
    // The code is valid and approved, so the missing device_name alone causes the refusal.
    EXPECT_EQ(locationOf(post("/api/v1/pair", R"({"code":"222222","platform":"mac","app_version":"1"})")),
              json::parse(R"(["body","device_name"])"));

    // An older server knows only the GET form.
    server.setPairResultByPostSupported(false);
    // Only the POST form disappears; the same code can still be read with GET, which is the
    // fallback a client would use.
    EXPECT_EQ(post("/api/v1/pair/result", R"({"code":"111111"})").status, 404);
    EXPECT_EQ(get("/api/v1/pair/111111/result").status, 200);
}

TEST_F(TestServerTest, DeviceTokensAreCheckedOnTheCallsThatNeedThem) {
    EXPECT_EQ(get("/api/v1/public-config").status, 200) << "no token needed";
    EXPECT_EQ(get("/api/v1/version?platform=mac").status, 200) << "no token needed";

    auto missing = get("/api/v1/poll");
    EXPECT_EQ(missing.status, 401);
    // A missing token and a revoked one both give 401. Only the reason header tells a client that
    // its device was revoked.
    EXPECT_FALSE(missing.headers.contains("X-Velnor-Reason"));
    // By default a token the server never issued is accepted, so most tests can use a made-up one.
    EXPECT_EQ(get("/api/v1/poll", {{"X-Device-Token", "anything"}}).status, 200);

    server.revokeDeviceToken("anything");
    auto revoked = get("/api/v1/poll", {{"X-Device-Token", "anything"}});
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(revoked.headers.value("X-Velnor-Reason"), "device_revoked");

    // Strict mode turns that around: the made-up token is now refused, and one from
    // `issueDeviceToken` passes.
    server.setStrictTokens(true);
    EXPECT_EQ(get("/api/v1/poll", {{"X-Device-Token", "made-up"}}).status, 401);
    const std::string issued = server.issueDeviceToken();
    EXPECT_EQ(get("/api/v1/poll", {{"X-Device-Token", issued}}).status, 200);
}

TEST_F(TestServerTest, PollHandsOutQueuedTasksOnce) {
    const HttpHeaders auth{{"X-Device-Token", "t"}};
    // The payload is JSON text with several value types; it comes back as an object within the
    // task, not as a string.
    const auto first =
        server.addPollTask("upload_logs", R"({"days":5,"mode":"full","ratio":0.5,"on":true,"none":null})");
    const auto second = server.addPollTask("ping");
    // The first flag is reported as server_asr_enabled and the second as diagnostics_enabled. They
    // differ here so that a swap would show.
    server.setPollSwitches(true, false);
    server.setConfigVersion(7);

    auto answer = jsonOf(get("/api/v1/poll?updated_from=2.4.0&rolled_back_from=2.5.0", auth));
    EXPECT_EQ(answer["config_version"], 7);
    EXPECT_EQ(answer["server_asr_enabled"], true);
    EXPECT_EQ(answer["diagnostics_enabled"], false);
    ASSERT_EQ(answer["tasks"].size(), 2u);
    EXPECT_EQ(answer["tasks"][0]["id"], first);
    EXPECT_EQ(answer["tasks"][0]["type"], "upload_logs");
    EXPECT_EQ(answer["tasks"][0]["payload"]["days"], 5);
    EXPECT_EQ(answer["tasks"][1]["id"], second);
    // A task added without a payload has no such key at all, rather than a null.
    EXPECT_FALSE(answer["tasks"][1].contains("payload"));
    // Handing tasks out empties the queue, so the next poll still has a "tasks" list but nothing
    // in it.
    EXPECT_TRUE(jsonOf(get("/api/v1/poll", auth))["tasks"].empty());
    EXPECT_EQ(server.requests()[0].query, "updated_from=2.4.0&rolled_back_from=2.5.0");
}

TEST_F(TestServerTest, TranscriptsAreCheckedAndStored) {
    const HttpHeaders auth{{"X-Device-Token", "t1"}};
    // The two literals join into one JSON text. The stored body is later compared with it as a
    // string, so it has to be kept as sent and not written out again from parsed data.
    const std::string body =
        R"({"segments":[{"start":0,"end":1.5,"speaker":"A","text":"привет","avgLogprob":-0.3}],)"
        R"("language":"ru","duration_seconds":2,"pause_count":0,"paused_seconds":0,"client_job_id":"J"})";
    auto stored = post("/api/v1/transcript", body, auth);
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(jsonOf(stored)["transcript_id"], 1);
    // An empty segment list is valid, and "segments" is the only field needed. Ids count up from 1
    // in order of arrival.
    EXPECT_EQ(jsonOf(post("/api/v1/transcript", R"({"segments":[]})", auth))["transcript_id"], 2);

    auto transcripts = server.transcripts();
    ASSERT_EQ(transcripts.size(), 2u);
    EXPECT_EQ(transcripts[0].deviceToken, "t1");
    EXPECT_EQ(transcripts[0].body, body);

    EXPECT_EQ(locationOf(post("/api/v1/transcript", R"({"language":"ru"})", auth)),
              json::parse(R"(["body","segments"])"));
    // The location names the first segment by its index, 0, and then the field it lacks.
    EXPECT_EQ(
        locationOf(post("/api/v1/transcript", R"({"segments":[{"start":0,"end":1,"speaker":"A"}]})", auth)),
        json::parse(R"(["body","segments",0,"text"])"));
    // Text that isn't JSON has no field to blame, so the location is just the body.
    EXPECT_EQ(locationOf(post("/api/v1/transcript", "not json", auth)), json::parse(R"(["body"])"));
    // The refused posts left nothing behind.
    EXPECT_EQ(server.transcripts().size(), 2u);
}

TEST_F(TestServerTest, AudioUploadsAreReadPartByPart) {
    // 3 MiB (3145728 bytes), so the upload is far larger than an ordinary JSON request.
    const std::string mic(3u << 20, 'm');
    // "system" has a filename but no content. It must still arrive as a file of size 0 and not be
    // dropped or taken for a plain field.
    const std::string body = multipartBody(boundary, {{"client_job_id", "", "JOB-1"},
                                                      {"duration_seconds", "", "42"},
                                                      {"language", "", "ru"},
                                                      {"mic", "mic.wav", mic},
                                                      {"system", "system.wav", ""}});
    auto answer = postForm("/api/v1/audio", body, {{"X-Device-Token", "t"}, {"X-Client-Job-Id", "JOB-1"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(jsonOf(answer)["status"], "queued");
    EXPECT_TRUE(jsonOf(answer)["transcript_id"].is_number_integer());

    auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // The job id travels both as a header and as a form field; the server keeps the two apart so
    // each can be checked.
    EXPECT_EQ(uploads[0].clientJobIDHeader, "JOB-1");
    EXPECT_EQ(uploads[0].fields,
              (std::map<std::string, std::string>{
                  {"client_job_id", "JOB-1"}, {"duration_seconds", "42"}, {"language", "ru"}}));
    ASSERT_EQ(uploads[0].files.size(), 2u);
    EXPECT_EQ(uploads[0].files[0].name, "mic");
    EXPECT_EQ(uploads[0].files[0].filename, "mic.wav");
    EXPECT_EQ(uploads[0].files[0].contentType, "application/octet-stream");
    EXPECT_EQ(uploads[0].files[0].size, mic.size());
    EXPECT_EQ(uploads[0].files[0].sha256, crypto::sha256Hex(mic));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of content on a
    // mismatch.
    EXPECT_TRUE(uploads[0].files[0].content == mic);
    EXPECT_EQ(uploads[0].files[1].name, "system");
    EXPECT_EQ(uploads[0].files[1].size, 0u);
    EXPECT_TRUE(server.requests()[0].body.empty()) << "a multipart body is recorded as its parts";

    // A form that parses but has no "mic" part is a validation error (422) with a location.
    auto withoutMic = multipartBody(boundary, {{"client_job_id", "", "J"}, {"duration_seconds", "", "1"}});
    EXPECT_EQ(locationOf(postForm("/api/v1/audio", withoutMic, {{"X-Device-Token", "t"}})),
              json::parse(R"(["body","mic"])"));
    // A form without its closing line does not parse.
    std::string unterminated = body.substr(0, body.size() - boundary.size() - 6);
    // The cut removes exactly the closing line, the boundary plus six characters. What remains
    // can't be read as a form, so the answer is 400 and not 422, and no upload is stored.
    EXPECT_EQ(postForm("/api/v1/audio", unterminated, {{"X-Device-Token", "t"}}).status, 400);
    EXPECT_EQ(server.uploads().size(), 1u);
}

TEST_F(TestServerTest, DiagnosticsSummariesAndSupportAreStored) {
    // Starts with the gzip signature. The byte 0x8b followed by a space is not valid UTF-8, so the
    // comparison below also shows that the log is kept as raw bytes.
    const std::string log = "\x1f\x8b compressed";
    std::string body = multipartBody(
        boundary, {{"kind", "", "crash"}, {"event", "", "appCrashed"}, {"message", "", "boom"}});
    // `multipartBody` labels every file application/octet-stream, so the part with the gzip type
    // is written by hand. The closing line has to go first and is added again after the new part.
    body.erase(body.size() - boundary.size() - 6);
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"log\"; filename=\"log.gz\"\r\n" +
            "Content-Type: application/gzip\r\n\r\n" + log + "\r\n--" + boundary + "--\r\n";
    auto report =
        postForm("/api/v1/diagnostics", body, {{"X-Device-Token", "t"}, {"X-App-Version", "2.4.1 (318)"}});
    ASSERT_EQ(report.status, 200) << report.body;
    EXPECT_EQ(jsonOf(report)["status"], "ok");
    auto reports = server.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(jsonOf(report)["report_id"], reports[0].reportId);
    // Plain fields are kept in the order they were sent; the log is a file and is held separately.
    EXPECT_EQ(reports[0].fieldOrder, (std::vector<std::string>{"kind", "event", "message"}));
    EXPECT_EQ(reports[0].appVersion, "2.4.1 (318)");
    ASSERT_TRUE(reports[0].log);
    EXPECT_EQ(reports[0].log->filename, "log.gz");
    EXPECT_EQ(reports[0].log->contentType, "application/gzip");
    EXPECT_EQ(reports[0].log->content, log);
    EXPECT_EQ(locationOf(postForm("/api/v1/diagnostics", multipartBody(boundary, {{"kind", "", "crash"}}),
                                  {{"X-Device-Token", "t"}})),
              json::parse(R"(["body","event"])"));

    const HttpHeaders auth{{"X-Device-Token", "t"}, {"X-App-Version", "2.4.1 (318)"}};
    auto summary = post("/api/v1/diagnostics/summary", R"({"day":"2026-01-05","counters":{}})", auth);
    EXPECT_EQ(jsonOf(summary)["status"], "ok");
    // The counter's value is the string "1" and not a number. The location stops at "counters" and
    // doesn't name the key.
    EXPECT_EQ(
        locationOf(post("/api/v1/diagnostics/summary", R"({"day":"2026-01-05","counters":{"a":"1"}})", auth)),
        json::parse(R"(["body","counters"])"));
    // Only the valid summary was kept.
    ASSERT_EQ(server.dailySummaries().size(), 1u);
    EXPECT_EQ(server.dailySummaries()[0].appVersion, "2.4.1 (318)");

    auto ticket =
        post("/api/v1/support", R"({"message":"Помогите","app_version":"2.4.1","platform":"mac"})", auth);
    EXPECT_EQ(jsonOf(ticket)["status"], "received");
    // Here the message is present but empty, which is refused in the same way as a missing field.
    EXPECT_EQ(
        locationOf(post("/api/v1/support", R"({"message":"","app_version":"2.4.1","platform":"mac"})", auth)),
        json::parse(R"(["body","message"])"));
    ASSERT_EQ(server.supportTickets().size(), 1u);
    EXPECT_EQ(server.supportTickets()[0].deviceToken, "t");
}

TEST_F(TestServerTest, MyTranscriptsVersionFeedAndPublicConfig) {
    const HttpHeaders auth{{"X-Device-Token", "t"}};
    // The second time is the one reported as updated_at. An absent title or duration is given as
    // nullopt.
    server.addMyTranscript(
        {1, "Планёрка", "2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z", 3600, "# Планёрка\n"});
    server.addMyTranscript(
        {2, std::nullopt, "2026-01-03T09:00:00Z", "2026-01-03T09:30:00Z", std::nullopt, ""});
    server.addMyTranscript({3, "Old", "2025-11-01T09:00:00Z", "2025-11-01T10:00:00Z", 60, "old"});

    // The third transcript is older than `since` and drops out, leaving two. With a limit of 1 the
    // first is returned and has_more announces the other.
    auto page = jsonOf(get("/api/v1/my/transcripts?since=2025-12-15T00:00:00Z&limit=1", auth));
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["id"], 1);
    EXPECT_EQ(page["items"][0]["title"], "Планёрка");
    EXPECT_EQ(page["has_more"], true);
    auto all = jsonOf(get("/api/v1/my/transcripts?since=2025-12-15T00:00:00Z&limit=200", auth));
    ASSERT_EQ(all["items"].size(), 2u);
    // Absent values are left out of the item, not sent as null.
    EXPECT_FALSE(all["items"][1].contains("title"));
    EXPECT_FALSE(all["items"][1].contains("duration_seconds"));
    EXPECT_EQ(all["has_more"], false);

    auto markdown = get("/api/v1/my/transcripts/1/markdown", auth);
    EXPECT_EQ(markdown.body, "# Планёрка\n");
    // A newer version takes the place of the old one.
    server.addMyTranscript(
        {1, "Планёрка 2", "2026-01-01T09:00:00Z", "2026-01-04T10:00:00Z", 3600, "# Планёрка 2\n"});
    EXPECT_EQ(get("/api/v1/my/transcripts/1/markdown", auth).body, "# Планёрка 2\n");
    all = jsonOf(get("/api/v1/my/transcripts?since=2025-12-15T00:00:00Z&limit=200", auth));
    // The same id replaces the earlier entry, so there are still two. Items are ordered by update
    // time: the new version of transcript 1, from 4 January, now follows transcript 2, from 3
    // January.
    ASSERT_EQ(all["items"].size(), 2u);
    EXPECT_EQ(all["items"][1]["updated_at"], "2026-01-04T10:00:00Z");
    // An existing transcript may have empty text, whereas an unknown id gives 404.
    EXPECT_EQ(get("/api/v1/my/transcripts/2/markdown", auth).body, "");
    EXPECT_EQ(get("/api/v1/my/transcripts/9/markdown", auth).status, 404);

    // The missing value belongs to the URL, so the location starts with "query" instead of "body".
    EXPECT_EQ(locationOf(get("/api/v1/version")), json::parse(R"(["query","platform"])"));
    server.setVersionFeed(R"({"latest":"2.5.0","source":"db"})");
    EXPECT_EQ(jsonOf(get("/api/v1/version?platform=mac"))["latest"], "2.5.0");

    EXPECT_EQ(jsonOf(get("/api/v1/public-config"))["max_pairing_enabled"], false);
    server.setPublicConfig("{}");
    // The configured text replaces the default as a whole, so the max_pairing_enabled seen above
    // is gone.
    EXPECT_EQ(get("/api/v1/public-config").body, "{}");
}

} // namespace
} // namespace velnor::testserver
