#pragma once

// The one HTTP client of the organisation's server.
//
// Every exchange with the server goes through it: transcripts, audio uploads, diagnostics reports and
// daily summaries, polls, the user's transcripts, the version feed and support requests. It forms the
// request URLs under the server address, sets X-App-Version and (when a call needs it) X-Device-Token,
// keeps redirects on the same origin, caps answers at 32 MiB, and turns an unsuccessful status into a
// ServerError.
//
// The client behaves as an actor whose state (server address, token) sits behind its own lock: a call
// reads that state when it builds its request and then suspends while the request is in flight, so any
// number of calls run at once, and a configure() in between affects only requests built after it.
// Every call hops to the client's executor first and its caller continues on its own executor after.

#include "Platform/HttpTransport.hpp"
#include "Services/Server/DiagnosticsSending.hpp"
#include "Services/Server/MyTranscriptsServing.hpp"
#include "Services/Server/PairingPayloads.hpp"
#include "Services/Server/SameOriginRedirectGuard.hpp"
#include "Services/Server/ServerError.hpp"
#include "Services/Server/ServerPayloads.hpp"
#include "Services/Server/TranscriptRequest.hpp"
#include "Services/Server/UpdateFeedFetching.hpp"
#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/Json.hpp"
#include "Support/Task.hpp"
#include "Support/Url.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class BundleInfo;

// How a ServerClient is built beyond its dependencies.
struct ServerClientOptions {
    // The X-App-Version value; none: appVersionHeader() of the running application's bundle.
    std::optional<std::string> appVersion;
    // Where refused redirects are logged (SameOriginRedirectGuard::shared() in the application); none:
    // a guard of the client's own, logging to the process-default system log.
    const SameOriginRedirectGuard* redirectGuard = nullptr;
};

