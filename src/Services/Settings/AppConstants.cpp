/*
 * Works out the server address, its label, the build channel and the data folder from the bundle's
 * information values and the compiled constants. Raw values pass through customValue() and, for
 * addresses, customURL(); the resolve functions then pick between configured and compiled values
 * without reading the bundle themselves. An absent or malformed address does not stop this step:
 * it becomes a placeholder address that no request can reach. serverURLProblem() is the check that
 * turns such an address into a message for the user.
 */
#include "Services/Settings/AppConstants.hpp"

#include "Support/Text.hpp"

#include <cstdlib>
#include <vector>

namespace velnor::AppConstants {

namespace {

std::optional<InfoValue> infoValue(const BundleInfo& bundle, std::string_view key) {
    return bundle.object(key);
}

// A host of the parsed address, when it has a non-empty one.
std::optional<std::string> hostOf(const Url& url) {
    auto host = url.host();
    if (!host || host->empty())
        return std::nullopt;
    return host;
}

// Accepts 0 to 255 in plain decimal. The limit of three characters also keeps the sum below at 999
// or less, so it cannot overflow.
bool isDecimalOctet(std::string_view part) {
    if (part.empty() || part.size() > 3)
        return false;
    for (char c : part)
        if (c < '0' || c > '9')
            return false;
    // "0" passes but "01" does not, because some address parsers read a leading zero as octal.
    if (part.size() > 1 && part.front() == '0')
        return false;
    int value = 0;
    for (char c : part)
        value = value * 10 + (c - '0');
    return value <= 255;
}

} // namespace

const Url& unusableServerURL() {
    // Parsed once, on first use, and kept for the life of the program, so the returned reference
    // stays valid.
    static const Url url = [] {
        auto parsed = Url::parse(unusableServerURLText);
        if (!parsed)
            std::abort(); // a constant that does not parse is a programming error
        return *parsed;
    }();
    return url;
}

std::optional<std::string> customValue(const std::optional<InfoValue>& value) {
    if (!value)
        return std::nullopt;
    // A value of another type, such as a number, counts as not configured.
    const auto* text = std::get_if<std::string>(&*value);
    if (!text)
        return std::nullopt;
    // Trimming comes first, so a value of blanks alone counts as empty and an indented "$(" is
    // still recognised.
    auto trimmed = text::trimmed(*text, text::CharacterSet::whitespacesAndNewlines);
    if (trimmed.empty() || trimmed.starts_with("$("))
        return std::nullopt;
    return trimmed;
}

std::optional<std::string> customURL(const std::optional<InfoValue>& value) {
    auto url = customValue(value);
    // One slash is removed, not all of them: an address ending in two keeps one.
    if (url && url->ends_with('/'))
        url->pop_back();
    return url;
}

std::optional<std::string> customServerURL(const BundleInfo& bundle) {
    return customURL(infoValue(bundle, InfoKey::serverURL));
}

// A configured address wins. Without one, an edition build gets the placeholder and ignores
// `compiled`; only other builds fall back to the compiled address.
std::string resolveServerURL(const std::optional<InfoValue>& value, std::string_view compiled, bool ostrine) {
    if (auto url = customURL(value))
        return *url;
    if (ostrine)
        return std::string(noServerURL);
    return std::string(compiled);
}

std::string defaultServerURL(const BundleInfo& bundle) {
    return resolveServerURL(infoValue(bundle, InfoKey::serverURL), compiledServerURL, isOstrineCompiled);
}

// The order is an explicit label, then the host of the configured address, then the compiled
// label. An address that does not parse or has no host is shown as it stands, so a configured
// server is not given the compiled label.
std::optional<std::string> resolveServerLabel(const std::optional<std::string>& customLabel,
                                              const std::optional<std::string>& customURL,
                                              const std::optional<std::string>& compiled) {
    if (customLabel)
        return customLabel;
    if (customURL) {
        if (auto url = Url::parse(*customURL))
            if (auto host = hostOf(*url))
                return host;
        return customURL;
    }
    return compiled;
}

std::optional<std::string> serverLabel(const BundleInfo& bundle) {
    return resolveServerLabel(customValue(infoValue(bundle, InfoKey::serverLabel)), customServerURL(bundle),
                              compiledServerLabel);
}

// Either condition is enough. While isOstrineCompiled is true the answer is true for any bundle,
// and with it the pinned address and the "ostrine" channel.
bool isCustomServerBuild(const BundleInfo& bundle) {
    return customServerURL(bundle).has_value() || isOstrineCompiled;
}

bool serverPinnedByBuild(const BundleInfo& bundle) {
    return isCustomServerBuild(bundle);
}

Url serverBaseURL(std::string_view address) {
    if (auto url = Url::parse(address))
        return *url;
    return unusableServerURL();
}

std::string buildChannel(const BundleInfo& bundle) {
    return isCustomServerBuild(bundle) ? "ostrine" : "production";
}

// The name decides where data is kept, so changing either text makes the application look in
// another folder. The custom-server flag wins even over the production channel.
std::string dataFolderName(CompiledChannel channel, bool customServerBuild) {
    if (customServerBuild || channel == CompiledChannel::ostrine)
        return "Velnor Острин";
    return "Velnor";
}

std::string dataFolderName(const BundleInfo& bundle) {
    return dataFolderName(compiledChannel, isCustomServerBuild(bundle));
}

bool isLoopbackHost(std::string_view host) {
    std::string lower = text::lowercased(host);
    std::string_view h = lower;
    // Strips the brackets of an IPv6 literal: "[::1]" becomes "::1". The size test keeps the
    // substring length from wrapping below zero.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    if (h == "localhost" || h == "::1")
        return true;

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Empty parts are kept, so "127.0.0.1." yields five parts and "127..0.1" an empty octet; both
    // are refused below.
    while (true) {
        auto dot = h.find('.', start);
        parts.push_back(
            h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() != 4)
        return false;
    // All four parts are checked before the first is compared, so a name such as "127.a.b.c" is
    // not taken for loopback.
    for (auto part : parts)
        if (!isDecimalOctet(part))
            return false;
    return parts.front() == "127";
}

bool isLoopbackHTTPURL(std::string_view address) {
    auto url = Url::parse(address);
    if (!url || url->scheme() != "http")
        return false;
    auto host = url->host();
    return host && isLoopbackHost(*host);
}

std::optional<std::string> serverURLProblem(std::string_view address) {
    // Compared before parsing, so that a missing address gets its own message and not the one for
    // a wrong address.
    if (address == noServerURL)
        return "В этой сборке не задан адрес сервера (нужен https://…). "
               "Приложение не подключается — пересоберите его с VELNOR_SERVER_URL.";

    // An address that does not parse leaves the scheme none and the host empty; both accepting
    // tests then fail and the last message is returned.
    std::optional<std::string> scheme;
    std::string host;
    if (auto url = Url::parse(address)) {
        scheme = url->scheme();
        if (auto h = url->host())
            host = text::lowercased(*h);
    }
    if (scheme == "https" && !host.empty())
        return std::nullopt;
    if (scheme == "http" && isLoopbackHost(host))
        return std::nullopt;
    return "Адрес сервера в этой сборке неверный (" + std::string(address) +
           "): нужен https://. Приложение не подключается — пересоберите его с правильным VELNOR_SERVER_URL.";
}

} // namespace velnor::AppConstants
