/*
 * Builds the server client's errors and turns a caught failure into a verdict on whether to retry,
 * hold or give up the delivery. Each factory picks the kind and the Russian description, then
 * fills in the payload its kind carries; the other members keep their defaults. A verdict is
 * reached in steps: an exception_ptr is rethrown to get at the exception, the exception is sorted
 * by its dynamic type, a ServerError by its kind, and the kinds that carry a status by that
 * status. The functions keep no state between calls.
 */
#include "Services/Server/ServerError.hpp"

#include <charconv>
#include <cmath>
#include <utility>

namespace velnor {

namespace {

// The separator goes before each item but the first, so an empty list gives an empty string and
// "a", "b" with ", " give "a, b".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            result += separator;
        result += items[i];
    }
    return result;
}

std::string statusText(int status) {
    return "Ошибка сервера (код " + std::to_string(status) + ")";
}

} // namespace

// The enumerator's position becomes the error code, from 0 for httpError to 6 for
// notAuthenticated. Inserting or reordering enumerators in Kind therefore changes the codes of the
// ones after them.
ServerError::ServerError(Kind kind, std::string description)
    : Error(std::move(description), std::string(domainName), static_cast<std::int64_t>(kind), nullptr,
            "ServerError")
    , kind_(kind) {}

ServerError ServerError::httpError(int status, std::optional<double> retryAfter) {
    ServerError error(Kind::httpError, statusText(status));
    error.status_ = status;
    error.retryAfter_ = retryAfter;
    return error;
}

ServerError ServerError::validationFailed(std::vector<std::string> fields, std::string rawDetail) {
    // The description has to be composed before fields is moved into the error below. Fields
    // "title" and "day" give "Сервер отверг поля: title, day"; with no names the text falls back
    // to the bare 422.
    std::string description = fields.empty() ? std::string("Сервер отверг данные (422)")
                                             : "Сервер отверг поля: " + joined(fields, ", ");
    ServerError error(Kind::validationFailed, std::move(description));
    error.fields_ = std::move(fields);
    error.rawDetail_ = std::move(rawDetail);
    return error;
}

ServerError ServerError::invalidServerURL(std::string message) {
    // The text serves as both the description and message(), so it is copied here and moved only
    // on the next line.
    ServerError error(Kind::invalidServerURL, message);
    error.message_ = std::move(message);
    return error;
}

ServerError ServerError::pairingRejected(int status, std::optional<std::string> detail) {
    // The detail is for the pairing flow to show; the description stays the plain status text.
    ServerError error(Kind::pairingRejected, statusText(status));
    error.status_ = status;
    error.detail_ = std::move(detail);
    return error;
}

ServerError ServerError::unauthorized() {
    return ServerError(Kind::unauthorized, "Устройство отозвано на сервере");
}

ServerError ServerError::notPaired() {
    return ServerError(Kind::notPaired, "Устройство не привязано");
}

ServerError ServerError::notAuthenticated() {
    return ServerError(Kind::notAuthenticated, "Устройство не авторизовано — пройдите настройку заново");
}

// The base class is initialised before headerName_, so the name is still intact when the text is
// built. The text names the header but leaves its value out, which keeps a device token out of
// error messages.
HeaderValueRefused::HeaderValueRefused(std::string headerName)
    : UrlError(UrlErrorCode::badURL, "header " + headerName + " holds a quote, a line break or NUL")
    , headerName_(std::move(headerName)) {}

bool operator==(const ServerError& a, const ServerError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.fields_ == b.fields_ &&
           a.rawDetail_ == b.rawDetail_ && a.message_ == b.message_ && a.detail_ == b.detail_;
}

// Checks the characters first and parses second, because from_chars by itself would also take a
// minus sign, "inf" or "nan". "120" gives 120 and "2.5" gives 2.5, while "-5", "1.2.3" and an HTTP
// date give none.
std::optional<double> retryAfterSeconds(const std::optional<std::string>& header) {
    if (!header)
        return std::nullopt;
    const std::string& text = *header;
    std::size_t digits = 0;
    std::size_t points = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return std::nullopt;
    }
    // Catches the empty string and a lone ".", which pass the character loop without a digit.
    if (digits == 0 || points > 1)
        return std::nullopt;
    double seconds = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
    // The whole text must have been consumed, and a run of digits too long for a double is
    // reported as an error by from_chars, so it gives none as well.
    if (error != std::errc() || stop != end || !std::isfinite(seconds) || seconds < 0)
        return std::nullopt;
    return seconds;
}

