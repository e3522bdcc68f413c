#pragma once

// Bodies and answers of the pairing and public-configuration calls, and the checked links of the
// organisation's bot. Answers decode strictly (unknown keys ignored, null as absent, a missing required
// key or a wrong type fails); bodies leave absent optionals out.

#include "Services/Settings/PairingMethod.hpp"
#include "Support/Json.hpp"
#include "Support/Url.hpp"

#include <optional>
#include <string>

namespace velnor {

// The body of POST /api/v1/pair. The server reads its keys in a fixed order: "code", "platform",
// "device_name", "user_name", "app_version", "install_id".
struct PairRequest {
    std::string code;                     // "code", as typed
    std::string deviceName;               // "device_name", the model identifier
    std::string platform;                 // "platform"
    std::optional<std::string> userName;  // "user_name"
    std::string appVersion;               // "app_version", the X-App-Version text
    std::optional<std::string> installId; // "install_id"

    // The compact JSON text with the keys in that order, absent optionals left out.
    std::string encode() const;
    friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

// The answer to a pairing: a token at once, or a status that means "wait for approval".
struct PairResponse {
    std::optional<std::string> deviceToken; // "device_token"
    std::string status;                     // "status", required
    std::optional<std::string> warning;     // "warning"

    static PairResponse fromJson(const Json& value);
    friend bool operator==(const PairResponse&, const PairResponse&) = default;
};

// The body of POST /api/v1/pair/result.
struct PairResultRequest {
    std::string code; // "code"

    Json toJson() const;
    friend bool operator==(const PairResultRequest&, const PairResultRequest&) = default;
};

struct PairResultResponse {
    std::optional<std::string> deviceToken; // "device_token"
    std::string status;                     // "status", required

    static PairResultResponse fromJson(const Json& value);
    friend bool operator==(const PairResultResponse&, const PairResultResponse&) = default;
};

// GET /api/v1/public-config; an empty object is a valid answer.
struct PublicConfigResponse {
    std::optional<std::string> instanceMode; // "instance_mode"
    std::optional<bool> maxPairingEnabled;   // "max_pairing_enabled"
    std::optional<std::string> maxBotLink;   // "max_bot_link"

    static PublicConfigResponse fromJson(const Json& value);
    friend bool operator==(const PublicConfigResponse&, const PublicConfigResponse&) = default;
};

// A public configuration with the server address it was asked of.
struct PublicConfigWithServer {
    PublicConfigResponse config;
    std::string serverURL;

    friend bool operator==(const PublicConfigWithServer&, const PublicConfigWithServer&) = default;
};

// The status that, with a token, means the device is approved.
inline constexpr std::string_view pairedStatus = "paired";

// An https link fit to open: present, not blank once trimmed of separators, at most 300 characters,
// without separators or control characters inside, parsing as a URL with scheme https and a host.
// The URL of the trimmed text; none for anything else.
std::optional<Url> pairingHttpsLink(const std::optional<std::string>& text);

// The bot link for `method`: the https link of `text` for max, never a link for adminCode.
std::optional<Url> maxLink(PairingMethod method, const std::optional<std::string>& text);

} // namespace velnor
