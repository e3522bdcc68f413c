#pragma once

// A stand-in for the organisation's server, on loopback, for tests and the demo.
//
// It answers the endpoints under /api/v1/ the way the client expects them and keeps what it received
// (every request, and per endpoint the transcripts, uploads, reports, tickets, issued device tokens
// and pairings) for assertions. Any endpoint can be scripted to answer otherwise: a status, headers and
// body, a delay, a stall, a truncated or an oversized body, a redirect. Scripts are matched by method and
// path (without the query); an answer scripted "once" is used before the lasting one.
//
//   testserver::TestServer server;
//   server.start();
//   server.scriptOnce("POST", "/api/v1/transcript", testserver::Answer::unauthorized(true));
//   ... point the client at server.baseURL() ...
//   EXPECT_EQ(server.requests("POST", "/api/v1/transcript").size(), 1u);
//
// The server speaks plain HTTP, or HTTPS with a certificate given in its options (TestCertificates
// makes one for 127.0.0.1 and localhost, signed by an authority of the test's own). Every connection
// carries one request and is closed after the answer.

#include "Support/Clock.hpp"
#include "Support/Url.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::testserver {

using Header = std::pair<std::string, std::string>;

// The value of the first header of that name (compared without regard to case).
std::optional<std::string> findHeader(const std::vector<Header>& headers, std::string_view name);

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> contentType;
    std::uint64_t size = 0;
    std::string sha256; // lower-case hex of the whole content
    // The content, or its first TestServer::Options::recordLimit bytes.
    std::string content;
};

struct ReceivedRequest {
    std::string method;
    std::string path;   // percent-decoded, without the query
    std::string target; // as sent: path and query
    std::string query;  // as sent, without "?"; empty when there is none
    // Fields with an empty value are missing: the HTTP library drops them.
    std::vector<Header> headers;
    // The body, or its first recordLimit bytes; empty for multipart bodies, which are in `parts`.
    std::string body;
    std::uint64_t bodySize = 0;
    std::vector<FormPart> parts;

    std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
    // The first part of that name.
    const FormPart* part(std::string_view name) const;
    // Text fields of a multipart body (parts without a file name), by name.
    std::map<std::string, std::string> fields() const;
};

// A scripted answer. The factories below build the faults; fields can be combined.
struct Answer {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    std::string contentType = "application/json";
    // Wait this long before answering.
    Duration delay{0};
    // Hold the answer back (the client's time-out ends the exchange) until the server stops or
    // releaseStalls() is called; then answer 503.
    bool stall = false;
    // Declares this Content-Length; when it is larger than the body, the connection is closed after the
    // body (a truncated answer).
    std::optional<std::uint64_t> declaredLength;
    // A body of this many `fill` bytes, produced while sending (large answers without holding them).
    std::optional<std::uint64_t> generatedSize;
    char fill = 'a';
    // Sends this many body bytes, then waits as `stall` does and closes the connection.
    std::optional<std::uint64_t> stallAfterBytes;
    // Sends the body in chunked transfer coding, without a Content-Length.
    bool chunked = false;
    // The body is this file's content, read from disk while sending (with `chunked`, without
    // declaring its length). A file that cannot be read gives 404.
    std::optional<std::filesystem::path> file;

    static Answer json(int status, std::string body);
    static Answer text(int status, std::string body);
    // 401 {"detail": ...}; with `revoked` the header X-Velnor-Reason: device_revoked.
    static Answer unauthorized(bool revoked);
    // 401 with X-Velnor-Reason set to any value.
    static Answer unauthorizedWithReason(std::string reason);
    // 422 {"detail": [{"loc": ["body", field], "msg": ..., "type": ...}, ...]}.
    static Answer validationError(const std::vector<std::string>& fields);
    // 422 with the given locations as they are (JSON arrays as text, e.g. R"(["query", 3])").
    static Answer validationErrorAt(const std::vector<std::string>& locations);
    // 429, with Retry-After when given (as text, so that malformed values can be sent).
    static Answer rateLimited(std::optional<std::string> retryAfter);
    // A redirect answer with Location as given.
    static Answer redirect(int status, std::string location);
    // Declares `declaredLength` bytes and sends only `body`.
    static Answer truncated(std::string body, std::uint64_t declaredLength);
    // 200 with a body of `size` bytes; `chunked` sends it without declaring its length.
    static Answer oversized(std::uint64_t size, bool chunked = false);
    static Answer stalled();
    // 200 with a file's content, its length declared or not.
    static Answer fileAt(std::filesystem::path path, bool declareLength = true);
};

