/*
 * Decides whether a redirect may be followed, by comparing the scheme, host and effective port of
 * the two URLs. The closure from policy() hands each redirect to shouldFollow(), which leaves the
 * verdict to the static allowsRedirect() and logs only when that says no. The comparison needs no
 * instance, so it can be used without a logger.
 */
#include "Services/Server/SameOriginRedirectGuard.hpp"

#include "Services/Log/VelLog.hpp"
#include "Support/SharedInstance.hpp"

#include <string>

namespace velnor {

namespace {

// Folds only A-Z, so the result does not depend on the locale. An absent text stays absent, which
// lets callers tell it from an empty one.
std::optional<std::string> lowered(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string result = *text;
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

} // namespace

SameOriginRedirectGuard::SameOriginRedirectGuard()
    : SameOriginRedirectGuard(nullptr) {}

SameOriginRedirectGuard::SameOriginRedirectGuard(LogSink* sink)
    : logger_("com.velnor.app", "ServerClient", sink) {}

const SameOriginRedirectGuard& SameOriginRedirectGuard::shared() {
    return SharedInstance<const SameOriginRedirectGuard>::get();
}

std::optional<int> SameOriginRedirectGuard::effectivePort(const Url& url) {
    if (auto port = url.port())
        return port;
    const auto scheme = lowered(url.scheme());
    if (scheme == "https")
        return 443;
    if (scheme == "http")
        return 80;
    return std::nullopt;
}

bool SameOriginRedirectGuard::allowsRedirect(const std::optional<Url>& from, const std::optional<Url>& to) {
    if (!from || !to)
        return false;
    const auto fromScheme = lowered(from->scheme());
    const auto toScheme = lowered(to->scheme());
    if (!fromScheme || !toScheme || *fromScheme != *toScheme)
        return false;
    const auto fromHost = lowered(from->host());
    const auto toHost = lowered(to->host());
    // A URL without a host ("mailto:x") or with an empty one ("file:///x") has no origin to share.
    if (!fromHost || !toHost || fromHost->empty() || toHost->empty() || *fromHost != *toHost)
        return false;
    // The schemes are equal by now, so two absent ports can only come from the same scheme without
    // a default here.
    return effectivePort(*from) == effectivePort(*to);
}

bool SameOriginRedirectGuard::shouldFollow(const Url& origin, const Url& target, int status) const {
    if (allowsRedirect(origin, target))
        return true;
    // Only the hosts go into the log line, not the path or query; "?" stands in for a missing
    // host.
    const std::string originHost = origin.host().value_or("?");
    const std::string targetHost = target.host().value_or("?");
    logger_.error("redirect refused: %{public}s → %{public}s (HTTP %{public}ld)", originHost, targetHost,
                  static_cast<long>(status));
    VelLog::error(VelLog::Category::server, "redirectRefused", {{"status", std::to_string(status)}});
    return false;
}

RedirectPolicy SameOriginRedirectGuard::policy() const {
    return [this](const Url& origin, const Url& target, int status) {
        return shouldFollow(origin, target, status);
    };
}

} // namespace velnor
