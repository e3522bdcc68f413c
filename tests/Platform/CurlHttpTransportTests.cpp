/*
 * Runs the libcurl transport against a scripted local server and checks both sides: the answer or
 * error the caller gets, and the requests the server recorded. A test scripts answers by method
 * and path, sends through the transport, and blocks while the task runs on a queue. Failures are
 * caught and handed back as exception pointers so that their codes can be compared. Tests that
 * cancel or close first wait until the server has seen the request, because otherwise they could
 * end a task that had sent nothing. Redirect rewriting and header comparison are tested as plain
 * values, without the server.
 */
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Host/CurlLibrary.hpp"
#include "Platform/HttpTransportScope.hpp"
#include "Support/Async.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "test-server/TestServer.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using testserver::Answer;
using testserver::TestServer;

// Generous bounds for waits that normally end at once; reaching one is a hang, not a slow run.
constexpr Duration kHang = 30s;

// A text that does not parse is named in the failure. Relative text such as "/x" does parse;
// refusing it is left to the transport.
Url urlOf(const std::string& text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url) << text;
    return *url;
}

// A loopback port nobody listens on.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed so that the port is 0, which asks the system to pick a free one at bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // getsockname reads this as the room available and fills in the address, now with the port the
    // system chose. The socket is closed without ever listening, so a connection to that port is
    // refused.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is kept in network byte order and has to be turned round before it goes into a URL.
    return ntohs(address.sin_port);
}

class CurlHttpTransportTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    Url url(std::string_view path) const { return urlOf(server.urlFor(path)); }

    // An error thrown by the task comes out of syncWait, so a test that expects an answer fails on
    // it without further checks.
    HttpResponse send(HttpRequest request) {
        return syncWait(queue, transport.send(std::move(request)), kHang);
    }

    // The error a request ends with (null when it got an answer).
    std::exception_ptr failureOf(HttpRequest request) { return failureOf(transport, std::move(request)); }
    // Takes the interface, so a scope or a second transport can be tested in the same way as the
    // fixture's own.
    std::exception_ptr failureOf(HttpTransport& through, HttpRequest request) {
        try {
            syncWait(queue, through.send(std::move(request)), kHang);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // Declared in this order so that the transport goes first, then the queue its answers resume on.
    TestServer server;
    SerialQueue queue{"com.velnor.tests.http"};
    CurlHttpTransport transport;
};

TEST_F(CurlHttpTransportTest, GetAndPostCarryMethodHeadersAndBodies) {
    Answer answer = Answer::json(201, R"({"ok":true})");
    // Assigning replaces the answer's whole header list. The Content-Type checked below therefore
    // comes from what Answer::json keeps apart from that list.
    answer.headers = {{"X-Answer-Thing", "yes"}, {"X-Repeated", "one"}, {"X-Repeated", "two"}};
    server.script("GET", "/api/thing", answer);
    server.script("POST", "/api/thing", Answer::json(200, "{}"));

    // The quote has to arrive unescaped. The Content-Length of 999 belongs to no body: sent as it
    // is, it would announce bytes that never come.
    HttpResponse got =
        send({.url = url("/api/thing?x=1"), .headers = {{"X-Custom", "va\"lue"}, {"Content-Length", "999"}}});
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.body, R"({"ok":true})");
    EXPECT_EQ(got.url, url("/api/thing?x=1"));
    // Header names compare without regard to case; a repeated field reads as one joined value.
    EXPECT_EQ(got.headers.value("x-answer-thing"), "yes");
    EXPECT_EQ(got.headers.value("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(got.headers.value("X-Repeated"), "one, two");
    EXPECT_EQ(got.headers.values("x-repeated"), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(got.headers.value("X-Missing"));

    send({.method = "POST",
          .url = url("/api/thing"),
          .headers = {{"Content-Type", "application/json"}},
          .body = std::string(R"({"a":1})")});
    // libcurl labels a POST body as form data by default, so a request without a Content-Type
    // shows whether the transport suppresses that.
    send({.method = "POST", .url = url("/api/thing"), .body = std::string("raw")});

    auto requests = server.requests();
    // Asserts, since the checks below index into the list.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/thing?x=1");
    EXPECT_EQ(requests[0].header("x-custom"), "va\"lue");
    EXPECT_FALSE(requests[0].header("Content-Length"))
        << "the transport's own header is not taken from the request";
    EXPECT_EQ(requests[0].bodySize, 0u);

    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, R"({"a":1})");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // The body {"a":1} is seven bytes long, and the length comes from the body, not from the
    // caller.
    EXPECT_EQ(requests[1].header("Content-Length"), "7");
    // libcurl can add an Expect header to an upload by itself and then hold the body back for an
    // interim reply.
    EXPECT_FALSE(requests[1].header("Expect"));

    EXPECT_EQ(requests[2].body, "raw");
    EXPECT_FALSE(requests[2].header("Content-Type")) << "no Content-Type unless the request names one";
}

TEST_F(CurlHttpTransportTest, StreamsAFileBodyOfItsDeclaredLength) {
    TempHome home;
    const auto path = home.path() / "tracks.bin";
    // 6291459 bytes: too much for one read or one packet, and not a round multiple of a block
    // size.
    const std::string content = patternBytes((6u << 20) + 3);
    atomicReplace(path, content);
    server.script("POST", "/upload", Answer::json(200, "{}"));
    server.script("PUT", "/upload", Answer::json(200, "{}"));

    // The length is fixed when the body is made from the file, and it is this number that the
    // request declares.
    const FileBody whole = FileBody::of(path);
    EXPECT_EQ(whole.length, content.size());
    EXPECT_EQ(send({.method = "POST",
                    .url = url("/upload"),
                    .headers = {{"Content-Type", "application/octet-stream"}},
                    .body = whole})
                  .status,
              200);
    // Only the declared length goes out, even when the file holds more.
    send({.method = "PUT", .url = url("/upload"), .body = FileBody{path, 1000}});

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bodySize, content.size());
    // A plain true or false keeps a mismatch from printing two bodies of 6 MiB.
    EXPECT_TRUE(requests[0].body == content);
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, content.substr(0, 1000));

    // A missing file is the file error, before anything is sent; so is a file shorter than declared.
    auto missing =
        failureOf({.method = "POST", .url = url("/upload"), .body = FileBody{home.path() / "gone", 10}});
    EXPECT_TRUE(isFileNotFound(missing));
    // The declaration is a single byte more than the file holds, the smallest shortfall there can
    // be.
    auto shorter =
        failureOf({.method = "POST", .url = url("/upload"), .body = FileBody{path, content.size() + 1}});
    EXPECT_EQ(urlErrorCode(shorter), UrlErrorCode::requestBodyStreamExhausted);
    // Still the two uploads from above, so neither of the failed requests got as far as the
    // server.
    EXPECT_EQ(server.requests().size(), 2u);
}

// A body of pattern bytes given a few at a time; it can be told to fail at an offset.
class PatternSource final : public BodySource {
public:
    PatternSource(std::string bytes, std::function<void(std::uint64_t)> before = {})
        : bytes_(std::move(bytes))
        , before_(std::move(before)) {}
    std::uint64_t length() const override { return bytes_.size(); }
    // Gives at most 7777 bytes a call, however large the buffer, so the reader has to carry on
    // from a short read. At an offset equal to the length it returns 0. The offset must not be
    // beyond the length, because the unsigned subtraction would wrap.
    std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t size) const override {
        // Runs before anything is copied, so a hook that throws leaves the buffer untouched.
        if (before_)
            before_(offset);
        const std::size_t count = std::min<std::size_t>({size, 7777, bytes_.size() - offset});
        std::memcpy(buffer, bytes_.data() + offset, count);
        return count;
    }

private:
    std::string bytes_;
    // Empty when the source is not meant to fail; readAt then skips it.
    std::function<void(std::uint64_t)> before_;
};

