// The server client's polls, the user's transcripts, the version feed and support requests.

#include "Services/Server/ServerClient.hpp"
#include "Services/Server/UpdateFeed.hpp"
#include "Support/Dates.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace velnor {

namespace {

constexpr std::string_view pollPath = "/api/v1/poll";
constexpr std::string_view myTranscriptsPath = "/api/v1/my/transcripts";
constexpr std::string_view versionPath = "/api/v1/version";
constexpr std::string_view supportPath = "/api/v1/support";

// The support request with its keys in declaration order (message, app_version, platform), which the
// server's form of the document shows.
std::string encodeInOrder(const SupportTicketRequest& request) {
    const Json object = request.toJson();
    std::string text = "{";
    bool first = true;
    for (const char* key : {"message", "app_version", "platform"}) {
        if (!first)
            text += ',';
        first = false;
        text += json::encodeJson(Json(key));
        text += ':';
        text += json::encodeJson(object.at(key));
    }
    text += '}';
    return text;
}

} // namespace

Task<PollResponse> ServerClient::poll(std::optional<std::string> updatedFrom,
                                      std::optional<std::string> rolledBackFrom) {
    co_await resumeOn(executor_);
    std::vector<QueryItem> query;
    if (updatedFrom)
        query.push_back(QueryItem{"updated_from", std::move(*updatedFrom)});
    if (rolledBackFrom)
        query.push_back(QueryItem{"rolled_back_from", std::move(*rolledBackFrom)});
    std::string path(pollPath);
    std::string answer = co_await getData(std::move(path), std::move(query), true);
    co_return json::decode<PollResponse>(parseAnswer(answer));
}

Task<MyTranscriptsPage> ServerClient::listMyTranscripts(Date since, std::int64_t limit) {
    co_await resumeOn(executor_);
    std::vector<QueryItem> query;
    query.push_back(QueryItem{"since", permissiveISO8601(since, false)});
    query.push_back(QueryItem{"limit", std::to_string(limit)});
    std::string path(myTranscriptsPath);
    std::string answer = co_await getData(std::move(path), std::move(query), true);
    co_return json::decode<MyTranscriptsPage>(parseAnswer(answer));
}

Task<std::string> ServerClient::myTranscriptMarkdown(std::int64_t id) {
    co_await resumeOn(executor_);
    std::string path = std::string(myTranscriptsPath) + "/" + std::to_string(id) + "/markdown";
    // The transfer itself stops at the cap (perform()); the check here only restates the limit for
    // what is handed on.
    std::vector<QueryItem> noQuery;
    std::string body = co_await getData(std::move(path), std::move(noQuery), true);
    if (body.size() > maxAnswerBytes)
        throw ServerError::httpError(413);
    co_return body;
}

Task<UpdateFeed> ServerClient::fetchVersionFeed(std::string platform) {
    co_await resumeOn(executor_);
    std::vector<QueryItem> query;
    query.push_back(QueryItem{"platform", std::move(platform)});
    std::string path(versionPath);
    // Read before pairing too: the feed never carries the device token.
    std::string answer = co_await getData(std::move(path), std::move(query), false);
    co_return json::decode<UpdateFeed>(parseAnswer(answer));
}

Task<void> ServerClient::sendSupportTicket(std::string message, std::string appVersion) {
    co_await resumeOn(executor_);
    SupportTicketRequest request;
    request.message = std::move(message);
    request.appVersion = std::move(appVersion);
    request.platform = "mac";
    std::string path(supportPath);
    std::string body = encodeInOrder(request);
    const std::optional<std::string> ownVersion;
    std::string answer = co_await postJson(std::move(path), std::move(body), true, false, ownVersion);
    // The status is not used, but an answer without one is not an acceptance.
    (void)json::decode<SupportTicketResponse>(parseAnswer(answer));
}

std::string ServerClient::permissiveISO8601(Date date, bool fractionalSeconds) {
    return formatIso8601(date, fractionalSeconds ? IsoFraction::milliseconds : IsoFraction::none);
}

std::optional<Date> ServerClient::parsePermissiveISO8601(std::string_view text, bool fractionalSeconds) {
    return parseIso8601(text, fractionalSeconds ? IsoFraction::milliseconds : IsoFraction::none);
}

} // namespace velnor
