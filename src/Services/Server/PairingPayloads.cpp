#include "Services/Server/PairingPayloads.hpp"

#include "Support/Text.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

namespace {

// Longest link accepted, in user-perceived characters.
constexpr std::size_t maxLinkLength = 300;

} // namespace

Json PairRequest::toJson() const {
    Json object = Json::object();
    object["code"] = code;
    object["device_name"] = deviceName;
    object["platform"] = platform;
    json::putOptional(object, "user_name", userName);
    object["app_version"] = appVersion;
    json::putOptional(object, "install_id", installId);
    return object;
}

PairResponse PairResponse::fromJson(const Json& value) {
    PairResponse response;
    response.deviceToken = json::optional<std::string>(value, "device_token");
    response.status = json::required<std::string>(value, "status");
    response.warning = json::optional<std::string>(value, "warning");
    return response;
}

Json PairResultRequest::toJson() const {
    Json object = Json::object();
    object["code"] = code;
    return object;
}

PairResultResponse PairResultResponse::fromJson(const Json& value) {
    PairResultResponse response;
    response.deviceToken = json::optional<std::string>(value, "device_token");
    response.status = json::required<std::string>(value, "status");
    return response;
}

PublicConfigResponse PublicConfigResponse::fromJson(const Json& value) {
    PublicConfigResponse response;
    response.instanceMode = json::optional<std::string>(value, "instance_mode");
    response.maxPairingEnabled = json::optional<bool>(value, "max_pairing_enabled");
    response.maxBotLink = json::optional<std::string>(value, "max_bot_link");
    return response;
}

std::optional<Url> pairingHttpsLink(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    const std::string link = text::trimmed(*text, text::CharacterSet::separators);
    if (link.empty() || text::graphemeCount(link) > maxLinkLength)
        return std::nullopt;
    if (text::containsAny(link, text::CharacterSet::separators) ||
        text::containsAny(link, text::CharacterSet::controlCharacters))
        return std::nullopt;
    std::optional<Url> url = Url::parse(link);
    if (!url || url->scheme() != "https")
        return std::nullopt;
    const std::optional<std::string> host = url->host();
    if (!host || host->empty())
        return std::nullopt;
    return url;
}

std::optional<Url> maxLink(PairingMethod method, const std::optional<std::string>& text) {
    if (method != PairingMethod::max)
        return std::nullopt;
    return pairingHttpsLink(text);
}

} // namespace velnor
