#pragma once

// HTTP requests and answers, and the interface that carries them (the platform's URL session).
//
// A transport never follows a redirect: a 3xx answer is returned like any other, and the caller decides
// with redirectedRequest() / sendFollowingRedirects() whether to go on. Failures to get an answer are
// UrlError values in NSURLErrorDomain with the platform's codes; an HTTP status, whatever it is, is an
// answer and not an error. Cancelling the awaiting task aborts the transfer and throws CancellationError.

#include "Support/Clock.hpp"
#include "Support/Error.hpp"
#include "Support/Task.hpp"
#include "Support/Url.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velnor {

// The platform's URL-loading error codes (NSURLErrorDomain) that this system produces or relies on.
namespace UrlErrorCode {
inline constexpr std::int64_t unknown = -1;
inline constexpr std::int64_t cancelled = -999;
inline constexpr std::int64_t badURL = -1000;
inline constexpr std::int64_t timedOut = -1001;
inline constexpr std::int64_t unsupportedURL = -1002;
inline constexpr std::int64_t cannotFindHost = -1003;
inline constexpr std::int64_t cannotConnectToHost = -1004;
inline constexpr std::int64_t networkConnectionLost = -1005;
inline constexpr std::int64_t dnsLookupFailed = -1006;
inline constexpr std::int64_t httpTooManyRedirects = -1007;
inline constexpr std::int64_t notConnectedToInternet = -1009;
inline constexpr std::int64_t badServerResponse = -1011;
inline constexpr std::int64_t internationalRoamingOff = -1018;
inline constexpr std::int64_t dataNotAllowed = -1020;
inline constexpr std::int64_t requestBodyStreamExhausted = -1021;
inline constexpr std::int64_t dataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t secureConnectionFailed = -1200;
inline constexpr std::int64_t serverCertificateUntrusted = -1202;
} // namespace UrlErrorCode

// A request that got no usable answer: domain NSURLErrorDomain, one of the codes above, and the
// platform's kind of Russian description for the code.
class UrlError : public Error {
public:
    // `detail` is technical text for logs (the HTTP library's own message); it is not shown to users.
    explicit UrlError(std::int64_t code, std::string detail = {}, std::exception_ptr underlying = nullptr);

    const std::string& detail() const noexcept { return detail_; }

    // The user-facing description of a code.
    static std::string describe(std::int64_t code);

private:
    std::string detail_;
};

// The URL error code of `error`, or none when it is not an error of NSURLErrorDomain.
std::optional<std::int64_t> urlErrorCode(const std::exception_ptr& error);

// Header fields in the order they were added. Names compare without regard to ASCII case, values
// exactly.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields);

    // Adds a field, keeping those of the same name.
    void add(std::string name, std::string value);
    // Replaces every field of that name with one field.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    bool contains(std::string_view name) const;
    // The values of every field of that name joined by ", " (as the platform reports a repeated
    // field); none when there is no such field.
    std::optional<std::string> value(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    // Same fields in the same order (names compared without regard to case).
    friend bool operator==(const HttpHeaders& a, const HttpHeaders& b);

private:
    std::vector<Field> fields_;
};

// ASCII case-insensitive comparison, the rule for header names.
bool headerNameEquals(std::string_view a, std::string_view b);

// A body streamed from a file: exactly `length` bytes from its start. The file is opened when the
// request is sent and read again when a redirect resends it.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t length = 0;

    // The file with its current size as the length. Throws the file error when it cannot be examined
    // or is not a regular file.
    static FileBody of(const std::filesystem::path& path);

    friend bool operator==(const FileBody&, const FileBody&) = default;
};

// A body made while it is sent, such as a form whose file parts are read from their open files.
// Exactly length() bytes, read by position, so the transport can read it again from the start (a
// connection that has to be rewound, a redirect that resends the request). The transport reads it on
// its own thread, one read at a time per request.
class BodySource {
public:
    virtual ~BodySource() = default;

    virtual std::uint64_t length() const = 0;
    // Copies up to `size` bytes from `offset` (below length()) into `buffer` and gives how many; at
    // least one. Throws the error that ends the request: the transport fails the request with it.
    virtual std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t size) const = 0;
};

struct StreamBody {
    std::shared_ptr<const BodySource> source;

    friend bool operator==(const StreamBody&, const StreamBody&) = default;
};

// No body, bytes held in memory, a file, or a body made while it is sent.
using HttpBody = std::variant<std::monostate, std::string, FileBody, StreamBody>;

inline constexpr Duration defaultIdleTimeout = std::chrono::seconds(60);
inline constexpr Duration defaultTotalTimeout = std::chrono::hours(24 * 7);