// What the default endpoints stored.
struct StoredTranscript {
    std::int64_t transcriptId = 0;
    std::string deviceToken;
    std::string body; // the JSON document as received
};

struct StoredUpload {
    std::int64_t transcriptId = 0;
    std::string deviceToken;
    std::optional<std::string> clientJobIDHeader;
    std::map<std::string, std::string> fields;
    std::vector<FormPart> files; // in the order received
};

struct StoredReport {
    std::int64_t reportId = 0;
    std::string deviceToken;
    std::optional<std::string> appVersion;
    std::map<std::string, std::string> fields;
    std::vector<std::string> fieldOrder;
    std::optional<FormPart> log;
};

struct StoredJsonPost {
    std::string deviceToken;
    std::optional<std::string> appVersion;
    std::string body;
};

struct Pairing {
    std::string code;
    bool approved = false;
    std::optional<std::string> deviceToken; // issued when the pairing completed
    std::optional<std::string> pairBody;    // the last pairing request's JSON document
};

struct MyTranscriptEntry {
    std::int64_t id = 0;
    std::optional<std::string> title;
    std::string startedAt; // ISO 8601 text, e.g. "2026-01-05T10:00:00Z"
    std::string updatedAt;
    std::optional<std::int64_t> durationSeconds;
    std::string markdown;
};

class TestServer {
public:
    struct Options {
        // How many bytes of each body and form part are kept in the records.
        std::size_t recordLimit = 16u << 20;
        // Requests handled at once (stalled ones included).
        unsigned threads = 64;
        // HTTPS with this certificate chain and private key (PEM files); none: plain HTTP.
        struct Tls {
            std::filesystem::path certificate;
            std::filesystem::path privateKey;
        };
        std::optional<Tls> tls;
    };

    TestServer();
    explicit TestServer(Options options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Listens on `host` at `port` (0: a free port). Throws velnor::Error when it cannot.
    void start(const std::string& host = "127.0.0.1", int port = 0);
    // Releases stalled answers and stops; waits until every handler has returned.
    void stop();
    bool isRunning() const;

    int port() const;
    // "http://<host>:<port>", or "https://..." with TLS.
    Url baseURL() const;
    // The absolute URL of `path` on this server.
    std::string urlFor(std::string_view path) const;
    // The same server under another origin ("localhost" instead of the address): reaches this server,
    // but a same-origin rule must refuse it.
    std::string otherOriginUrlFor(std::string_view path) const;

    // Scripts.
    void script(std::string method, std::string path, Answer answer);
    void scriptOnce(std::string method, std::string path, Answer answer);
    void clearScripts();
    // Lets stalled answers go (their connections close without an answer).
    void releaseStalls();

    // Every request received, in the order they arrived (recorded before they are answered).
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requests(std::string_view method, std::string_view path) const;
    void clearRequests();
    // Waits until at least `count` requests have arrived; false on time-out.
    bool waitForRequests(std::size_t count, Duration timeout) const;

    // Device tokens. By default any non-empty token is accepted unless it was revoked; with strict
    // tokens only issued ones are.
    std::string issueDeviceToken();
    void revokeDeviceToken(const std::string& token);
    void setStrictTokens(bool strict);

    // Pairing. A known code that is approved pairs at once; otherwise the answer is "pending" until
    // approvePairing(). An unknown code is refused with 404.
    void addPairingCode(std::string code, bool approved);
    void approvePairing(const std::string& code);
    std::vector<Pairing> pairings() const;
    // An older server knows only the GET form of the pair result: the POST form answers 404.
    void setPairResultByPostSupported(bool supported);

    // Public configuration: the JSON document GET /api/v1/public-config answers with.
    void setPublicConfig(std::string json);

    // Poll. Queued tasks are handed out once; `payloadJson` is a JSON object as text.
    std::int64_t addPollTask(std::string type, std::optional<std::string> payloadJson = {});
    void setPollSwitches(bool serverAsrEnabled, bool diagnosticsEnabled);
    void setConfigVersion(std::int64_t version);

    // My transcripts and their Markdown. An entry with the id of an earlier one takes its place (the
    // server's newer version of that transcript).
    void addMyTranscript(MyTranscriptEntry entry);

    // The version feed: the JSON document GET /api/v1/version answers with.
    void setVersionFeed(std::string json);

    std::vector<StoredTranscript> transcripts() const;
    std::vector<StoredUpload> uploads() const;
    std::vector<StoredReport> reports() const;
    std::vector<StoredJsonPost> dailySummaries() const;
    std::vector<StoredJsonPost> supportTickets() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velnor::testserver
