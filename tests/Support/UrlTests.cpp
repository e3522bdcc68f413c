/*
 * Checks parsing, building, editing and resolving of URLs, mostly by comparing the resulting text.
 * Parsing yields an optional that is empty for malformed input, and building and resolving fail
 * the same way. A parsed URL keeps its original spelling, while some accessors return a normalized
 * or decoded view of it. Edits on a URL return another one, so several can start from the same
 * base.
 */
#include "Support/Url.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

// The scheme is reported in lower case and the path decoded, but toString returns the input as it
// was and the host keeps its capitals.
TEST(UrlTests, ParsesEveryComponentAndKeepsTheText) {
    const char* text = "HTTPS://user:pw@Example.COM:8443/a%20b/c?x=1&y=%D0%B4&z&w=a+b#frag";
    const auto url = Url::parse(text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toString(), text);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->userInfo(), "user:pw");
    EXPECT_EQ(url->host(), "Example.COM");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a b/c");
    EXPECT_EQ(url->encodedPath(), "/a%20b/c");
    EXPECT_EQ(url->query(), "x=1&y=%D0%B4&z&w=a+b");
    // Query items are percent-decoded, but a plus stays a plus and does not become a space. A name
    // without an equals sign has no value, which differs from an empty value.
    const std::vector<QueryItem> items{{"x", "1"}, {"y", "д"}, {"z", std::nullopt}, {"w", "a+b"}};
    EXPECT_EQ(url->queryItems(), items);
    EXPECT_EQ(url->fragment(), "frag");
}

TEST(UrlTests, ParsesIpv6HostsAndOddButValidForms) {
    const auto v6 = Url::parse("http://[::1]:8080/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "::1");
    EXPECT_EQ(v6->port(), 8080);
    // The %25 before a zone name is an encoded percent sign, so the host reads fe80::1%en0,
    // without brackets.
    EXPECT_EQ(Url::parse("http://[fe80::1%25en0]/")->host(), "fe80::1%en0");
    EXPECT_EQ(Url::parse("http://[2001:db8::7]")->host(), "2001:db8::7");

    EXPECT_EQ(Url::parse("http://h:/")->port(), std::nullopt); // empty port
    // Two slashes announce a host even if it is empty, so the result is an empty string; mailto
    // has no such part and gives nullopt.
    EXPECT_EQ(Url::parse("https://")->host(), "");
    EXPECT_EQ(Url::parse("file:///tmp/x")->host(), "");
    EXPECT_EQ(Url::parse("mailto:a@b.c")->host(), std::nullopt);
    EXPECT_EQ(Url::parse("localhost:8080")->scheme(), "localhost"); // a scheme, as RFC 3986 reads it
    const auto relative = Url::parse("example.com/x");
    ASSERT_TRUE(relative);
    EXPECT_FALSE(relative->isAbsolute());
    EXPECT_EQ(relative->host(), std::nullopt);
    // A bare question mark gives an empty list, not one item with an empty name.
    EXPECT_EQ(Url::parse("http://h?")->queryItems(), std::vector<QueryItem>{});
}

TEST(UrlTests, RefusesMalformedText) {
    // Among the refusals are raw spaces and non-ASCII letters, broken percent escapes, a port
    // above 65535, a second @ or #, and bad or unclosed IPv6 brackets.
    for (const char* bad :
         {"", "http://exa mple.com/", "http://h/a b", "http://h/%zz", "http://h/%4", "http://h:99999/",
          "http://h:8o/", "http://a@b@c/", "http://[::zz]/", "http://[::1/", "http://[::1]x/",
          "http://h/привет", "http://h/<x>", "1http://x", "http://h/a#b#c", "http://h/\x01"})
        EXPECT_EQ(Url::parse(bad), std::nullopt) << bad;
}

TEST(UrlTests, EffectivePortAndSameOrigin) {
    // Without a written port the scheme supplies it, 443 for https and 80 for http; ftp has no
    // default here and gives nullopt.
    EXPECT_EQ(Url::parse("https://h/")->effectivePort(), 443);
    EXPECT_EQ(Url::parse("HTTP://h/")->effectivePort(), 80);
    EXPECT_EQ(Url::parse("http://h:8080/")->effectivePort(), 8080);
    EXPECT_EQ(Url::parse("ftp://h/")->effectivePort(), std::nullopt);

    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Origins agree when scheme, host without regard to case, and effective port agree. In the
    // first pair the missing port becomes 443 and matches the written one, while path and query
    // play no part.
    const Case cases[] = {
        {"https://example.com/a", "HTTPS://EXAMPLE.com:443/b?x", true},
        {"http://h", "http://h:80/", true},
        {"http://[::1]:80/", "http://[::1]/x", true},
        {"ftp://h/a", "ftp://h/b", true}, // two absent ports agree
        {"http://h", "https://h", false},
        {"https://h:8443", "https://h", false},
        {"ftp://h:21", "ftp://h", false}, // an absent port never equals a present one
        {"https://h", "https://h.evil", false},
        {"mailto:a@h", "mailto:a@h", false}, // no host
        {"https:///x", "https:///x", false}, // empty host
        {"//h/x", "//h/x", false},           // no scheme
    };
    // Both texts are dereferenced unchecked, so a new row must hold URLs that parse.
    for (const Case& c : cases)
        EXPECT_EQ(Url::sameOrigin(*Url::parse(c.a), *Url::parse(c.b)), c.same) << c.a << " vs " << c.b;
}

TEST(UrlTests, BuildsFromComponentsEncodingEachPlace) {
    Url::Components parts;
    parts.scheme = "https";
    parts.host = "example.com";
    parts.port = 8443;
    // The path is given decoded, so its percent sign is data and comes out as %25.
    parts.path = "/a b/д%";
    // Inside a value &, =, + and # are encoded so that they cannot end the item or the query; the
    // colons of the time may stay.
    parts.queryItems = {{"since", "2026-12-15T13:12:25Z"}, {"q", "a&b=c+d#e"}, {"flag", std::nullopt}};
    parts.fragment = "top part";
    const auto url = Url::build(parts);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toString(), "https://example.com:8443/a%20b/%D0%B4%25?since=2026-12-15T13:12:25Z"
                               "&q=a%26b%3Dc%2Bd%23e&flag#top%20part");
    // Reading the parts back gives what was put in, so encoding and decoding mirror each other.
    EXPECT_EQ(url->path(), parts.path);
    EXPECT_EQ(url->queryItems(), parts.queryItems);

    // The IPv6 host is passed bare, and building adds the brackets that keep its colons apart from
    // the port.
    const auto v6 = Url::build({.scheme = "http", .host = "::1", .port = 8080, .path = "/x"});
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->toString(), "http://[::1]:8080/x");

    EXPECT_EQ(Url::build({.scheme = "1x", .host = "h"}), std::nullopt);
    EXPECT_EQ(Url::build({.scheme = "", .host = "h"}), std::nullopt);
    EXPECT_EQ(Url::build({.scheme = "http", .host = "h", .port = 70000}), std::nullopt);
    // After a host a path must begin with a slash, or it would run into the host name.
    EXPECT_EQ(Url::build({.scheme = "http", .host = "h", .path = "relative"}), std::nullopt);
    EXPECT_EQ(Url::build({.scheme = "http", .host = "::zz"}), std::nullopt);
}