TEST_F(CurlHttpTransportTest, StreamsABodyFromItsSourceAndEndsWithWhatTheSourceThrows) {
    // 1048581 bytes take well over a hundred reads of 7777, and the last of them is shorter.
    const std::string content = patternBytes((1u << 20) + 5);
    server.script("POST", "/old", Answer::redirect(307, "/new"));
    server.script("POST", "/new", Answer::json(200, "{}"));

    // A 307 resends the body: the source is read again from its start.
    const HttpResponse got =
        syncWait(queue,
                 sendFollowingRedirects(transport,
                                        {.method = "POST",
                                         .url = url("/old"),
                                         .body = StreamBody{std::make_shared<PatternSource>(content)}},
                                        [](const Url&, const Url&, int) { return true; }),
                 kHang);
    EXPECT_EQ(got.status, 200);
    const auto requests = server.requests("POST", "/new");
    ASSERT_EQ(requests.size(), 1u);
    // The length is known from the source before the first read, so the body goes out with a
    // declared length and not in chunks.
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(requests[0].body == content);

    // The failure comes part-way through: with full reads of 7777 bytes, offset 497728 still
    // passes and 505505 is the first to throw.
    auto failing = std::make_shared<PatternSource>(content, [](std::uint64_t offset) {
        if (offset > 500'000)
            throw fileError(EIO, FileAction::read, "/recordings/mic.caf");
    });
    const std::exception_ptr failure =
        failureOf({.method = "POST", .url = url("/new"), .body = StreamBody{failing}});
    // Asserts because rethrowing a null exception pointer is undefined.
    ASSERT_NE(failure, nullptr);
    try {
        // The source's own error has to come through with its domain and code, not be turned into
        // a URL error by the transport.
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), ErrorDomain::posix);
        EXPECT_EQ(error.code(), EIO);
    }
    // What reached the server (it notes the request once the connection drops) stops short of the
    // declared length: it cannot pass for a whole body.
    ASSERT_TRUE(server.waitForRequests(3, kHang));
    // The last recorded POST to /new is the broken one; the first was the complete body sent after
    // the redirect.
    EXPECT_LT(server.requests("POST", "/new").back().bodySize, content.size());
}

TEST_F(CurlHttpTransportTest, ReturnsARedirectWithoutFollowingIt) {
    // /new has no script here; the request count below shows that it was not asked for.
    server.script("POST", "/old", Answer::redirect(302, "/new"));
    HttpResponse got = send({.method = "POST", .url = url("/old"), .body = std::string("x")});
    EXPECT_EQ(got.status, 302);
    EXPECT_EQ(got.headers.value("location"), "/new");
    EXPECT_EQ(got.url, url("/old"));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RedirectedRequest, RewritesTheRequestByStatus) {
    // The shared starting point: each case changes the method alone, so the body and headers are
    // the same throughout.
    const HttpRequest post{.method = "POST",
                           .url = urlOf("https://h.example/api/v1/a/b?q=1"),
                           .headers = {{"Content-Type", "application/json"}, {"X-Device-Token", "t"}},
                           .body = std::string("{}")};
    struct Case {
        int status;
        std::string method;
        std::string expectedMethod;
        bool bodyKept;
    };
    // 301 and 302 turn a POST into a GET and leave other methods alone. 303 turns a PUT or POST
    // into a GET but leaves a GET as it was, body included. 307 and 308 keep both method and body.
    const Case cases[] = {
        {301, "POST", "GET", false},     {302, "POST", "GET", false}, {303, "POST", "GET", false},
        {303, "PUT", "GET", false},      {303, "GET", "GET", true},   {301, "PUT", "PUT", true},
        {302, "DELETE", "DELETE", true}, {307, "POST", "POST", true}, {308, "POST", "POST", true},
        {308, "PUT", "PUT", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        HttpRequest request = post;
        request.method = c.method;
        const HttpResponse answer{
            .status = c.status, .headers = {{"location", "../c?z=2"}}, .url = request.url};
        // The location resolves against the request's own URL: from /api/v1/a/b the folder is
        // /api/v1/a/, ".." leads to /api/v1/, and c follows. The query z=2 takes the place of q=1.
        auto next = redirectedRequest(request, answer);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->url.toString(), "https://h.example/api/v1/c?z=2");
        EXPECT_EQ(next->method, c.expectedMethod);
        EXPECT_EQ(std::holds_alternative<std::string>(next->body), c.bodyKept);
        // Content-Type describes the body, so it has to go when the body goes and stay when it
        // stays.
        EXPECT_EQ(next->headers.contains("Content-Type"), c.bodyKept);
        EXPECT_EQ(next->headers.value("X-Device-Token"), "t")
            << "the guard decides about the token, not the rewrite";
    }

    // Not a redirect, or nowhere usable to go.
    for (int status : {200, 300, 304, 305, 404}) {
        // The location is a usable one, so the status alone is the reason for the refusal. 300,
        // 304 and 305 are in the 3xx range and are still not followed.
        const HttpResponse answer{.status = status, .headers = {{"Location", "/x"}}, .url = post.url};
        EXPECT_FALSE(redirectedRequest(post, answer)) << status;
    }
    // Here the status is a redirect and the location is at fault: empty, or with a scheme other
    // than HTTP.
    for (const char* location : {"", "ftp://h.example/x", "mailto:someone@h.example"}) {
        const HttpResponse answer{.status = 302, .headers = {{"Location", location}}, .url = post.url};
        EXPECT_FALSE(redirectedRequest(post, answer)) << location;
    }
    // No Location header at all counts as nowhere to go, just like an empty one.
    EXPECT_FALSE(redirectedRequest(post, HttpResponse{.status = 302, .url = post.url}));
}