// One request. Build it with designated initialisers: HttpRequest{.method = "POST", .url = url, ...}.
// Inside a coroutine, build it as a named variable before `co_await transport.send(std::move(request))`:
// GCC 12 frees a braced temporary passed straight into a co_await expression twice.
//
// Content-Length, Transfer-Encoding, Host, Connection and Expect belong to the transport: values given
// for them are ignored. A body goes without a Content-Type header unless the request names one; GET and
// HEAD send no body.
struct HttpRequest {
    std::string method = "GET";
    Url url;
    HttpHeaders headers;
    HttpBody body;
    // The longest time without any byte moving (connecting included) before the request fails with
    // timedOut; the platform's request time-out. Zero or less: no limit.
    Duration idleTimeout = defaultIdleTimeout;
    // The longest the whole transfer may take before it fails with timedOut; the platform's resource
    // time-out. Zero or less: no limit.
    Duration totalTimeout = defaultTotalTimeout;
    // An answer body longer than this aborts the transfer while it is received, with
    // dataLengthExceedsMaximum. A body of exactly this size is accepted.
    std::optional<std::uint64_t> maxResponseBytes;
};

// An answer with any status, 3xx included.
struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;
    // The URL that gave this answer (the request's: redirects are not followed).
    Url url;
};

// What a download has received so far: the body bytes written to its file and the length the answer
// announced (none when it announced none).
struct DownloadProgress {
    int status = 0;
    std::uint64_t written = 0;
    std::optional<std::uint64_t> expected;
};

// A request whose answer body goes to a file of its own instead of memory.
struct HttpDownloadRequest {
    HttpRequest request;
    // Where the body file is created: exclusively, mode 0600, with a fresh name.
    std::filesystem::path folder;
    // Called on the transport's thread once the answer's headers are in (written 0) and after every
    // piece of body written; false aborts the transfer (it then fails with UrlError cancelled). Must not
    // block.
    std::function<bool(const DownloadProgress&)> onProgress;
};

// An answer with any status (3xx included), its body in `file`, which now belongs to the caller.
struct HttpDownloadResponse {
    int status = 0;
    HttpHeaders headers;
    std::filesystem::path file;
    std::uint64_t size = 0;
    Url url;
};

// The platform's URL session: sends requests, any number at a time.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;

    // Sends `request` and gives its answer. Throws UrlError when there is none, badURL (or
    // unsupportedURL for a scheme other than http and https) before anything is sent when the request
    // cannot be sent as it is, the file error when a file body cannot be opened, what a streamed body's
    // source throws (the transfer is aborted, so the server never gets a whole body), and
    // CancellationError when the awaiting task is cancelled (the transfer is aborted).
    virtual Task<HttpResponse> send(HttpRequest request) = 0;

    // Sends `request.request` and streams the answer body into a new file in `request.folder`. Fails as
    // send() does, and with the file error when the file cannot be made or written; on every failure,
    // an abort from the progress hook and a cancellation included, no file is left. Redirects are
    // returned, never followed; nothing is kept between requests (no cookies, cache or stored
    // credentials). A transport that cannot download throws UrlError unsupportedURL.
    virtual Task<HttpDownloadResponse> download(HttpDownloadRequest request);
};

// Checks what every transport refuses before sending: a method that is not an HTTP token, a URL that
// is not absolute http or https with a host, header names that are not tokens, header values with CR,
// LF or NUL. Throws UrlError (badURL, unsupportedURL).
void validateRequest(const HttpRequest& request);

// 301, 302, 303, 307 and 308: the answers that name a new location to resend the request to.
bool isRedirectStatus(int status);

// The request to send next for a redirect answer to `request`, or none when `response` is not one of
// the redirect statuses or has no Location that resolves to an http or https URL. The Location is
// resolved against the request's URL. 301 and 302 turn a POST into a GET, and 303 turns any method but
// GET and HEAD into a GET; such a GET has no body and loses the headers that described it
// (Content-Type, Content-Encoding, Content-Language, Content-Location). 307 and 308 resend the request
// as it was, body included. Every other header is kept.
std::optional<HttpRequest> redirectedRequest(const HttpRequest& request, const HttpResponse& response);

// Decides whether a redirect is followed: `origin` is the URL of the request the exchange started with,
// `target` the URL the redirect leads to, `status` the redirect answer's status.
using RedirectPolicy = std::function<bool(const Url& origin, const Url& target, int status)>;

// Sends `request` and follows the redirects that `allow` accepts, rewritten by redirectedRequest(). A
// refused redirect, or one without a usable Location, ends the exchange with the redirect answer itself.
// More than `maxRedirects` redirects in a row fail with httpTooManyRedirects. `transport` must outlive
// the task.
inline constexpr int defaultMaxRedirects = 16;
Task<HttpResponse> sendFollowingRedirects(HttpTransport& transport, HttpRequest request, RedirectPolicy allow,
                                          int maxRedirects = defaultMaxRedirects);

} // namespace velnor