// verdictForStatus asks for this text on 4xx statuses other than 401, 408 and 429. A status
// without its own wording, such as 409, gets the general text with its number.
std::string permanentReason(int status) {
    switch (status) {
    case 400:
        return "сервер отклонил запрос (400)";
    case 403:
        return "сервер отказал в доступе (403) — обратитесь к администратору";
    case 404:
        return "сервер не нашёл адрес приёма (404)";
    case 413:
        return "запись слишком большая для сервера (413)";
    case 415:
        return "сервер не принимает формат файла (415)";
    case 422:
        return "сервер отклонил данные (422)";
    default:
        return "сервер отклонил запись (код " + std::to_string(status) + ")";
    }
}

namespace {

// The three retryable statuses are tested first because they also lie in the 4xx range below,
// which would refuse them for good. So 408 is tried again, 404 is refused and 503 is tried again.
DeliveryVerdict verdictForStatus(int status) {
    if (status == 401 || status == 408 || status == 429)
        return DeliveryVerdict::transient();
    if (status >= 400 && status <= 499)
        return DeliveryVerdict::refused(permanentReason(status));
    // 3xx of a refused redirect, 5xx and anything else: the server may answer better later.
    return DeliveryVerdict::transient();
}

} // namespace

DeliveryVerdict deliveryVerdict(const std::exception& error) {
    // This test must precede the ServerError one: HeaderValueRefused is a UrlError, so it would
    // otherwise end as transient and be retried with the same value.
    if (const auto* header = dynamic_cast<const HeaderValueRefused*>(&error)) {
        // Sending it again cannot help. A bad token is not the job's fault: refusing every job over it
        // would empty the queues into the dead letters, so those wait as for a missing pairing.
        if (headerNameEquals(header->headerName(), deviceTokenHeader))
            return DeliveryVerdict::hold();
        return DeliveryVerdict::refused("недопустимое значение заголовка " + header->headerName());
    }
    const auto* server = dynamic_cast<const ServerError*>(&error);
    // Transport failures and other foreign exceptions end here, since they say nothing final about
    // the job.
    if (server == nullptr)
        return DeliveryVerdict::transient();
    switch (server->kind()) {
    case ServerError::Kind::httpError:
    case ServerError::Kind::pairingRejected:
        return verdictForStatus(server->status());
    case ServerError::Kind::validationFailed: {
        // With refused fields "day" and "kind" the stored reason reads "сервер отклонил данные
        // (422): day, kind".
        std::string reason = "сервер отклонил данные (422)";
        if (!server->fields().empty())
            reason += ": " + joined(server->fields(), ", ");
        return DeliveryVerdict::refused(std::move(reason));
    }
    // These kinds concern the address or the pairing, which all jobs share, so no single job is
    // given up over them.
    case ServerError::Kind::invalidServerURL:
    case ServerError::Kind::unauthorized:
    case ServerError::Kind::notPaired:
    case ServerError::Kind::notAuthenticated:
        return DeliveryVerdict::hold();
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets
    // compilers warn when a new kind is not handled.
    return DeliveryVerdict::transient();
}

// Rethrowing is the standard way to reach the exception behind the pointer. A null pointer must be
// turned away first, because rethrow_exception requires a non-null one.
DeliveryVerdict deliveryVerdict(const std::exception_ptr& error) {
    if (!error)
        return DeliveryVerdict::transient();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return deliveryVerdict(e);
    } catch (...) {
        // Something thrown that does not derive from std::exception cannot be examined, so it
        // counts as transient.
        return DeliveryVerdict::transient();
    }
}

// The result points to string literals, so it stays valid for the whole run; a value outside the
// enumerators gives "?".
std::string_view toString(ServerError::Kind kind) {
    switch (kind) {
    case ServerError::Kind::httpError:
        return "httpError";
    case ServerError::Kind::validationFailed:
        return "validationFailed";
    case ServerError::Kind::invalidServerURL:
        return "invalidServerURL";
    case ServerError::Kind::pairingRejected:
        return "pairingRejected";
    case ServerError::Kind::unauthorized:
        return "unauthorized";
    case ServerError::Kind::notPaired:
        return "notPaired";
    case ServerError::Kind::notAuthenticated:
        return "notAuthenticated";
    }
    return "?";
}

std::string_view toString(DeliveryVerdict::Kind kind) {
    switch (kind) {
    case DeliveryVerdict::Kind::transient:
        return "transient";
    case DeliveryVerdict::Kind::hold:
        return "hold";
    case DeliveryVerdict::Kind::refused:
        return "refused";
    }
    return "?";
}

} // namespace velnor