TEST_F(CurlHttpTransportTest, FollowsOnlyTheRedirectsThePolicyAllows) {
    // The first hop stays on the origin and changes the method; the second leaves the origin,
    // where the policy says no.
    server.script("POST", "/start", Answer::redirect(303, "/next"));
    server.script("GET", "/next", Answer::redirect(307, server.otherOriginUrlFor("/elsewhere")));
    std::vector<std::pair<std::string, std::string>> asked;
    RedirectPolicy sameOrigin = [&](const Url& origin, const Url& target, int) {
        // Noted before the decision, so a refused hop is on the list as well.
        asked.emplace_back(origin.toString(), target.toString());
        return Url::sameOrigin(origin, target);
    };

    HttpResponse got = syncWait(queue,
                                sendFollowingRedirects(transport,
                                                       {.method = "POST",
                                                        .url = url("/start"),
                                                        .headers = {{"Content-Type", "application/json"}},
                                                        .body = std::string("{}")},
                                                       sameOrigin),
                                kHang);
    // The refused cross-origin hop ends the exchange with the redirect answer itself.
    EXPECT_EQ(got.status, 307);
    // One question for each redirect: /next was allowed, the other origin refused.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].first, url("/start").toString()) << "the origin stays the first request's URL";
    EXPECT_EQ(asked[1].second, server.otherOriginUrlFor("/elsewhere"));

    auto requests = server.requests();
    // The refused target was asked about but not requested.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/next");
    EXPECT_EQ(requests[1].bodySize, 0u);
    EXPECT_FALSE(requests[1].header("Content-Type"));

    server.script("GET", "/loop", Answer::redirect(302, "/loop"));
    try {
        syncWait(queue,
                 sendFollowingRedirects(
                     transport, {.url = url("/loop")}, [](const Url&, const Url&, int) { return true; }, 3),
                 kHang);
        ADD_FAILURE() << "a redirect loop must fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), UrlErrorCode::httpTooManyRedirects);
    }
    // A limit of 3 means the first request and three followed redirects, four in all. The fourth
    // redirect answer is what raises the error.
    EXPECT_EQ(server.requests("GET", "/loop").size(), 4u);
}

