/*
 * Holds a URL as one string plus byte offsets, builds URLs from parts and resolves references
 * against a base. parse sets the offsets; the accessors cut their piece out of text_ with them
 * and, where needed, decode or lower-case it on the way out. Operations that alter a URL do not
 * patch offsets: they assemble a new string and send it through parse again. Raw text is
 * percent-encoded in build, encodeQuery and appendingPath, while fromParts expects parts that are
 * encoded already.
 */
#include "Support/Url.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

namespace velnor {

namespace {

constexpr std::string_view kSubDelims = "!$&'()*+,;=";
// "%" is in none of these sets, so a raw percent sign becomes %25. "?" is missing here because it
// would start the query, and "/" is present so that path separators survive.
constexpr std::string_view kPathAllowed = "!$&'()*+,;=:@/";
constexpr std::string_view kFragmentAllowed = "!$&'()*+,;=:@/?";
// Query parts keep "&", "=", "+" and "#" encoded so they survive as data.
constexpr std::string_view kQueryItemAllowed = "!$'()*,;:@/?";

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return kSubDelims.find(c) != std::string_view::npos;
}
// Accepts "%" without looking at the digits after it; parse has checked those over the whole text
// beforehand.
bool isPchar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '%';
}
bool isGenDelim(char c) {
    return std::string_view(":/?#[]@").find(c) != std::string_view::npos;
}

// Maps A to Z by value, so the result does not depend on the C locale as std::tolower would.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The argument must already have passed isHex, since anything that is not a digit or a lower-case
// letter is treated as "A" to "F".
int hexValue(char c) {
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Takes a plain function pointer, so the lambdas passed in cannot capture. Empty text passes, so
// callers that need content must test for it themselves.
bool allOf(std::string_view text, bool (*allowed)(char)) {
    return std::all_of(text.begin(), text.end(), allowed);
}

bool isValidScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(scheme[0]))
        return false;
    return std::all_of(scheme.begin(), scheme.end(),
                       [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// The inside of "[...]": an IPv6 address (with an optional "%25" zone) or an IPvFuture literal.
bool isValidIpLiteral(std::string_view inner) {
    if (inner.empty())
        return false;
    if (inner[0] == 'v' || inner[0] == 'V') {
        const std::size_t dot = inner.find('.');
        // dot < 2 means there is no hex digit between "v" and the dot, as in "v.x"; "v1." fails
        // because nothing follows the dot.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size())
            return false;
        return std::all_of(inner.begin() + 1, inner.begin() + static_cast<std::ptrdiff_t>(dot), isHex) &&
               std::all_of(inner.begin() + static_cast<std::ptrdiff_t>(dot) + 1, inner.end(),
                           [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
    }
    std::string_view address = inner;
    // Only the part before "%25" goes to inet_pton: "fe80::1%25eth0" splits into the address
    // "fe80::1" and the zone "eth0".
    const std::size_t zone = inner.find("%25");
    if (zone != std::string_view::npos) {
        address = inner.substr(0, zone);
        const std::string_view zoneId = inner.substr(zone + 3);
        if (zoneId.empty() || !allOf(zoneId, [](char c) { return isUnreserved(c) || c == '%'; }))
            return false;
    }
    in6_addr parsed{};
    // inet_pton needs a NUL-terminated string, which a view into a longer text is not, hence the
    // copy.
    return inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

// remove_dot_segments of RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    // Each round shortens the input, so the loop ends. For "/a/b/../c" the output grows to "/a/b",
    // ".." cuts it back to "/a", and "/c" makes it "/a/c".
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            // Removes two of the three characters; the second slash must stay to lead the next
            // segment.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // A final "/.." leaves "/", so "/a/b/.." becomes "/a/" with its trailing slash.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const std::size_t slash = output.rfind('/');
            // At the root there is nothing left to remove, so "/../a" becomes "/a".
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts behind a leading slash, so that slash moves together with its
            // segment and the length is at least 1.
            const std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
            const std::size_t length = next == std::string_view::npos ? input.size() : next;
            output.append(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    return output;
}

} // namespace

// Works on bytes, so a multi-byte character becomes several escapes: "é" (C3 A9) gives %C3%A9.
// Callers must pass raw text, because "%20" would be encoded again as "%2520".
std::string Url::percentEncode(std::string_view text, std::string_view allowed) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isUnreserved(c) || allowed.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            // The unsigned type keeps both table indexes within 0..15 for bytes from 0x80 up.
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        }
    }
    return out;
}

// Fails on a cut-off or non-hex escape. "+" stays as it is and is not read as a space. The result
// is plain bytes and need not be valid UTF-8.
std::optional<std::string> Url::percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
            return std::nullopt;
        // For "%4A" this is 4 << 4 | 10 = 74, the letter "J".
        out.push_back(static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2])));
        i += 2;
    }
    return out;
}

