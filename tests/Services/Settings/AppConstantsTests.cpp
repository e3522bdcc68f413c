/*
 * Pins how a build's server address is read, judged and shown, using bundles made in memory. A raw
 * value passes through the text and URL rules, then resolves to an address, a compiled fallback or
 * a sentinel URL. That result goes on to the problem check, which returns nothing for a usable
 * address and a user-facing message otherwise. The same bundle values also decide the label, the
 * channel and the data folder, so a change to the reading rules reaches all of them.
 */
#include "Services/Settings/AppConstants.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace AppConstants;

const std::string kNoServerMessage = "В этой сборке не задан адрес сервера (нужен https://…). Приложение не "
                                     "подключается — пересоберите его с VELNOR_SERVER_URL.";

// The address goes in untouched, with no trimming or escaping, so the tests can tell that the
// message quotes exactly what was passed.
std::string badAddressMessage(std::string_view address) {
    return "Адрес сервера в этой сборке неверный (" + std::string(address) +
           "): нужен https://. Приложение не подключается — пересоберите его с правильным VELNOR_SERVER_URL.";
}

// The path does not exist, so the dictionary given here is what supplies the values under test.
BundleInfo bundleWith(BundleInfo::Dictionary info) {
    return BundleInfo("/nonexistent/Velnor.app", std::move(info));
}

std::optional<InfoValue> text(const char* value) {
    return InfoValue(std::string(value));
}

TEST(AppConstants, InformationValuesCountOnlyAsNonEmptyExpandedText) {
    struct Case {
        const char* name;
        std::optional<InfoValue> value;
        std::optional<std::string> customValue;
        std::optional<std::string> customURL;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt, std::nullopt},
        {"number", InfoValue(std::int64_t{42}), std::nullopt, std::nullopt},
        {"bool", InfoValue(true), std::nullopt, std::nullopt},
        {"empty", text(""), std::nullopt, std::nullopt},
        {"blank", text(" \t\n "), std::nullopt, std::nullopt},
        {"unexpanded variable", text("$(VELNOR_SERVER_URL)"), std::nullopt, std::nullopt},
        {"unexpanded after spaces", text("  $(X)"), std::nullopt, std::nullopt},
        {"spaces and one slash", text("  https://srv.example/ \n"), "https://srv.example/",
         "https://srv.example"},
        {"two slashes keep one", text("https://srv.example//"), "https://srv.example//",
         "https://srv.example/"},
        {"plain", text("https://srv.example/api"), "https://srv.example/api", "https://srv.example/api"},
        {"dollar not a variable", text("$HOME"), "$HOME", "$HOME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(customValue(c.value), c.customValue);
        EXPECT_EQ(customURL(c.value), c.customURL);
    }
}

// The last argument decides what an unusable value turns into. With true, the compiled address is
// ignored and the sentinel comes back; with false, the compiled address is returned as it is, even
// when empty. A usable bundle value is tried first, here trimmed and without its slash.
TEST(AppConstants, ServerAddressFallsBackToTheSentinelInTheEdition) {
    EXPECT_EQ(resolveServerURL(text(" https://a.example/ "), "https://compiled", true), "https://a.example");
    EXPECT_EQ(resolveServerURL(text("$(VELNOR_SERVER_URL)"), "https://compiled", true), noServerURL);
    EXPECT_EQ(resolveServerURL(std::nullopt, "https://compiled", false), "https://compiled");
    EXPECT_EQ(resolveServerURL(InfoValue(1.5), "", false), "");
}