// Base and addition are joined by a single slash, however many either side brings. The addition is
// taken as decoded text, so 100% becomes 100%25, and the base's query and fragment stay behind the
// longer path.
TEST(UrlTests, AppendsPathAfterTheBasePath) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"https://h", "api/v1/pair", "https://h/api/v1/pair"},
        {"https://h/prefix", "/api/v1/transcript", "https://h/prefix/api/v1/transcript"},
        {"https://h/prefix/", "api", "https://h/prefix/api"},
        {"https://h/p?x=1#f", "a b/100%", "https://h/p/a%20b/100%25?x=1#f"},
        {"https://h/", "//x", "https://h/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Url::parse(c.base)->appendingPath(c.path).toString(), c.expected)
            << c.base << " + " << c.path;
}

TEST(UrlTests, ReplacesTheQuery) {
    const Url url = *Url::parse("https://h/p?old=1#f");
    // The old items are replaced, not extended, and the fragment is kept.
    EXPECT_EQ(url.withQueryItems({{"limit", "200"}}).toString(), "https://h/p?limit=200#f");
    // An empty list removes the question mark too.
    EXPECT_EQ(url.withQueryItems({}).toString(), "https://h/p#f");
    EXPECT_EQ(url.withoutQueryAndFragment().toString(), "https://h/p");
}

TEST(UrlTests, ResolvesReferencesAsRfc3986Does) {
    const Url base = *Url::parse("http://a/b/c/d;p?q");
    // A relative path replaces what follows the last slash of the base, so g turns /b/c/d;p into
    // /b/c/g. Surplus .. steps stop at the root, as in ../../../g. A lone fragment or an empty
    // reference keeps the base's query, while ?y replaces it.
    const std::pair<const char*, const char*> cases[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"", "http://a/b/c/d;p?q"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"https://other:8443/x", "https://other:8443/x"},
    };
    for (const auto& [reference, expected] : cases) {
        const auto resolved = base.resolving(reference);
        ASSERT_TRUE(resolved) << reference;
        EXPECT_EQ(resolved->toString(), expected) << reference;
    }
    EXPECT_EQ(base.resolving("http://bad host/"), std::nullopt);
    // A base without a scheme cannot give an absolute result, so even a good reference is refused.
    EXPECT_EQ(Url::parse("/relative/base")->resolving("x"), std::nullopt);
}

} // namespace
} // namespace velnor