std::string Url::encodeQuery(const std::vector<QueryItem>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out.push_back('&');
        out += percentEncode(items[i].name, kQueryItemAllowed);
        // A missing value and an empty one stay distinct, "a" against "a=", and queryItems reads
        // them back that way.
        if (items[i].value) {
            out.push_back('=');
            out += percentEncode(*items[i].value, kQueryItemAllowed);
        }
    }
    return out;
}

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    // This pass covers the whole text: each "%" needs two hex digits, and spaces, control
    // characters and non-ASCII bytes are refused. The checks per component below rely on it when
    // they let "%" through.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return std::nullopt;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && !isGenDelim(c)) {
            return std::nullopt;
        }
    }

    Url url;
    url.text_ = std::string(text);
    const std::size_t n = text.size();
    std::size_t pos = 0;

    // A leading name counts as a scheme only if ":" follows it. In "abc/x" the scan stops at "/",
    // pos stays 0 and the text is read as a path.
    if (isAlpha(text[0])) {
        std::size_t i = 1;
        while (i < n &&
               (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
            ++i;
        if (i < n && text[i] == ':') {
            url.schemeLength_ = i;
            pos = i + 1;
        }
    }

    if (text.substr(pos, 2) == "//") {
        pos += 2;
        url.hasAuthority_ = true;
        // find_first_of returns npos when no delimiter follows; min turns that into the end of the
        // text. The same pattern is used for the path and the query.
        const std::size_t end = std::min(text.find_first_of("/?#", pos), n);
        const std::string_view authority = text.substr(pos, end - pos);
        std::size_t hostBegin = pos;
        // The first "@" ends the user info. A second one would fall into the host or port, where
        // the checks refuse it.
        const std::size_t at = authority.find('@');
        if (at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            if (!allOf(userInfo,
                       [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%'; }))
                return std::nullopt;
            url.hasUserInfo_ = true;
            url.userInfoBegin_ = pos;
            url.userInfoEnd_ = pos + at;
            hostBegin = pos + at + 1;
        }
        std::size_t hostEnd;
        // Brackets are handled before the search for a port, because an IPv6 address contains
        // colons itself.
        if (hostBegin < end && text[hostBegin] == '[') {
            const std::size_t close = text.find(']', hostBegin);
            if (close == std::string_view::npos || close >= end ||
                !isValidIpLiteral(text.substr(hostBegin + 1, close - hostBegin - 1)))
                return std::nullopt;
            hostEnd = close + 1;
            if (hostEnd < end && text[hostEnd] != ':')
                return std::nullopt;
        } else {
            hostEnd = std::min(text.find(':', hostBegin), end);
            if (!allOf(text.substr(hostBegin, hostEnd - hostBegin),
                       [](char c) { return isUnreserved(c) || isSubDelim(c) || c == '%'; }))
                return std::nullopt;
        }
        url.hostBegin_ = hostBegin;
        url.hostEnd_ = hostEnd;
        if (hostEnd < end) {
            const std::string_view port = text.substr(hostEnd + 1, end - hostEnd - 1);
            if (!allOf(port, isDigit))
                return std::nullopt;
            // A ":" without digits is accepted and leaves hasPort_ unset.
            if (!port.empty()) {
                // Refusing more than five significant digits first keeps value from overflowing.
                // "00080" gives 80, while "99999" passes here and fails the range test below.
                const std::size_t significant = port.find_first_not_of('0');
                if (significant != std::string_view::npos && port.size() - significant > 5)
                    return std::nullopt;
                int value = 0;
                for (char c : port)
                    value = value * 10 + (c - '0');
                if (value > 65535)
                    return std::nullopt;
                url.hasPort_ = true;
                url.port_ = value;
            }
        }
        pos = end;
    }

    const std::size_t pathEnd = std::min(text.find_first_of("?#", pos), n);
    const std::string_view path = text.substr(pos, pathEnd - pos);
    if (!allOf(path, [](char c) { return isPchar(c) || c == '/'; }))
        return std::nullopt;
    if (!url.hasAuthority_ && url.schemeLength_ == 0) {
        // A relative path whose first segment holds ":" would read as a scheme.
        const std::string_view first = path.substr(0, path.find('/'));
        // "a/b:c" is accepted, since its colon comes after the first slash; "1a:b" is refused,
        // since "1a" cannot be a scheme.
        if (first.find(':') != std::string_view::npos)
            return std::nullopt;
    }
    // pathBegin_ also marks the end of the authority; resolving depends on that.
    url.pathBegin_ = pos;
    url.pathEnd_ = pathEnd;
    pos = pathEnd;

    const auto queryOrFragmentChar = [](char c) { return isPchar(c) || c == '/' || c == '?'; };
    if (pos < n && text[pos] == '?') {
        const std::size_t end = std::min(text.find('#', pos + 1), n);
        if (!allOf(text.substr(pos + 1, end - pos - 1), queryOrFragmentChar))
            return std::nullopt;
        // The flag is needed besides the range, because "x?" has a query that is present but
        // empty, and resolving treats that differently from none.
        url.hasQuery_ = true;
        url.queryBegin_ = pos + 1;
        url.queryEnd_ = end;
        pos = end;
    }
    if (pos < n && text[pos] == '#') {
        // "#" is not an allowed character here, so a second one makes the parse fail.
        if (!allOf(text.substr(pos + 1), queryOrFragmentChar))
            return std::nullopt;
        url.hasFragment_ = true;
        url.fragmentBegin_ = pos + 1;
    }
    return url;
}

// Joins the parts as given and adds only the delimiters. The optionals separate an absent part
// from an empty one: an empty query still writes "?". parse then checks the joined text and
// computes the offsets.
std::optional<Url> Url::fromParts(std::string_view scheme, std::optional<std::string_view> authority,
                                  std::string_view path, std::optional<std::string_view> query,
                                  std::optional<std::string_view> fragment) {
    std::string text;
    if (!scheme.empty()) {
        text.append(scheme);
        text.push_back(':');
    }
    if (authority) {
        text.append("//");
        text.append(*authority);
    }
    text.append(path);
    if (query) {
        text.push_back('?');
        text.append(*query);
    }
    if (fragment) {
        text.push_back('#');
        text.append(*fragment);
    }
    return parse(text);
}

std::optional<Url> Url::build(const Components& c) {
    // Tested here because fromParts leaves out an empty scheme and would return a relative URL
    // instead.
    if (!isValidScheme(c.scheme))
        return std::nullopt;
    std::optional<std::string> authority;
    if (c.host) {
        // A colon in the host is taken as the sign of an IPv6 address, which needs brackets:
        // "fe80::1%eth0" becomes "[fe80::1%25eth0]", the form isValidIpLiteral expects.
        if (c.host->find(':') != std::string::npos)
            authority = "[" + percentEncode(*c.host, ":") + "]";
        else
            authority = percentEncode(*c.host, kSubDelims);
        if (c.port) {
            if (*c.port < 0 || *c.port > 65535)
                return std::nullopt;
            *authority += ":" + std::to_string(*c.port);
        }
    } else if (c.port) {
        return std::nullopt;
    }
    // Without the slash, host "h" and path "x" would run together as the host "hx".
    if (c.host && !c.path.empty() && c.path[0] != '/')
        return std::nullopt;
    // parse would read the start of such a path as an authority.
    if (!c.host && c.path.starts_with("//"))
        return std::nullopt;
    const std::string path = percentEncode(c.path, kPathAllowed);
    std::optional<std::string> query;
    if (!c.queryItems.empty())
        query = encodeQuery(c.queryItems);
    std::optional<std::string> fragment;
    if (c.fragment)
        fragment = percentEncode(*c.fragment, kFragmentAllowed);
    return fromParts(c.scheme, authority, path, query, fragment);
}

std::optional<std::string> Url::scheme() const {
    if (schemeLength_ == 0)
        return std::nullopt;
    // text_ keeps the spelling it was given; lower-casing here lets effectivePort and sameOrigin
    // compare schemes directly.
    return asciiLower(std::string_view(text_).substr(0, schemeLength_));
}

std::optional<std::string> Url::userInfo() const {
    if (!hasUserInfo_)
        return std::nullopt;
    return text_.substr(userInfoBegin_, userInfoEnd_ - userInfoBegin_);
}

std::optional<std::string> Url::host() const {
    // An authority with an empty host returns an empty string, not nullopt.
    if (!hasAuthority_)
        return std::nullopt;
    std::string_view raw = std::string_view(text_).substr(hostBegin_, hostEnd_ - hostBegin_);
    // "[::1]" is returned as "::1", and the "%25" before a zone decodes to "%", so the value can
    // go back into build.
    if (raw.size() >= 2 && raw.front() == '[' && raw.back() == ']')
        raw = raw.substr(1, raw.size() - 2);
    return percentDecode(raw).value_or(std::string(raw));
}

std::optional<int> Url::port() const {
    if (!hasPort_)
        return std::nullopt;
    return port_;
}

std::optional<int> Url::effectivePort() const {
    if (hasPort_)
        return port_;
    // A missing scheme compares unequal to both names below and ends in nullopt, as an unlisted
    // scheme does.
    const std::optional<std::string> s = scheme();
    if (s == "https")
        return 443;
    if (s == "http")
        return 80;
    return std::nullopt;
}

// The view points into text_, so it must not outlive this Url.
std::string_view Url::encodedPath() const {
    return std::string_view(text_).substr(pathBegin_, pathEnd_ - pathBegin_);
}

// Decoding turns "%2F" into "/", so code that splits the path into segments should start from
// encodedPath.
std::string Url::path() const {
    const std::string_view raw = encodedPath();
    return percentDecode(raw).value_or(std::string(raw));
}

std::optional<std::string> Url::query() const {
    if (!hasQuery_)
        return std::nullopt;
    return text_.substr(queryBegin_, queryEnd_ - queryBegin_);
}

std::vector<QueryItem> Url::queryItems() const {
    std::vector<QueryItem> items;
    // Without this test, an empty query would produce one item with an empty name.
    if (!hasQuery_ || queryEnd_ == queryBegin_)
        return items;
    std::string_view rest = std::string_view(text_).substr(queryBegin_, queryEnd_ - queryBegin_);
    while (true) {
        const std::size_t amp = rest.find('&');
        // With amp at npos, substr takes the whole rest, so the last piece needs no special case.
        // "a=1&b" gives a with value 1 and b without one, "a=b=c" splits at the first "=", and
        // "a&&b" has an item with an empty name in the middle.
        const std::string_view piece = rest.substr(0, amp);
        const std::size_t eq = piece.find('=');
        QueryItem item;
        const std::string_view name = piece.substr(0, eq);
        item.name = percentDecode(name).value_or(std::string(name));
        if (eq != std::string_view::npos) {
            const std::string_view value = piece.substr(eq + 1);
            item.value = percentDecode(value).value_or(std::string(value));
        }
        items.push_back(std::move(item));
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return items;
}

std::optional<std::string> Url::fragment() const {
    if (!hasFragment_)
        return std::nullopt;
    return text_.substr(fragmentBegin_);
}

Url Url::appendingPath(std::string_view path) const {
    std::string newPath(encodedPath());
    if (newPath.empty() || newPath.back() != '/')
        newPath.push_back('/');
    // Leading slashes of the appended part never double the separator (and can never turn the
    // path into an authority).
    while (path.starts_with('/'))
        path.remove_prefix(1);
    newPath += percentEncode(path, kPathAllowed);
    // The text from pathEnd_ on starts with its own "?" or "#", so the query and fragment carry
    // over unchanged.
    std::string text = text_.substr(0, pathBegin_) + newPath + text_.substr(pathEnd_);
    std::optional<Url> url = parse(text);
    return url ? *url : *this;
}

Url Url::withQueryItems(const std::vector<QueryItem>& items) const {
    // Cutting at pathEnd_ drops the old query and fragment together, which is why the fragment is
    // added back below.
    std::string text = text_.substr(0, pathEnd_);
    if (!items.empty())
        text += "?" + encodeQuery(items);
    if (hasFragment_)
        text += "#" + text_.substr(fragmentBegin_);
    std::optional<Url> url = parse(text);
    return url ? *url : *this;
}

Url Url::withoutQueryAndFragment() const {
    std::optional<Url> url = parse(text_.substr(0, pathEnd_));
    return url ? *url : *this;
}

std::optional<Url> Url::resolving(std::string_view reference) const {
    std::optional<Url> r = parse(reference);
    if (!r) {
        if (!reference.empty())
            return std::nullopt;
        // parse refuses empty text, yet an empty reference is meaningful: it keeps the base's path
        // and query and drops its fragment. This relies on a default Url having no scheme,
        // authority, path or query.
        r = Url();
    }
    if (!isAbsolute())
        return std::nullopt;
    // These helpers return encoded views into the text of `r` or of this Url; both live until
    // fromParts has copied them.
    const auto authorityOf = [](const Url& u) -> std::optional<std::string_view> {
        if (!u.hasAuthority_)
            return std::nullopt;
        const std::size_t begin = (u.schemeLength_ ? u.schemeLength_ + 1 : 0) + 2;
        return std::string_view(u.text_).substr(begin, u.pathBegin_ - begin);
    };
    const auto queryOf = [](const Url& u) -> std::optional<std::string_view> {
        if (!u.hasQuery_)
            return std::nullopt;
        return std::string_view(u.text_).substr(u.queryBegin_, u.queryEnd_ - u.queryBegin_);
    };
    const auto fragmentOf = [](const Url& u) -> std::optional<std::string_view> {
        if (!u.hasFragment_)
            return std::nullopt;
        return std::string_view(u.text_).substr(u.fragmentBegin_);
    };

    // A reference with its own scheme takes nothing from the base; only its dot segments are
    // removed.
    if (r->isAbsolute()) {
        return fromParts(std::string_view(r->text_).substr(0, r->schemeLength_), authorityOf(*r),
                         removeDotSegments(r->encodedPath()), queryOf(*r), fragmentOf(*r));
    }
    const std::string_view scheme = std::string_view(text_).substr(0, schemeLength_);
    if (r->hasAuthority_)
        return fromParts(scheme, authorityOf(*r), removeDotSegments(r->encodedPath()), queryOf(*r),
                         fragmentOf(*r));
    std::string path;
    std::optional<std::string_view> query = queryOf(*r);
    const std::string_view refPath = r->encodedPath();
    if (refPath.empty()) {
        path = std::string(encodedPath());
        // The base query is inherited only when the reference has neither a path nor a query; a
        // bare "?" counts as a query and replaces it.
        if (!query)
            query = queryOf(*this);
    } else if (refPath[0] == '/') {
        path = removeDotSegments(refPath);
    } else {
        const std::string_view basePath = encodedPath();
        std::string merged;
        // With an authority and an empty base path, the slash must be supplied, or the reference
        // would run into the host.
        if (hasAuthority_ && basePath.empty()) {
            merged = "/" + std::string(refPath);
        } else {
            // The reference replaces everything after the last slash of the base: "/a/b" with
            // "../c" merges to "/a/../c", which reduces to "/c".
            const std::size_t slash = basePath.rfind('/');
            merged = std::string(slash == std::string_view::npos ? std::string_view()
                                                                 : basePath.substr(0, slash + 1));
            merged.append(refPath);
        }
        path = removeDotSegments(merged);
    }
    // The fragment comes from the reference alone; the base's fragment is not inherited.
    return fromParts(scheme, authorityOf(*this), path, query, fragmentOf(*r));
}

bool Url::sameOrigin(const Url& a, const Url& b) {
    const std::optional<std::string> schemeA = a.scheme();
    const std::optional<std::string> schemeB = b.scheme();
    const std::optional<std::string> hostA = a.host();
    const std::optional<std::string> hostB = b.host();
    // A URL without a scheme or with an empty host has no origin to compare, so it does not even
    // match itself.
    if (!schemeA || !schemeB || !hostA || !hostB || hostA->empty() || hostB->empty())
        return false;
    return *schemeA == *schemeB && asciiLower(*hostA) == asciiLower(*hostB) &&
           a.effectivePort() == b.effectivePort();
}

} // namespace velnor
