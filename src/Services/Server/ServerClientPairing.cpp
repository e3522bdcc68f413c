// The server client's pairing, pair-result and public-configuration calls.

#include "Services/Server/ServerClient.hpp"
#include "Support/SystemLog.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace velnor {

namespace {

constexpr std::string_view pairPath = "/api/v1/pair";
constexpr std::string_view pairResultPath = "/api/v1/pair/result";
constexpr std::string_view publicConfigPath = "/api/v1/public-config";

// The static is built on the first call and shared by later ones; C++ makes that first
// construction safe when several threads arrive at once.
const SystemLog& clientLog() {
    static const SystemLog log("com.velnor.app", "ServerClient");
    return log;
}

// 404 and 405 say the server does not know the POST form at all; anything else is a real failure.
bool refusesPostForm(const ServerError& error) {
    // The kind is tested before the status because pairingRejected carries a status too, and a 404
    // held in that kind must not count as a missing POST form.
    return error.kind() == ServerError::Kind::httpError && (error.status() == 404 || error.status() == 405);
}

} // namespace

Task<PairResponse> ServerClient::pair(std::string code, std::string deviceName,
                                      std::optional<std::string> userName, std::string platform,
                                      std::optional<std::string> installId) {
    // The hop comes before anything else, so appVersion_ is read and the request is built on the
    // client's executor, not on the caller's thread.
    co_await resumeOn(executor_);
    PairRequest request;
    request.code = std::move(code);
    request.deviceName = std::move(deviceName);
    request.platform = std::move(platform);
    request.userName = std::move(userName);
    request.appVersion = appVersion_;
    request.installId = std::move(installId);
    std::string path(pairPath);
    std::string body = request.encode();
    const std::optional<std::string> ownVersion;
    std::string answer = co_await postJson(std::move(path), std::move(body), false, true, ownVersion);
    co_return json::decode<PairResponse>(parseAnswer(answer));
}

// Asks by POST with the code in the body, and falls back to a GET with the code in the path when
// the server lacks the POST form. The fallback happens within the same call, so the caller sees
// one answer either way.
Task<PairResultResponse> ServerClient::pollPairResult(std::string code) {
    co_await resumeOn(executor_);
    if (pairResultByPostSupported_.load()) {
        PairResultRequest request;
        // Copied, not moved: the GET form below still needs the code if the POST is refused.
        request.code = code;
        std::string path(pairResultPath);
        std::string body = json::encodeJson(request.toJson());
        const std::optional<std::string> ownVersion;
        // C++ does not allow co_await inside a catch handler, so the handler just records the
        // status and the GET is sent after the try block.
        std::optional<int> refusedStatus;
        try {
            std::string answer =
                co_await postJson(std::move(path), std::move(body), false, false, ownVersion);
            co_return json::decode<PairResultResponse>(parseAnswer(answer));
        } catch (const ServerError& error) {
            // Any other server error, a 500 for instance, goes to the caller and leaves the flag
            // set, so the next call tries POST again.
            if (!refusesPostForm(error))
                throw;
            // A successful POST has already returned and other failures have left by exception, so
            // the code after the try block can rely on this being set.
            refusedStatus = error.status();
        }
        clientLog().log("POST /pair/result not supported by this server (%{public}ld) — using the GET form",
                        *refusedStatus);
        // Later calls on this client skip the POST. Calls that read the flag before this store may
        // still send one POST each and then store the same value.
        pairResultByPostSupported_.store(false);
    }
    std::string path = "/api/v1/pair/" + code + "/result";
    std::vector<QueryItem> noQuery;
    std::string answer = co_await getData(std::move(path), std::move(noQuery), false);
    co_return json::decode<PairResultResponse>(parseAnswer(answer));
}

Task<PublicConfigWithServer> ServerClient::fetchPublicConfigWithServer() {
    co_await resumeOn(executor_);
    // The address the answer is remembered under is the one asked: one snapshot for both, so a
    // configure() in between cannot file the answer under another server.
    Snapshot state = snapshot();
    // Taken before the snapshot is moved into getData, after which state must not be read.
    std::string serverURL = state.baseURL.toString();
    std::string path(publicConfigPath);
    std::vector<QueryItem> noQuery;
    std::string answer = co_await getData(std::move(state), std::move(path), std::move(noQuery), false);
    PublicConfigWithServer result;
    result.config = json::decode<PublicConfigResponse>(parseAnswer(answer));
    result.serverURL = std::move(serverURL);
    co_return result;
}

} // namespace velnor
