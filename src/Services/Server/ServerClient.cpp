/*
 * Builds, sends and checks the HTTP exchanges with the configured server. A call copies address
 * and token into a Snapshot, forms its request from that copy, and sends it through
 * performChecked(), which uses perform() for the transport and throwError() for an unsuccessful
 * status. Only the body of a 2xx answer comes back to the caller, to be parsed and decoded there.
 * The mutex guards just the address and token and is never held across a suspension.
 */
#include "Services/Server/ServerClient.hpp"

#include "Platform/BundleInfo.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/Text.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace velnor {

namespace {

constexpr std::string_view transcriptPath = "/api/v1/transcript";

} // namespace

ServerClient& ServerClient::shared() {
    return SharedInstance<ServerClient>::get();
}

// Members are initialised in the order of their declaration, not of this list. ownRedirectGuard_
// must stay declared before redirectGuard_, because the reference binds to the guard inside that
// optional when the options bring none.
ServerClient::ServerClient(Url baseURL, std::optional<std::string> deviceToken, HttpTransport& transport,
                           Clock& clock, Executor& executor, Options options)
    : transport_(transport)
    , clock_(clock)
    , executor_(executor)
    , ownRedirectGuard_(options.redirectGuard ? std::nullopt : std::make_optional<SameOriginRedirectGuard>())
    , redirectGuard_(options.redirectGuard ? *options.redirectGuard : *ownRedirectGuard_)
    , appVersion_(options.appVersion ? std::move(*options.appVersion) : appVersionHeader())
    , baseURL_(std::move(baseURL))
    , deviceToken_(std::move(deviceToken)) {}

// Both values change under one lock, so a snapshot never pairs the new address with the old token,
// which would send a token to a server it was not configured with.
void ServerClient::configure(Url baseURL, std::optional<std::string> deviceToken) {
    std::lock_guard lock(mutex_);
    baseURL_ = std::move(baseURL);
    deviceToken_ = std::move(deviceToken);
}

std::string ServerClient::currentServerURL() const {
    std::lock_guard lock(mutex_);
    return baseURL_.toString();
}

Url ServerClient::baseURL() const {
    std::lock_guard lock(mutex_);
    return baseURL_;
}

std::optional<std::string> ServerClient::deviceToken() const {
    std::lock_guard lock(mutex_);
    return deviceToken_;
}

bool ServerClient::hasDeviceToken() const {
    std::lock_guard lock(mutex_);
    return deviceToken_.has_value();
}

// Copies both values under a single lock. Calling baseURL() and then deviceToken() instead could
// straddle a configure() and mix two configurations.
ServerClient::Snapshot ServerClient::snapshot() const {
    std::lock_guard lock(mutex_);
    return Snapshot{baseURL_, deviceToken_};
}

std::string ServerClient::appVersionHeader(const BundleInfo& bundle) {
    const std::string shortVersion = bundle.string(InfoKey::shortVersion).value_or("?");
    const std::string build = bundle.string(InfoKey::bundleVersion).value_or("?");
    return shortVersion + " (" + build + ")";
}

std::string ServerClient::appVersionHeader() {
    return appVersionHeader(BundleInfo::main());
}

// --- Request machinery ---

Url ServerClient::endpoint(const Url& baseURL, std::string_view path) {
    // The address is checked here, for each request, because neither the constructor nor
    // configure() checks it. A bad address therefore shows up as an exception from the call that
    // uses it.
    if (auto problem = AppConstants::serverURLProblem(baseURL.toString()))
        throw ServerError::invalidServerURL(std::move(*problem));
    return baseURL.appendingPath(path);
}

// The reference points into the caller's snapshot and is valid only as long as that is; the
// callers here copy it at once.
const std::string& ServerClient::requireToken(const Snapshot& snapshot) {
    if (!snapshot.deviceToken)
        throw ServerError::notAuthenticated();
    return *snapshot.deviceToken;
}

