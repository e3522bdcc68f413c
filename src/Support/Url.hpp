#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// One name=value pair of a URL query; a name without "=" has no value.
struct QueryItem {
    std::string name;
    std::optional<std::string> value;

    friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

// A parsed URL reference (RFC 3986): scheme, authority (user info, host, port), path, query and
// fragment. Parsing is strict: text with characters a URL may not contain (spaces, non-ASCII, a bad
// percent escape) or with a malformed authority gives none. The text is kept as written, so
// toString() gives back exactly what was parsed.
class Url {
public:
    // Parts of a URL to build, not yet percent-encoded.
    struct Components {
        std::string scheme;
        std::optional<std::string> host; // an IPv6 address without brackets
        std::optional<int> port;
        std::string path; // "/"-separated; must start with "/" when there is a host (or be empty)
        std::vector<QueryItem> queryItems; // none: no query at all
        std::optional<std::string> fragment;
    };

    static std::optional<Url> parse(std::string_view text);
    // Percent-encodes each component as its place requires; none when the result is not a valid URL
    // (an empty or malformed scheme, a bad IPv6 address, a port outside 0..65535, a relative path
    // after a host).
    static std::optional<Url> build(const Components& components);

    // The URL as text: exactly the parsed text, or the built one.
    const std::string& toString() const { return text_; }

    // Lower-cased; none for a relative reference.
    std::optional<std::string> scheme() const;
    bool isAbsolute() const { return schemeLength_ > 0; }
    // The user info as written (percent-encoded), when the URL has one.
    std::optional<std::string> userInfo() const;
    // Percent-decoded, as written otherwise (case kept), without the brackets of an IPv6 address.
    // None without an authority ("mailto:x"); empty for "file:///x".
    std::optional<std::string> host() const;
    std::optional<int> port() const;
    // The explicit port, else 443 for https and 80 for http, else none.
    std::optional<int> effectivePort() const;
    // Percent-decoded path ("/a%20b/" gives "/a b/").
    std::string path() const;
    std::string_view encodedPath() const;
    // The query as written (percent-encoded), without "?"; none when there is no "?".
    std::optional<std::string> query() const;
    // Query items split at "&" and the first "=", percent-decoded ("+" stays "+").
    std::vector<QueryItem> queryItems() const;
    // The fragment as written, without "#".
    std::optional<std::string> fragment() const;

    // This URL with `path` appended after exactly one "/" (a base path of its own is kept:
    // "https://h/prefix" + "api/v1" gives "https://h/prefix/api/v1"). "/" in `path` separates
    // components; other characters a path may not hold are percent-encoded. Query and fragment stay.
    Url appendingPath(std::string_view path) const;
    // This URL with its query replaced by the items; an empty list removes the query.
    Url withQueryItems(const std::vector<QueryItem>& items) const;
    // This URL without query and fragment.
    Url withoutQueryAndFragment() const;
    // `reference` resolved against this URL (RFC 3986 section 5), e.g. a redirect's Location.
    std::optional<Url> resolving(std::string_view reference) const;

    // Same scheme and host (each without regard to case) and the same effective port. False when
    // either lacks a scheme or a host.
    static bool sameOrigin(const Url& a, const Url& b);

    // Percent-encodes every byte outside the unreserved set and `allowed` (upper-case hex digits).
    static std::string percentEncode(std::string_view text, std::string_view allowed = {});
    // Decodes %XX escapes; none for a malformed escape.
    static std::optional<std::string> percentDecode(std::string_view text);
    // The query text for the items: name=value pairs joined by "&", each part percent-encoded so
    // that "&", "=", "+" and "#" survive.
    static std::string encodeQuery(const std::vector<QueryItem>& items);

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

private:
    Url() = default;
    static std::optional<Url> fromParts(std::string_view scheme, std::optional<std::string_view> authority,
                                        std::string_view path, std::optional<std::string_view> query,
                                        std::optional<std::string_view> fragment);

    std::string text_;
    // Spans of the parts inside text_.
    std::size_t schemeLength_ = 0; // 0: no scheme
    bool hasAuthority_ = false;
    std::size_t userInfoBegin_ = 0, userInfoEnd_ = 0;
    bool hasUserInfo_ = false;
    std::size_t hostBegin_ = 0, hostEnd_ = 0;
    bool hasPort_ = false;
    int port_ = 0;
    std::size_t pathBegin_ = 0, pathEnd_ = 0;
    bool hasQuery_ = false;
    std::size_t queryBegin_ = 0, queryEnd_ = 0;
    bool hasFragment_ = false;
    std::size_t fragmentBegin_ = 0;
};

} // namespace velnor