TEST_F(CurlHttpTransportTest, StallsEndWithTimedOut) {
    server.script("GET", "/stall", Answer::stalled());
    Answer partial = Answer::json(200, std::string(100, 'x'));
    // Ten of the hundred bytes arrive, so the status and headers are already in when the silence
    // starts. They must not turn the failure into a short answer.
    partial.stallAfterBytes = 10;
    server.script("GET", "/partial", partial);

    // No byte for the idle time-out: before the headers and in the middle of the body.
    EXPECT_EQ(urlErrorCode(failureOf({.url = url("/stall"), .idleTimeout = 50ms})), UrlErrorCode::timedOut);
    EXPECT_EQ(urlErrorCode(failureOf({.url = url("/partial"), .idleTimeout = 50ms})), UrlErrorCode::timedOut);
    // The whole-transfer limit holds even when the idle one is far away.
    EXPECT_EQ(urlErrorCode(failureOf({.url = url("/partial"), .idleTimeout = 60s, .totalTimeout = 80ms})),
              UrlErrorCode::timedOut);
}

TEST_F(CurlHttpTransportTest, TransportFailuresCarryThePlatformCodes) {
    // The body is 17 bytes long where 100 are declared, so the connection closes on an unfinished
    // answer.
    server.script("GET", "/truncated", Answer::truncated(R"({"transcript_id":)", 100));

    EXPECT_EQ(
        urlErrorCode(failureOf({.url = urlOf("http://127.0.0.1:" + std::to_string(closedPort()) + "/")})),
        UrlErrorCode::cannotConnectToHost);
    // The .invalid top-level domain is reserved and has no hosts, so the lookup fails on any
    // network.
    EXPECT_EQ(urlErrorCode(failureOf({.url = urlOf("http://velnor-no-such-host.invalid/api")})),
              UrlErrorCode::cannotFindHost);
    EXPECT_EQ(urlErrorCode(failureOf({.url = url("/truncated")})), UrlErrorCode::networkConnectionLost);

    // The test server speaks plain HTTP: a TLS handshake with it must fail, never pass as an answer.
    auto tls =
        failureOf({.url = urlOf("https://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/version")});
    ASSERT_TRUE(tls);
    EXPECT_EQ(urlErrorCode(tls), UrlErrorCode::secureConnectionFailed);
}

// libcurl is loaded by the first request, not by the transport's making; one that cannot be loaded
// fails every request with an error naming it, and nothing reaches the server.
TEST_F(CurlHttpTransportTest, ALibraryThatCannotBeLoadedFailsEachRequestNamingIt) {
    {
        CurlHttpTransport missing({.library = "libvelnor-absent-curl.so.4"});
        // The second attempt shows that a failed load is reported again, not just to the request
        // that triggered it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto error = failureOf(missing, {.url = url("/api/v1/version")});
            ASSERT_TRUE(error);
            // No URL error code stands for a missing library, so the detail text has to carry its
            // name.
            EXPECT_EQ(urlErrorCode(error), UrlErrorCode::unknown);
            try {
                std::rethrow_exception(error);
            } catch (const UrlError& failure) {
                EXPECT_NE(failure.detail().find("libvelnor-absent-curl.so.4"), std::string::npos)
                    << failure.detail();
            }
        }
    }
    // The requests were aimed at the running server, so an empty record means they failed before
    // connecting.
    EXPECT_TRUE(server.requests().empty());

    std::string error;
    // The counterpart to the missing library: the installed one must load, and if it does not,
    // error says why.
    const auto api = libcurl::loadApi(libcurl::installedName(), error);
    ASSERT_TRUE(api) << error;
// The function list expands this once for each name, so an entry added to the list is checked
// without touching the test. #name puts the name of the missing function in the failure.
#define VELNOR_EXPECT_SLOT(name) EXPECT_NE(api->name, nullptr) << #name;
    VELNOR_LIBCURL_FUNCTIONS(VELNOR_EXPECT_SLOT)
#undef VELNOR_EXPECT_SLOT
}