HttpRequest ServerClient::makeRequest(std::string method, Url url) {
    HttpRequest request{.method = std::move(method), .url = std::move(url)};
    request.idleTimeout = requestTimeout;
    request.totalTimeout = resourceTimeout;
    request.maxResponseBytes = maxAnswerBytes;
    return request;
}

// The view of forbidden characters is given its length, 4, because it ends in a NUL: built from
// the bare literal it would stop before that character and let NUL through. The exception carries
// the header's name, not the refused value.
void ServerClient::setHeader(HttpHeaders& headers, std::string name, std::string value) {
    // A quote would break out of a quoted parameter and CR or LF out of the field itself; refuse them
    // before anything is sent rather than let the value change what the server reads.
    if (value.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string::npos)
        throw HeaderValueRefused(std::move(name));
    headers.set(std::move(name), std::move(value));
}

void ServerClient::setStandardHeaders(HttpHeaders& headers, const std::optional<std::string>& token,
                                      const std::optional<std::string>& appVersion) const {
    setHeader(headers, "X-App-Version", appVersion ? *appVersion : appVersion_);
    if (token)
        setHeader(headers, std::string(deviceTokenHeader), *token);
}

Task<HttpResponse> ServerClient::perform(HttpRequest request) {
    // A request may ask for a smaller cap than the client's, but a missing or larger one is
    // brought down to maxAnswerBytes.
    if (!request.maxResponseBytes || *request.maxResponseBytes > maxAnswerBytes)
        request.maxResponseBytes = maxAnswerBytes;
    RedirectPolicy policy = redirectGuard_.policy();
    std::optional<HttpResponse> response;
    try {
        response = co_await sendFollowingRedirects(transport_, std::move(request), std::move(policy));
    } catch (const UrlError& error) {
        // An answer abandoned at the cap is reported as the server's own "too large".
        if (error.code() == UrlErrorCode::dataLengthExceedsMaximum)
            throw ServerError::httpError(413);
        throw;
    }
    // The response is always present here, since a failed send leaves through an exception.
    co_return std::move(*response);
}

// A redirect the guard refused comes back from perform() as its own 3xx answer, so it falls
// outside 200-299 and ends as an error here.
Task<HttpResponse> ServerClient::performChecked(HttpRequest request, bool keepErrorDetails) {
    HttpResponse response = co_await perform(std::move(request));
    if (response.status < 200 || response.status > 299)
        throwError(response, keepErrorDetails);
    co_return response;
}

Task<std::string> ServerClient::postJson(std::string path, std::string body, bool auth, bool keepErrorDetail,
                                         std::optional<std::string> appVersion) {
    // Taken once, before the first suspension, so the token and the address of this request belong
    // together whatever configure() does meanwhile. The token is checked before the address, so
    // with both unusable the caller sees notAuthenticated.
    const Snapshot state = snapshot();
    std::optional<std::string> token;
    if (auth)
        token = requireToken(state);
    HttpRequest request = makeRequest("POST", endpoint(state.baseURL, path));
    setHeader(request.headers, "Content-Type", "application/json");
    setStandardHeaders(request.headers, token, appVersion);
    request.body = std::move(body);
    HttpResponse response = co_await performChecked(std::move(request), keepErrorDetail);
    co_return std::move(response.body);
}

// Not a coroutine itself: it takes the snapshot at the moment of the call and hands back the other
// overload's task.
Task<std::string> ServerClient::getData(std::string path, std::vector<QueryItem> query, bool auth) {
    return getData(snapshot(), std::move(path), std::move(query), auth);
}

Task<std::string> ServerClient::getData(Snapshot state, std::string path, std::vector<QueryItem> query,
                                        bool auth) {
    std::optional<std::string> token;
    if (auth)
        token = requireToken(state);
    Url url = endpoint(state.baseURL, path);
    if (!query.empty())
        url = url.withQueryItems(query);
    HttpRequest request = makeRequest("GET", std::move(url));
    // A GET always names the client's own version.
    const std::optional<std::string> ownVersion;
    setStandardHeaders(request.headers, token, ownVersion);
    HttpResponse response = co_await performChecked(std::move(request), false);
    co_return std::move(response.body);
}

