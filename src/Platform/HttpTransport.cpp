/*
 * Supplies the parts of HTTP handling that do not depend on how bytes are carried: request checks,
 * header lookup, error texts and redirect rewriting. sendFollowingRedirects drives an exchange: it
 * sends through the given transport, hands the answer to redirectedRequest, and sends again while
 * that yields a request and the caller's policy agrees. Header lookups go through
 * headerNameEquals, so stored names keep their spelling while matching ignores ASCII case.
 * Failures are thrown as UrlError, and urlErrorCode reads the code back out of a stored exception.
 */
#include "Platform/HttpTransport.hpp"

#include "Support/Files.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace velnor {

namespace {

// Independent of the locale, unlike std::tolower; bytes outside A to Z, those of UTF-8 sequences
// included, pass unchanged.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// RFC 9110 token characters, the alphabet of methods and header names.
bool isToken(std::string_view text) {
    // all_of is true for an empty range, so an empty name or method has to be refused here.
    if (text.empty())
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return true;
        // The view leaves out the literal's terminating NUL, so a NUL character is not found and
        // is refused.
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// The explicit length 3 keeps the NUL in the search set; without it the view would stop after CR
// and LF. A line break in a value would end the header line early and turn the rest into further
// header lines.
bool isHeaderValueSafe(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace

UrlError::UrlError(std::int64_t code, std::string detail, std::exception_ptr underlying)
    : Error(describe(code), std::string(ErrorDomain::url), code, std::move(underlying), "URLError")
    , detail_(std::move(detail)) {}

std::string UrlError::describe(std::int64_t code) {
    switch (code) {
    case UrlErrorCode::cancelled:
        return "Запрос отменён";
    case UrlErrorCode::badURL:
        return "Недопустимый адрес или заголовок запроса";
    case UrlErrorCode::timedOut:
        return "Превышено время ожидания ответа сервера";
    case UrlErrorCode::unsupportedURL:
        return "Адрес не поддерживается";
    case UrlErrorCode::cannotFindHost:
        return "Не удалось найти сервер с этим именем";
    case UrlErrorCode::cannotConnectToHost:
        return "Не удалось подключиться к серверу";
    case UrlErrorCode::networkConnectionLost:
        return "Сетевое соединение потеряно";
    case UrlErrorCode::dnsLookupFailed:
        return "Ошибка поиска имени сервера";
    case UrlErrorCode::httpTooManyRedirects:
        return "Слишком много перенаправлений";
    case UrlErrorCode::notConnectedToInternet:
        return "Похоже, нет подключения к интернету";
    case UrlErrorCode::badServerResponse:
        return "Сервер дал неверный ответ";
    case UrlErrorCode::internationalRoamingOff:
        return "Роуминг отключён";
    case UrlErrorCode::dataNotAllowed:
        return "Передача данных сейчас не разрешена";
    case UrlErrorCode::requestBodyStreamExhausted:
        return "Не удалось прочитать данные запроса";
    case UrlErrorCode::dataLengthExceedsMaximum:
        return "Ответ сервера слишком большой";
    case UrlErrorCode::secureConnectionFailed:
        return "Не удалось установить защищённое соединение с сервером";
    case UrlErrorCode::serverCertificateUntrusted:
        return "Сертификат сервера недействителен";
    // The constant unknown has no case of its own and ends here, as does a code added later until
    // it gets a text.
    default:
        return "Неизвестная ошибка сети";
    }
}

std::optional<std::int64_t> urlErrorCode(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so it is answered before the try.
    if (!error)
        return std::nullopt;
    // Rethrowing is how the type behind the pointer is found. An Error of another domain, or an
    // exception of another type, is swallowed here and gives none.
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (e.domain() == ErrorDomain::url)
            return e.code();
    } catch (...) {
    }
    return std::nullopt;
}

bool headerNameEquals(std::string_view a, std::string_view b) {
    // The size check must come first: this form of std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields)
    : fields_(fields) {}

void HttpHeaders::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& field) { return headerNameEquals(field.first, name); });
    if (first == fields_.end()) {
        add(std::move(name), std::move(value));
        return;
    }
    first->first = std::move(name);
    first->second = std::move(value);
    // The name parameter has been moved from by now, so the comparison uses the stored copy. The
    // removal starts after that element, which therefore stays put and keeps the view valid. With
    // A:1, B:2, a:3, setting a to 9 leaves a:9, B:2: the first match keeps its place.
    const std::string_view kept = first->first;
    auto next = std::next(first);
    fields_.erase(std::remove_if(next, fields_.end(),
                                 [&](const Field& field) { return headerNameEquals(field.first, kept); }),
                  fields_.end());
}

void HttpHeaders::remove(std::string_view name) {
    // The name must not be a view into this object's own fields, because erasing moves them while
    // it is still being compared.
    std::erase_if(fields_, [&](const Field& field) { return headerNameEquals(field.first, name); });
}