// Having a usable address and being a custom build are separate questions. The address is absent
// for customServerURL, yet the build stays pinned and keeps its own channel and data folder, so a
// badly configured build does not start using the folder of the plain one.
TEST(AppConstants, UnexpandedBuildVariableMeansNoServerButStillACustomBuild) {
    auto bundle = bundleWith({{std::string(InfoKey::serverURL), std::string("$(VELNOR_SERVER_URL)")}});

    EXPECT_EQ(defaultServerURL(bundle), noServerURL);
    EXPECT_EQ(serverURLProblem(defaultServerURL(bundle)), kNoServerMessage);
    EXPECT_EQ(customServerURL(bundle), std::nullopt);
    EXPECT_TRUE(isCustomServerBuild(bundle));
    EXPECT_TRUE(serverPinnedByBuild(bundle));
    EXPECT_EQ(buildChannel(bundle), "ostrine");
    EXPECT_EQ(dataFolderName(bundle), "Velnor Острин");
    EXPECT_EQ(serverLabel(bundle), std::nullopt);
}

// With a usable value, the custom and the default address must agree. The label derived from it
// keeps the host alone, dropping the scheme and the port 8443.
TEST(AppConstants, BundleValuesAreReadThroughTheSameRules) {
    auto configured =
        bundleWith({{std::string(InfoKey::serverURL), std::string(" https://srv.example:8443/ ")}});
    EXPECT_EQ(customServerURL(configured), "https://srv.example:8443");
    EXPECT_EQ(defaultServerURL(configured), "https://srv.example:8443");
    EXPECT_EQ(serverLabel(configured), "srv.example");
    EXPECT_EQ(serverURLProblem(defaultServerURL(configured)), std::nullopt);

    // An explicit label replaces the host. It goes through the text rule and not the URL rule,
    // which is why its slash survives.
    auto labelled = bundleWith({{std::string(InfoKey::serverURL), std::string("https://srv.example")},
                                {std::string(InfoKey::serverLabel), std::string("  Сервер отдела/ ")}});
    EXPECT_EQ(serverLabel(labelled), "Сервер отдела/"); // trimmed, but no slash removed

    // A number is not converted to text: 443 counts as no address at all and leads to the
    // sentinel.
    auto numeric = bundleWith({{std::string(InfoKey::serverURL), std::int64_t{443}}});
    EXPECT_EQ(customServerURL(numeric), std::nullopt);
    EXPECT_EQ(defaultServerURL(numeric), noServerURL);

    // A bundle built without a dictionary must behave like one whose keys are absent, without
    // failing.
    BundleInfo noDictionary("/nonexistent/Velnor.app");
    EXPECT_EQ(defaultServerURL(noDictionary), noServerURL);
    EXPECT_EQ(serverLabel(noDictionary), std::nullopt);
}

TEST(AppConstants, LabelPrefersTheLabelThenTheHostThenTheAddress) {
    struct Case {
        const char* name;
        std::optional<std::string> label, url, compiled, expected;
    };
    const Case cases[] = {
        {"label wins", "Отдел", "https://srv.example", "compiled", "Отдел"},
        {"host of the address", std::nullopt, "https://srv.example:8443/api", "compiled", "srv.example"},
        {"IPv6 host without brackets", std::nullopt, "http://[::1]:8080", std::nullopt, "::1"},
        {"address without a host", std::nullopt, "srv.example", std::nullopt, "srv.example"},
        {"address that does not parse", std::nullopt, "https://srv example", std::nullopt,
         "https://srv example"},
        {"empty host", std::nullopt, "https:///path", std::nullopt, "https:///path"},
        {"no address: compiled label", std::nullopt, std::nullopt, "compiled", "compiled"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolveServerLabel(c.label, c.url, c.compiled), c.expected);
    }
}

// This is the full truth table: either the compiled channel or the custom flag is enough for the
// separate folder. Changing a name here would make existing installations look for their data in
// another place.
TEST(AppConstants, DataFolderNameFollowsTheKindOfBuild) {
    EXPECT_EQ(dataFolderName(CompiledChannel::production, false), "Velnor");
    EXPECT_EQ(dataFolderName(CompiledChannel::production, true), "Velnor Острин");
    EXPECT_EQ(dataFolderName(CompiledChannel::ostrine, false), "Velnor Острин");
    EXPECT_EQ(dataFolderName(CompiledChannel::ostrine, true), "Velnor Острин");
}