Json ServerClient::parseAnswer(std::string_view body) {
    return json::parseJson(body);
}

// --- Status mapping ---

void ServerClient::throwError(const HttpResponse& response, bool keepErrorDetails) {
    // The order of the checks matters: 422 and 401 come before keepErrorDetails, so they keep
    // their own errors during pairing too.
    const int status = response.status;
    if (status == 422) {
        // The raw text is kept only when it is valid UTF-8 and is empty otherwise. The field names
        // are parsed separately from the original bytes.
        std::string raw = text::isValidUtf8(response.body) ? response.body : std::string();
        throw ServerError::validationFailed(parseValidationFields(response.body), std::move(raw));
    }
    if (status == 401) {
        // A 401 without exactly this header value stays a plain httpError, so callers can tell a
        // revoked device from any other refusal.
        if (response.headers.value("X-Velnor-Reason") == "device_revoked")
            throw ServerError::unauthorized();
        throw ServerError::httpError(401);
    }
    // Takes precedence over the 429 case below: with details kept, a 429 becomes pairingRejected
    // and its Retry-After is not read.
    if (keepErrorDetails)
        throw ServerError::pairingRejected(status, parseDetail(response.body));
    if (status == 429)
        throw ServerError::httpError(status, retryAfterSeconds(response.headers.value("Retry-After")));
    throw ServerError::httpError(status);
}

namespace {

// Error bodies need not be JSON. Giving none for a malformed one keeps a DecodingError from
// replacing the error that reports the status.
std::optional<Json> parseQuietly(std::string_view body) {
    try {
        return json::parseJson(body);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace

// {"detail": " Code expired "} gives "Code expired"; a blank text, or a "detail" that is a list,
// gives none.
std::optional<std::string> ServerClient::parseDetail(std::string_view body) {
    const std::optional<Json> root = parseQuietly(body);
    if (!root || !root->is_object())
        return std::nullopt;
    const auto detail = root->find("detail");
    if (detail == root->end() || !detail->is_string())
        return std::nullopt;
    std::string trimmedDetail = text::trimmed(detail->get_ref<const std::string&>());
    if (trimmedDetail.empty())
        return std::nullopt;
    return trimmedDetail;
}

// Takes the last element of each "loc": ["body", "user", "code"] gives "code", while ["body"] and
// ["items", 0] give nothing. Order and duplicates are kept.
std::vector<std::string> ServerClient::parseValidationFields(std::string_view body) {
    const std::optional<Json> root = parseQuietly(body);
    if (!root || !root->is_object())
        return {};
    const auto detail = root->find("detail");
    if (detail == root->end() || !detail->is_array())
        return {};
    // One element that is not an object discards the whole list, unlike an object with an unusable
    // "loc", which is only skipped below.
    for (const Json& element : *detail)
        if (!element.is_object())
            return {};
    std::vector<std::string> fields;
    for (const Json& element : *detail) {
        const auto loc = element.find("loc");
        // The empty check has to come before back(), which is undefined on an empty array.
        if (loc == element.end() || !loc->is_array() || loc->empty() || !loc->back().is_string())
            continue;
        const auto& last = loc->back().get_ref<const std::string&>();
        // These name where the error is, not a field.
        if (last == "body" || last == "query" || last == "path")
            continue;
        fields.push_back(last);
    }
    return fields;
}

// --- Transcripts ---

Task<TranscriptResponse> ServerClient::sendTranscript(TranscriptRequest request) {
    // Hopping first puts the encoding of the request on the client's executor instead of the
    // caller's.
    co_await resumeOn(executor_);
    std::string path(transcriptPath);
    std::string body = json::encodeJson(request.toJson());
    // Left empty so that setStandardHeaders() falls back to the client's own version.
    std::optional<std::string> appVersion;
    std::string answer =
        co_await postJson(std::move(path), std::move(body), true, false, std::move(appVersion));
    // A 2xx answer with a malformed body still throws, although the server has already answered
    // with success.
    co_return json::decode<TranscriptResponse>(parseAnswer(answer));
}

} // namespace velnor