TEST_F(CurlHttpTransportTest, BodyCapAbortsWhileReceiving) {
    // The two sizes sit on either side of the cap: 4096 bytes are just allowed, and 4097 are one
    // too many.
    server.script("GET", "/exact", Answer::oversized(4096));
    server.script("GET", "/declared", Answer::oversized(4097));
    server.script("GET", "/chunked", Answer::oversized(4u << 20, true));

    HttpResponse exact = send({.url = url("/exact"), .maxResponseBytes = 4096});
    EXPECT_EQ(exact.body.size(), 4096u);
    // Refused from its declared length, and while it streams in when no length is declared.
    auto declared = failureOf({.url = url("/declared"), .maxResponseBytes = 4096});
    EXPECT_EQ(urlErrorCode(declared), UrlErrorCode::dataLengthExceedsMaximum);
    // 65536 bytes are allowed of 4194304, so the transfer has to stop long before the body ends.
    auto chunked = failureOf({.url = url("/chunked"), .maxResponseBytes = 64 * 1024});
    EXPECT_EQ(urlErrorCode(chunked), UrlErrorCode::dataLengthExceedsMaximum);
    EXPECT_EQ(send({.url = url("/chunked")}).body.size(), 4u << 20) << "without a cap the whole body arrives";
}

TEST_F(CurlHttpTransportTest, CancellingTheTaskAbortsTheTransfer) {
    server.script("GET", "/stall", Answer::stalled());
    auto handle = spawn(queue, transport.send({.url = url("/stall")}));
    // Without this wait the cancel could come before the request is sent, which is the separate
    // case further down.
    ASSERT_TRUE(server.waitForRequests(1, kHang));
    handle.cancel();
    ASSERT_TRUE(handle.waitFor(kHang));
    EXPECT_THROW(handle.get(), CancellationError);

    // A task cancelled before it sends sends nothing.
    auto token = std::make_shared<CancelState>();
    // Cancelled before the task is spawned with it, so the task starts out as a cancelled one.
    token->cancel();
    auto early = spawn(queue, transport.send({.url = url("/stall")}), token);
    ASSERT_TRUE(early.waitFor(kHang));
    EXPECT_THROW(early.get(), CancellationError);
    // The one request is the first transfer's; the early task added none.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlHttpTransportTest, DestroyingTheTransportEndsItsRequests) {
    server.script("GET", "/stall", Answer::stalled());
    // A transport of its own, so that it can be destroyed while the fixture's stays in place.
    auto own = std::make_unique<CurlHttpTransport>();
    auto handle = spawn(queue, own->send({.url = url("/stall")}));
    ASSERT_TRUE(server.waitForRequests(1, kHang));
    own.reset();
    ASSERT_TRUE(handle.waitFor(kHang));
    // The task was not cancelled, its transport went away. It therefore ends with a URL error and
    // not with CancellationError.
    EXPECT_EQ(urlErrorCode(handle.error()), UrlErrorCode::cancelled);
}

