/*
 * Writes the pairing requests as JSON, reads the server's answers, and decides whether a link text
 * may be used. Required members throw when missing, while optional ones are left as none for the
 * caller to handle. A link is trimmed, measured, searched for forbidden characters and only then
 * parsed, and a failure at any step gives none.
 */
#include "Services/Server/PairingPayloads.hpp"

#include "Support/Text.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

namespace {

// Longest link accepted, in user-perceived characters.
constexpr std::size_t maxLinkLength = 300;

} // namespace

std::string PairRequest::encode() const {
    // A Json object keeps its members sorted, so the object is written member by member; each key and
    // value still goes through the one encoder and its escaping.
    std::string out = "{";
    const auto member = [&out](std::string_view key, const std::optional<std::string>& value) {
        // An absent value leaves out its key altogether; it is not written as null.
        if (!value)
            return;
        // A length above 1 means that a member already follows the opening brace, so the comma is
        // right even when earlier members were left out.
        if (out.size() > 1)
            out += ',';
        out += json::encodeJson(Json(key));
        out += ':';
        out += json::encodeJson(Json(*value));
    };
    member("code", code);
    member("platform", platform);
    member("device_name", deviceName);
    member("user_name", userName);
    member("app_version", appVersion);
    member("install_id", installId);
    out += '}';
    return out;
}

// Only "status" must be there; an answer without a token or warning still decodes.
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

// Nothing is required here, so an empty object decodes to a response with all three members none.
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
    // Trimming comes first, so surrounding blanks neither count towards the limit nor fail the
    // separator check: 300 characters pass, 301 do not.
    const std::string link = text::trimmed(*text, text::CharacterSet::separators);
    if (link.empty() || text::graphemeCount(link) > maxLinkLength)
        return std::nullopt;
    // The ends are already trimmed, so a separator found now stands inside the link.
    if (text::containsAny(link, text::CharacterSet::separators) ||
        text::containsAny(link, text::CharacterSet::controlCharacters))
        return std::nullopt;
    std::optional<Url> url = Url::parse(link);
    if (!url || url->scheme() != "https")
        return std::nullopt;
    // An https link still needs a host that is not empty.
    const std::optional<std::string> host = url->host();
    if (!host || host->empty())
        return std::nullopt;
    return url;
}

std::optional<Url> maxLink(PairingMethod method, const std::optional<std::string>& text) {
    // For any other method the text is not even looked at.
    if (method != PairingMethod::max)
        return std::nullopt;
    return pairingHttpsLink(text);
}

} // namespace velnor
