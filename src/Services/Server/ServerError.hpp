#pragma once

// The error vocabulary of the server client and the delivery verdict built on it. Kept apart from the
// client so that queues and workers can judge failures without pulling in the client.

#include "Platform/HttpTransport.hpp"
#include "Support/Error.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// An unsuccessful exchange with the organisation's server, with the Russian text users see.
// Domain "Velnor.ServerClient.ServerError"; the code is the case's position in Kind.
class ServerError : public Error {
public:
    enum class Kind {
        httpError,
        validationFailed,
        invalidServerURL,
        pairingRejected,
        unauthorized,
        notPaired,
        notAuthenticated,
    };

    static constexpr std::string_view domainName = "Velnor.ServerClient.ServerError";

    // An HTTP status outside 200-299 (a refused redirect's 3xx included); `retryAfter` is the wait in
    // seconds the answer's Retry-After asked for.
    static ServerError httpError(int status, std::optional<double> retryAfter = std::nullopt);
    // A 422: the refused field names (in body order, duplicates kept) and the whole body as text.
    static ServerError validationFailed(std::vector<std::string> fields, std::string rawDetail);
    // The server address cannot be used; `message` is the address check's text.
    static ServerError invalidServerURL(std::string message);
    // A status outside 200-299 of a call that keeps the server's "detail" text.
    static ServerError pairingRejected(int status, std::optional<std::string> detail);
    // The server has revoked this device.
    static ServerError unauthorized();
    static ServerError notPaired();
    // A call that needs the device token was made while the client had none.
    static ServerError notAuthenticated();

    Kind kind() const noexcept { return kind_; }
    // The status of httpError and pairingRejected; 0 otherwise.
    int status() const noexcept { return status_; }
    const std::vector<std::string>& fields() const noexcept { return fields_; }
    const std::string& rawDetail() const noexcept { return rawDetail_; }
    // The message of invalidServerURL; empty otherwise.
    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& detail() const noexcept { return detail_; }
    // The seconds to wait that an httpError's answer asked for; none when it did not ask.
    const std::optional<double>& retryAfter() const noexcept { return retryAfter_; }

    // Same case and payload.
    friend bool operator==(const ServerError& a, const ServerError& b);

private:
    ServerError(Kind kind, std::string description);

    Kind kind_;
    int status_ = 0;
    std::vector<std::string> fields_;
    std::string rawDetail_;
    std::string message_;
    std::optional<std::string> detail_;
    std::optional<double> retryAfter_;
};

// The header that carries the device token.
inline constexpr std::string_view deviceTokenHeader = "X-Device-Token";

// A header value the client would not send (a quote, CR, LF or NUL): the request never left, and the
// same value would be refused on every try. A URL error (badURL) to those that sort transport failures.
class HeaderValueRefused : public UrlError {
public:
    explicit HeaderValueRefused(std::string headerName);
    const std::string& headerName() const noexcept { return headerName_; }

private:
    std::string headerName_;
};

// What to do with something the server could not be given.
struct DeliveryVerdict {
    enum class Kind {
        transient, // try again later, with the caller's back-off
        hold,      // not the job's fault: keep it unchanged and stop the current pass
        refused,   // give it up for good; `reason` is shown and stored with it
    };

    Kind kind = Kind::transient;
    std::string reason; // only for refused

    static DeliveryVerdict transient() { return {Kind::transient, {}}; }
    static DeliveryVerdict hold() { return {Kind::hold, {}}; }
    static DeliveryVerdict refused(std::string reason) { return {Kind::refused, std::move(reason)}; }

    friend bool operator==(const DeliveryVerdict&, const DeliveryVerdict&) = default;
};

// Judges a failure by the error alone: anything that is not a ServerError is transient; statuses 401,
// 408 and 429 are transient, other 4xx refused, the rest transient; a 422 is refused with its fields;
// an unusable address or a missing, revoked or absent pairing holds. A header value refused before
// sending is refused, except the device token's, which is no job's own and holds.
DeliveryVerdict deliveryVerdict(const std::exception_ptr& error);
DeliveryVerdict deliveryVerdict(const std::exception& error);

// The seconds of a Retry-After value: only plain digits with at most one point, finite. A date, a sign,
// an exponent, spaces or a repeated header give none.
std::optional<double> retryAfterSeconds(const std::optional<std::string>& header);

// The Russian reason a status gives a refused delivery.
std::string permanentReason(int status);

std::string_view toString(ServerError::Kind kind);
std::string_view toString(DeliveryVerdict::Kind kind);

} // namespace velnor
