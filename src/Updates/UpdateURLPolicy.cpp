/*
 * Turns untrimmed text into a download address or digest that later code can use without checking
 * it again. Each function tests one condition after another and gives up at the first failure. The
 * build kind decides which rule an address must meet, and the custom-server rule rests on the
 * same-origin test below.
 */
#include "Updates/UpdateURLPolicy.hpp"

#include "Services/Server/SameOriginRedirectGuard.hpp"
#include "Support/Text.hpp"

#include <algorithm>

namespace velnor::UpdateURLPolicy {

std::optional<Url> allowedURL(const std::optional<std::string>& raw, const std::optional<Url>& server,
                              bool isCustomServerBuild) {
    if (!raw)
        return std::nullopt;
    const std::string trimmed = text::trimmed(*raw);
    if (trimmed.empty())
        return std::nullopt;
    std::optional<Url> url = Url::parse(trimmed);
    if (!url)
        return std::nullopt;
    const std::optional<std::string> scheme = url->scheme();
    if (!scheme)
        return std::nullopt;
    const std::optional<std::string> host = url->host();
    if (!host || host->empty())
        return std::nullopt;

    // This branch returns on both paths, so a custom-server build never reaches the looser rules
    // below.
    if (isCustomServerBuild) {
        if (*scheme == "https" && isSameOrigin(*url, server))
            return url;
        return std::nullopt;
    }
    if (*scheme == "https")
        return url;
    if (*scheme == "http" && server) {
        const std::optional<std::string> serverHost = server->host();
        if (serverHost && text::equalsIgnoringCase(*serverHost, *host))
            return url;
    }
    return std::nullopt;
}

bool isSameOrigin(const Url& url, const std::optional<Url>& server) {
    return server && SameOriginRedirectGuard::allowsRedirect(server, url);
}

std::optional<std::string> normalizedSHA256(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    const std::string digest = text::lowercased(text::trimmed(*text));
    const bool hex = std::all_of(digest.begin(), digest.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // all_of is true for an empty string, so the length test is what turns away blank input.
    if (digest.size() != 64 || !hex)
        return std::nullopt;
    return digest;
}

} // namespace velnor::UpdateURLPolicy