TEST(AppConstants, SentinelsAreDistinctUnreachableUrls) {
    // The sentinel must parse as a URL, and the assertion stops the test before the dereferences
    // below. Its scheme is neither http nor https, so it cannot pass the address rule.
    auto noServer = Url::parse(noServerURL);
    ASSERT_TRUE(noServer);
    EXPECT_NE(noServer->scheme(), "http");
    EXPECT_NE(noServer->scheme(), "https");
    EXPECT_NE(unusableServerURL().scheme(), "http");
    EXPECT_NE(unusableServerURL().scheme(), "https");
    // Two different sentinels keep "no address set" apart from "address cannot be parsed".
    EXPECT_NE(unusableServerURL().toString(), noServerURL);

    EXPECT_EQ(serverBaseURL("https://srv.example/base").toString(), "https://srv.example/base");
    // Text that does not parse yields the second sentinel instead of an exception or an empty URL.
    EXPECT_EQ(serverBaseURL("https://srv example"), unusableServerURL());
}

TEST(AppConstants, LoopbackHostsAreStrict) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},   {"LocalHost", true},   {"127.0.0.1", true},    {"127.255.255.255", true},
        {"::1", true},         {"[::1]", true},       {"127.0.0.01", false},  {"127.1", false},
        {"127.0.0.1.", false}, {"0127.0.0.1", false}, {"127.0.0.256", false}, {"128.0.0.1", false},
        {"localhost.", false}, {"127.0.0.", false},   {"127..0.1", false},    {"127.0.0.+1", false},
        {"127.0.0.١", false}, // an Arabic-Indic digit is a digit, but not an ASCII one
        {"[::1", false},       {"", false},           {"example.com", false}, {"::2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(AppConstants, ServerAddressRule) {
    struct Case {
        const char* address;
        bool usable;
        // True only for plain http to this machine, so every https row has false even though it is
        // usable.
        bool loopbackHTTP;
    };
    const Case cases[] = {
        {"https://srv.example", true, false},
        {"HTTPS://srv.example/api", true, false},
        {"https://srv.example:8443", true, false},
        {"http://localhost:8080", true, true},
        {"http://LOCALHOST", true, true},
        {"HTTP://127.0.0.1:1", true, true},
        {"http://127.255.255.255", true, true},
        {"http://[::1]:9000/x", true, true},
        {"https:///path", false, false},
        {"https://", false, false},
        {"http://srv.example", false, false},
        {"http://127.1", false, false},
        {"http://127.00.0.1", false, false},
        {"http://1270.0.0.1", false, false},
        {"http://127.0.0.300", false, false},
        {"http://128.0.0.1", false, false},
        {"http://localhost.", false, false},
        {"ftp://srv.example", false, false},
        {"srv.example", false, false},
        {"https://srv example", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        if (c.usable)
            EXPECT_EQ(serverURLProblem(c.address), std::nullopt);
        else
            EXPECT_EQ(serverURLProblem(c.address), badAddressMessage(c.address));
        EXPECT_EQ(isLoopbackHTTPURL(c.address), c.loopbackHTTP);
    }
}

// The check itself does not trim, so an address with outer spaces is refused here although the
// bundle reading would have cleaned it first. The sentinel is recognised by exact equality: with
// one slash added it becomes just another bad address.
TEST(AppConstants, ProblemQuotesTheAddressAsPassedAndKnowsOnlyTheExactSentinel) {
    EXPECT_EQ(serverURLProblem(" https://srv.example "), badAddressMessage(" https://srv.example "));
    EXPECT_EQ(serverURLProblem(noServerURL), kNoServerMessage);
    std::string almost = std::string(noServerURL) + "/";
    EXPECT_EQ(serverURLProblem(almost), badAddressMessage(almost));
}

} // namespace
} // namespace velnor