bool HttpHeaders::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& field) { return headerNameEquals(field.first, name); });
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    // Stays empty until a match, so a field with an empty value gives an empty string and not
    // none. Two fields with values x and y give "x, y".
    std::optional<std::string> joined;
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (!headerNameEquals(fieldName, name))
            continue;
        if (joined)
            *joined += ", ";
        else
            joined.emplace();
        *joined += fieldValue;
    }
    return joined;
}

// Keeps repeated fields apart, for values that may themselves contain commas and could not be
// split again after joining.
std::vector<std::string> HttpHeaders::values(std::string_view name) const {
    std::vector<std::string> result;
    for (const auto& [fieldName, fieldValue] : fields_)
        if (headerNameEquals(fieldName, name))
            result.push_back(fieldValue);
    return result;
}

bool operator==(const HttpHeaders& a, const HttpHeaders& b) {
    // The form with both end iterators makes lists of different length unequal instead of reading
    // past the shorter one.
    return std::equal(a.fields_.begin(), a.fields_.end(), b.fields_.begin(), b.fields_.end(),
                      [](const HttpHeaders::Field& x, const HttpHeaders::Field& y) {
                          return headerNameEquals(x.first, y.first) && x.second == y.second;
                      });
}

FileBody FileBody::of(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted and the size is that of
    // its target.
    if (::stat(path.c_str(), &st) != 0)
        throw fileError(errno, FileAction::read, path);
    if (!S_ISREG(st.st_mode))
        throw fileError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, FileAction::read, path);
    return FileBody{path, static_cast<std::uint64_t>(st.st_size)};
}

void validateRequest(const HttpRequest& request) {
    if (!isToken(request.method))
        throw UrlError(UrlErrorCode::badURL, "invalid method \"" + request.method + "\"");
    const auto scheme = request.url.scheme();
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        throw UrlError(UrlErrorCode::unsupportedURL, "unsupported URL " + request.url.toString());
    const auto host = request.url.host();
    if (!host || host->empty())
        throw UrlError(UrlErrorCode::badURL, "URL without a host: " + request.url.toString());
    for (const auto& [name, value] : request.headers.fields()) {
        if (!isToken(name))
            throw UrlError(UrlErrorCode::badURL, "invalid header name \"" + name + "\"");
        // The message names the header but leaves its value out, so the value does not reach logs
        // this way.
        if (!isHeaderValueSafe(value))
            throw UrlError(UrlErrorCode::badURL, "header " + name + " has a line break or NUL in its value");
    }
}

// Other 3xx statuses, such as 304, count as final answers.
bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<HttpRequest> redirectedRequest(const HttpRequest& request, const HttpResponse& response) {
    if (!isRedirectStatus(response.status))
        return std::nullopt;
    const auto location = response.headers.value("Location");
    if (!location || location->empty())
        return std::nullopt;
    auto target = request.url.resolving(*location);
    if (!target)
        return std::nullopt;
    const auto scheme = target->scheme();
    const auto host = target->host();
    // Checked after resolving, so a relative Location passes with the scheme and host it takes
    // from the request's URL, while one such as mailto: gives none.
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty())
        return std::nullopt;

    // The copy also carries the time-outs and the response size limit, which thus apply to each
    // request of a chain separately.
    HttpRequest next = request;
    next.url = std::move(*target);
    const bool isPost = request.method == "POST";
    const bool safe = request.method == "GET" || request.method == "HEAD";
    // A PUT answered with 302 stays a PUT with its body, but with 303 becomes a GET; a HEAD stays
    // a HEAD in both cases.
    const bool becomesGet =
        ((response.status == 301 || response.status == 302) && isPost) || (response.status == 303 && !safe);
    if (becomesGet) {
        next.method = "GET";
        next.body = std::monostate{};
        for (std::string_view name :
             {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"})
            next.headers.remove(name);
    }
    return next;
}

Task<HttpResponse> sendFollowingRedirects(HttpTransport& transport, HttpRequest request, RedirectPolicy allow,
                                          int maxRedirects) {
    // Copied because request is replaced at each step, while the policy and the error message need
    // the first URL.
    const Url origin = request.url;
    for (int redirects = 0;; ++redirects) {
        HttpResponse response = co_await transport.send(request);
        auto next = redirectedRequest(request, response);
        // An empty policy refuses every redirect; calling it would throw. The policy is asked
        // before the limit is checked, so a refused redirect is returned as the answer even when
        // the limit is reached.
        if (!next || !allow || !allow(origin, next->url, response.status))
            co_return response;
        // With a limit of 16, redirects runs from 0 to 15 for the ones followed, and the 17th
        // acceptable redirect throws. A limit of 0 throws at the first.
        if (redirects >= maxRedirects)
            throw UrlError(UrlErrorCode::httpTooManyRedirects, "more than " + std::to_string(maxRedirects) +
                                                                   " redirects from " + origin.toString());
        request = std::move(*next);
    }
}

Task<HttpDownloadResponse> HttpTransport::download(HttpDownloadRequest request) {
    throw UrlError(UrlErrorCode::unsupportedURL, "this transport does not download to files");
    // Not reached, but a co_return makes this function a coroutine, so the exception above goes
    // into the task instead of out of the call.
    co_return HttpDownloadResponse{.url = std::move(request.request.url)};
}

} // namespace velnor
