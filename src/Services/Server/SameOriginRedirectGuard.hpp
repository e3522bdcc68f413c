#pragma once

#include "Platform/HttpTransport.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Url.hpp"

#include <optional>

namespace velnor {

// Keeps every request of the server client, and the device token with it, on the origin it was
// addressed to: a redirect is followed only to the same scheme, host and port. A refused redirect
// writes one error line to the system log and one `redirectRefused` record, and the exchange ends with
// the redirect answer itself. Holds no mutable state; safe from any thread.
class SameOriginRedirectGuard {
public:
    SameOriginRedirectGuard();
    // `sink` null: the process-default system log.
    explicit SameOriginRedirectGuard(LogSink* sink);

    // The process-wide guard, as the composition root installed it (SharedInstance).
    static const SameOriginRedirectGuard& shared();

    // True only when both URLs are present, have equal schemes and hosts (without regard to case) and
    // equal effective ports (two absent ports are equal; an absent one never equals a present one).
    static bool allowsRedirect(const std::optional<Url>& from, const std::optional<Url>& to);

    // The redirect decision: follows when allowsRedirect(origin, target), otherwise logs the refusal.
    bool shouldFollow(const Url& origin, const Url& target, int status) const;

    // shouldFollow() as a transport redirect policy; the guard must outlive the exchanges using it.
    RedirectPolicy policy() const;

    const SystemLog& logger() const { return logger_; }

private:
    static std::optional<int> effectivePort(const Url& url);

    SystemLog logger_;
};

} // namespace velnor