class ServerClient final : public DiagnosticsSending,
                           public DailySummarySending,
                           public MyTranscriptsServing,
                           public UpdateFeedFetching {
public:
    using ServerError = velnor::ServerError;
    using DeliveryVerdict = velnor::DeliveryVerdict;
    using TranscriptRequest = velnor::TranscriptRequest;
    using TranscriptSegmentPayload = velnor::TranscriptSegmentPayload;
    using TranscriptResponse = velnor::TranscriptResponse;
    using AudioUploadResponse = velnor::AudioUploadResponse;
    using DiagnosticsResponse = velnor::DiagnosticsResponse;
    using DailySummaryAnswer = velnor::DailySummaryAnswer;
    using DailySummaryBody = velnor::DailySummaryBody;
    using DiagnosticsRateLimited = velnor::DiagnosticsRateLimited;
    using PollResponse = velnor::PollResponse;
    using PollTask = velnor::PollTask;
    using PollTaskValue = velnor::PollTaskValue;
    using MyTranscript = velnor::MyTranscript;
    using MyTranscriptsPage = velnor::MyTranscriptsPage;
    using SupportTicketRequest = velnor::SupportTicketRequest;
    using SupportTicketResponse = velnor::SupportTicketResponse;
    using PairRequest = velnor::PairRequest;
    using PairResponse = velnor::PairResponse;
    using PairResultRequest = velnor::PairResultRequest;
    using PairResultResponse = velnor::PairResultResponse;
    using PublicConfigResponse = velnor::PublicConfigResponse;
    using PublicConfigWithServer = velnor::PublicConfigWithServer;

    // Each request's idle time-out.
    static constexpr Duration requestTimeout = std::chrono::seconds(60);
    // The longest any transfer may take.
    static constexpr Duration resourceTimeout = std::chrono::seconds(14400);
    // The largest answer body kept; a longer one is abandoned while it arrives and reported as the
    // server's own "too large" status, httpError(413).
    static constexpr std::uint64_t maxAnswerBytes = std::uint64_t{32} << 20;

    using Options = ServerClientOptions;

    // The process's client, as the composition root installed it (SharedInstance).
    static ServerClient& shared();

    // `transport`, `clock` and `executor` must outlive the client.
    ServerClient(Url baseURL, std::optional<std::string> deviceToken, HttpTransport& transport, Clock& clock,
                 Executor& executor, Options options = {});
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    // Replaces the server address and the token. Requests already in flight keep what they started with.
    void configure(Url baseURL, std::optional<std::string> deviceToken);
    // The absolute text of the server address at the moment it is read.
    std::string currentServerURL() const;
    Url baseURL() const;
    std::optional<std::string> deviceToken() const;
    bool hasDeviceToken() const;

    // "<short version> (<build>)" from the bundle's information keys, "?" for a value that is missing
    // or not text: "2.4.1 (318)", "? (?)".
    static std::string appVersionHeader(const BundleInfo& bundle);
    // Of the running application's bundle.
    static std::string appVersionHeader();
    // The X-App-Version value this client sends when the caller gives none.
    const std::string& appVersion() const { return appVersion_; }

    static DeliveryVerdict deliveryVerdict(const std::exception_ptr& error) {
        return velnor::deliveryVerdict(error);
    }
    static DeliveryVerdict deliveryVerdict(const std::exception& error) {
        return velnor::deliveryVerdict(error);
    }
    static std::string permanentReason(int status) { return velnor::permanentReason(status); }

    // --- Transcripts ---

    // POST /api/v1/transcript with the device token; the job identifier travels only in the body.
    Task<TranscriptResponse> sendTranscript(TranscriptRequest request);

    // --- Uploads and reports ---

    // POST /api/v1/audio: a multipart body staged in a temporary file and streamed from it.
    Task<AudioUploadResponse> uploadAudio(std::filesystem::path micURL,
                                          std::optional<std::filesystem::path> systemURL,
                                          std::int64_t durationSeconds, std::string clientJobID,
                                          std::optional<std::string> language);
    // POST /api/v1/diagnostics; a 429 throws DiagnosticsRateLimited.
    Task<DiagnosticsResponse> sendDiagnostics(std::string kind, std::string event,
                                              std::optional<std::string> message,
                                              std::optional<std::string> context,
                                              std::optional<std::vector<std::uint8_t>> log,
                                              std::optional<std::string> appVersion) override;
    // POST /api/v1/diagnostics/summary; gives the answer's status.
    Task<std::string> sendDailySummary(std::string day, std::map<std::string, std::int64_t> counters,
                                       std::optional<std::string> appVersion) override;

    // --- Poll, my transcripts, version feed, support ---

    // GET /api/v1/poll with "updated_from" and "rolled_back_from" when given.
    Task<PollResponse> poll(std::optional<std::string> updatedFrom,
                            std::optional<std::string> rolledBackFrom);
    // GET /api/v1/my/transcripts?since=<ISO 8601>&limit=<n>.
    Task<MyTranscriptsPage> listMyTranscripts(Date since, std::int64_t limit) override;
    // GET /api/v1/my/transcripts/<id>/markdown: the body bytes as they are.
    Task<std::string> myTranscriptMarkdown(std::int64_t id) override;
    // GET /api/v1/version?platform=<platform>, without the device token.
    Task<UpdateFeed> fetchVersionFeed(std::string platform) override;
    // POST /api/v1/support with platform "mac".
    Task<void> sendSupportTicket(std::string message, std::string appVersion);

    // --- Pairing and public configuration (never with the device token) ---

    // POST /api/v1/pair; a refusal keeps the server's detail (pairingRejected, except 401 and 422).
    Task<PairResponse> pair(std::string code, std::string deviceName, std::optional<std::string> userName,
                            std::string platform, std::optional<std::string> installId);
    // Whether the code was approved yet: POST /api/v1/pair/result, or, once a server has refused that
    // form with 404 or 405, GET /api/v1/pair/<code>/result for the rest of this client's life.
    Task<PairResultResponse> pollPairResult(std::string code);
    bool pairResultByPostSupported() const { return pairResultByPostSupported_.load(); }
    // GET /api/v1/public-config, with the server address as read just before the request.
    Task<PublicConfigWithServer> fetchPublicConfigWithServer();

    // Internet date-time at offset 0 ("2026-12-15T13:12:25Z"), with milliseconds when asked; and the
    // reading of such text.
    static std::string permissiveISO8601(Date date, bool fractionalSeconds);
    static std::optional<Date> parsePermissiveISO8601(std::string_view text, bool fractionalSeconds);

    // --- The status mapping (pure) ---

    // Always throws: 422 validationFailed (whatever `keepErrorDetails` says); 401 unauthorized when
    // X-Velnor-Reason is exactly "device_revoked", else httpError(401); any other status
    // pairingRejected with the "detail" text when details are kept, else httpError.
    [[noreturn]] static void throwError(const HttpResponse& response, bool keepErrorDetails);
    // The trimmed "detail" text of a JSON error body; none when there is no non-empty one.
    static std::optional<std::string> parseDetail(std::string_view body);
    // The field names of a validation-error body {"detail": [{"loc": [..., "field"]}, ...]}.
    static std::vector<std::string> parseValidationFields(std::string_view body);

private:
    // What a call reads of the client's state when it builds its request.
    struct Snapshot {
        Url baseURL;
        std::optional<std::string> deviceToken;
    };
    Snapshot snapshot() const;

    // The server address with `path` appended; throws invalidServerURL when the address check refuses it.
    static Url endpoint(const Url& baseURL, std::string_view path);
    // The token of `snapshot`; throws notAuthenticated when there is none.
    static const std::string& requireToken(const Snapshot& snapshot);

    // A request with the client's time-outs and answer cap.
    static HttpRequest makeRequest(std::string method, Url url);
    // Sets a header, refusing a value with a quote, CR, LF or NUL (HeaderValueRefused) before anything
    // is sent.
    static void setHeader(HttpHeaders& headers, std::string name, std::string value);
    // X-App-Version (`appVersion` or the client's) and, when `token` is given, X-Device-Token.
    void setStandardHeaders(HttpHeaders& headers, const std::optional<std::string>& token,
                            const std::optional<std::string>& appVersion) const;

    // Sends on the transport under the redirect guard; an answer over the cap becomes httpError(413).
    // Any status is returned as it is.
    Task<HttpResponse> perform(HttpRequest request);
    // perform(), then throwError() for a status outside 200-299.
    Task<HttpResponse> performChecked(HttpRequest request, bool keepErrorDetails);

    // The generic JSON POST: `body` is the encoded document; gives the bytes of a 2xx answer.
    Task<std::string> postJson(std::string path, std::string body, bool auth, bool keepErrorDetail,
                               std::optional<std::string> appVersion);
    // The generic GET: gives the bytes of a 2xx answer.
    Task<std::string> getData(std::string path, std::vector<QueryItem> query, bool auth);
    // The same on a snapshot the caller has already taken.
    Task<std::string> getData(Snapshot state, std::string path, std::vector<QueryItem> query, bool auth);
    // Parses an answer body; malformed JSON is a dataCorrupted DecodingError. Callers include
    // <nlohmann/json.hpp> and decode the result with decode<T>().
    static Json parseAnswer(std::string_view body);

    HttpTransport& transport_;
    Clock& clock_;
    Executor& executor_;
    const std::optional<SameOriginRedirectGuard> ownRedirectGuard_;
    const SameOriginRedirectGuard& redirectGuard_;
    const std::string appVersion_;

    mutable std::mutex mutex_;
    Url baseURL_;
    std::optional<std::string> deviceToken_;
    // Cleared for good once the server refuses the POST form of the pair result.
    std::atomic<bool> pairResultByPostSupported_{true};
};

} // namespace velnor
