// The server client's uploads: recordings' audio, diagnostics reports and the daily summary.

#include "Services/Server/MultipartBody.hpp"
#include "Services/Server/ServerClient.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace velnor {

namespace {

constexpr std::string_view audioPath = "/api/v1/audio";
constexpr std::string_view diagnosticsPath = "/api/v1/diagnostics";
constexpr std::string_view summaryPath = "/api/v1/diagnostics/summary";

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

} // namespace

Task<AudioUploadResponse> ServerClient::uploadAudio(std::filesystem::path micURL,
                                                    std::optional<std::filesystem::path> systemURL,
                                                    std::int64_t durationSeconds, std::string clientJobID,
                                                    std::optional<std::string> language) {
    co_await resumeOn(executor_);
    const Snapshot state = snapshot();
    const std::string token = requireToken(state);

    // Everything that can be refused without the tracks is checked before they are opened.
    MultipartBody body;
    HttpRequest request = makeRequest("POST", endpoint(state.baseURL, audioPath));
    setHeader(request.headers, "Content-Type", body.contentType());
    const std::optional<std::string> ownVersion;
    setStandardHeaders(request.headers, token, ownVersion);
    setHeader(request.headers, "X-Client-Job-Id", clientJobID);

    // Fields by name: client_job_id, duration_seconds, language.
    body.addField("client_job_id", clientJobID);
    body.addField("duration_seconds", std::to_string(durationSeconds));
    body.addField("language", language.value_or("ru"));
    body.addFile("mic", micURL);
    if (systemURL)
        body.addFile("system", *systemURL);

    // The tracks are opened here, on the client's executor, before the request (one that cannot be
    // opened fails the upload with its file error, and nothing is sent); their bytes are read as the
    // transport sends them, so no track is held in memory or copied anywhere first.
    request.body = StreamBody{body.openStream()};
    HttpResponse response = co_await performChecked(std::move(request), false);
    co_return json::decode<AudioUploadResponse>(parseAnswer(response.body));
}

Task<DiagnosticsResponse> ServerClient::sendDiagnostics(std::string kind, std::string event,
                                                        std::optional<std::string> message,
                                                        std::optional<std::string> context,
                                                        std::optional<std::vector<std::uint8_t>> log,
                                                        std::optional<std::string> appVersion) {
    co_await resumeOn(executor_);
    const Snapshot state = snapshot();
    const std::string token = requireToken(state);

    // Small enough to build in memory: the log excerpt comes already compressed.
    MultipartBody body;
    body.addField("kind", std::move(kind));
    body.addField("event", std::move(event));
    if (message)
        body.addField("message", std::move(*message));
    if (context)
        body.addField("context", std::move(*context));
    if (log)
        body.addData("log", "log.gz", "application/gzip", std::string(log->begin(), log->end()));

    HttpRequest request = makeRequest("POST", endpoint(state.baseURL, diagnosticsPath));
    setHeader(request.headers, "Content-Type", body.contentType());
    setStandardHeaders(request.headers, token, appVersion);
    request.body = body.toBytes();
    HttpResponse response = co_await perform(std::move(request));
    if (response.status == 429)
        throw DiagnosticsRateLimited(retryAfterSeconds(response.headers.value("Retry-After")));
    if (!isSuccess(response.status))
        throwError(response, false);
    co_return json::decode<DiagnosticsResponse>(parseAnswer(response.body));
}

Task<std::string> ServerClient::sendDailySummary(std::string day,
                                                 std::map<std::string, std::int64_t> counters,
                                                 std::optional<std::string> appVersion) {
    co_await resumeOn(executor_);
    DailySummaryBody summary;
    summary.day = std::move(day);
    summary.counters = std::move(counters);
    std::string path(summaryPath);
    std::string body = json::encodeJson(summary.toJson());
    std::string answer =
        co_await postJson(std::move(path), std::move(body), true, false, std::move(appVersion));
    co_return json::decode<DailySummaryAnswer>(parseAnswer(answer)).status;
}

} // namespace velnor