TEST_F(CurlHttpTransportTest, AScopeCarriesItsRequestsAndEndsThoseInFlightWhenClosed) {
    server.script("GET", "/stall", Answer::stalled());
    server.script("GET", "/ok", Answer::json(200, R"({"ok":true})"));
    HttpTransportScope scope(transport);
    EXPECT_EQ(syncWait(queue, scope.send({.url = url("/ok")}), kHang).body, R"({"ok":true})");

    // Cancelling the awaiting task aborts the transfer underneath.
    auto cancelled = spawn(queue, scope.send({.url = url("/stall")}));
    // The answered /ok is the first request, so the second is the stalled one.
    ASSERT_TRUE(server.waitForRequests(2, kHang));
    cancelled.cancel();
    ASSERT_TRUE(cancelled.waitFor(kHang));
    EXPECT_THROW(cancelled.get(), CancellationError);

    // Closing hands every request in flight its end before it returns, so the queue that the answer
    // resumes on may go right after.
    auto own = std::make_unique<SerialQueue>("com.velnor.tests.http.scope");
    // Its own queue, because the fixture's has to outlive the test and could not show that the
    // queue may go right after the close.
    auto held = spawn(*own, scope.send({.url = url("/stall")}));
    ASSERT_TRUE(server.waitForRequests(3, kHang));
    scope.close();
    own.reset();
    // Asks without waiting: if close had returned before the request ended, this would fail.
    ASSERT_TRUE(held.isDone());
    EXPECT_THROW(held.get(), CancellationError);

    // Later requests fail at once, unsent.
    EXPECT_EQ(urlErrorCode(failureOf(scope, {.url = url("/ok")})), UrlErrorCode::cancelled);
    // /ok and the two stalls; the request made after the close is not among them.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(CurlHttpTransportTest, RefusesRequestsThatCannotBeSentAsTheyAre) {
    struct Case {
        const char* name;
        HttpRequest request;
        std::int64_t code;
    };
    // A line break in a value would start a header of its own, here X-Injected. The NUL case gives
    // its length of 3, as the string would otherwise end after "a". A method with a space would
    // spill into the request's target.
    const Case cases[] = {
        {"CR LF in a value",
         {.url = url("/x"), .headers = {{"X-Name", "a\r\nX-Injected: 1"}}},
         UrlErrorCode::badURL},
        {"LF alone", {.url = url("/x"), .headers = {{"X-Name", "a\nb"}}}, UrlErrorCode::badURL},
        {"NUL", {.url = url("/x"), .headers = {{"X-Name", std::string("a\0b", 3)}}}, UrlErrorCode::badURL},
        {"space in a name", {.url = url("/x"), .headers = {{"X Name", "v"}}}, UrlErrorCode::badURL},
        {"method", {.method = "GET /x", .url = url("/x")}, UrlErrorCode::badURL},
        {"scheme", {.url = urlOf("ftp://127.0.0.1/x")}, UrlErrorCode::unsupportedURL},
        {"relative", {.url = urlOf("/x")}, UrlErrorCode::unsupportedURL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(urlErrorCode(failureOf(c.request)), c.code) << c.name;
    // Refusal comes before sending, so not even part of a malformed request reaches the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CurlHttpTransportTest, RunsManyRequestsAtOnce) {
    Answer slow = Answer::json(200, "{}");
    // The delay holds each answer back so that requests pile up; with instant answers they might
    // run one after another.
    slow.delay = 20ms;
    server.script("POST", "/many", slow);
    constexpr int count = 40;
    std::vector<TaskHandle<HttpResponse>> handles;
    for (int i = 0; i < count; ++i)
        handles.push_back(spawn(ConcurrentQueue::global(Priority::normal),
                                transport.send({.method = "POST",
                                                .url = url("/many"),
                                                .headers = {{"X-Index", std::to_string(i)}},
                                                .body = "body " + std::to_string(i)})));
    // All the tasks are spawned before the first wait, which is what lets the transfers overlap.
    for (auto& handle : handles) {
        ASSERT_TRUE(handle.waitFor(kHang));
        EXPECT_EQ(handle.get().status, 200);
    }
    std::set<std::string> bodies;
    for (const auto& request : server.requests()) {
        // Header and body carry the same index, so a body sent with another request's headers
        // shows up. A missing header reads as "?", which matches no body.
        EXPECT_EQ(request.body, "body " + request.header("X-Index").value_or("?"));
        bodies.insert(request.body);
    }
    // The set drops duplicates, so 40 entries mean that each index arrived; a lost body hidden by
    // a repeated one would leave fewer.
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(count));
}

TEST(HttpHeaders, NamesCompareWithoutCase) {
    // The same name in two spellings is accepted and kept as two fields.
    HttpHeaders headers{{"Content-Type", "a"}, {"X-One", "1"}, {"x-one", "2"}};
    EXPECT_TRUE(headers.contains("content-type"));
    EXPECT_EQ(headers.value("X-ONE"), "1, 2");
    // Replaces both earlier fields, whatever their spelling, and does not add a third.
    headers.set("X-ONE", "3");
    EXPECT_EQ(headers.values("x-one"), std::vector<std::string>{"3"});
    headers.remove("CONTENT-TYPE");
    EXPECT_FALSE(headers.contains("Content-Type"));
    // Equal although set was given X-ONE and the other side says x-one. The values do count, as
    // the next check shows.
    EXPECT_EQ(headers, (HttpHeaders{{"x-one", "3"}}));
    EXPECT_NE(headers, (HttpHeaders{{"x-one", "4"}}));
}

} // namespace
} // namespace velnor
