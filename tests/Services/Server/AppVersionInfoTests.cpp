// Versions: reading the bundle's keys, the two text forms, the JSON form and the numeric comparison.

#include "Platform/BundleInfo.hpp"
#include "Services/Server/AppVersionInfo.hpp"
#include "Services/Server/VersionCompare.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

using Components = std::vector<std::int64_t>;

// A component is a run of ASCII digits, and reading goes on only across a dot that another digit
// follows: "1..2" stops after the 1, and "1." adds no trailing zero. When nothing was read the
// result is a single 0, not an empty list, so "v1.2" and "" can still be compared. A run beyond 64
// bits counts as 0 but does not stop the parse: "9223372036854775808.1" gives {0, 1}.
TEST(VersionCompareTest, ParseReadsLeadingDigitRunsUpToTheFirstForeignCharacter) {
    struct Case {
        std::string text;
        Components components;
    };
    const Case cases[] = {
        {"1.2.3", {1, 2, 3}},
        {"  2.0", {2, 0}},
        {"\t\n\u00a0\u30002.1", {2, 1}}, // any Unicode white space in front
        {"01.002", {1, 2}},
        {"1.2.3-beta.4", {1, 2, 3}},
        {"1.2 (45)", {1, 2}},
        {"1.2 ", {1, 2}},
        {"1.", {1}},
        {"1..2", {1}},
        {".5", {0}},
        {"v1.2", {0}},
        {"", {0}},
        {"   ", {0}},
        {"1.99999999999999999999", {1, 0}}, // beyond 64 bits
        {"9223372036854775807.1", {9223372036854775807, 1}},
        {"9223372036854775808.1", {0, 1}},
        {"000000000000000000000000000007", {7}}, // long, but small
        {"\u0661.\u0662", {0}},                  // Arabic-Indic digits are not digits here
        {"1\u0301.2", {0}},                      // a digit carrying a combining mark
        {std::string("1.2\0.3", 6), {1, 2}},
        {"1.2\x01"
         "3",
         {1, 2}},
        {"\xff"
         "1.2",
         {0}}, // a byte that is not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VersionCompare::parse(c.text), c.components);
    }
    // The overflow must not cost the parser its place: it has to pass over all 100,000 nines,
    // count them as 0 and still read the 3 after the dot.
    const std::string huge(100'000, '9');
    EXPECT_EQ(VersionCompare::parse(huge + ".3"), (Components{0, 3}));
}

// Components are compared as numbers, so 1.10 is above 1.9, where comparing text would put it
// below. The shorter list is filled up with zeros, and text without a leading number parses to
// {0}, which makes "abc" equal to "0".
TEST(VersionCompareTest, CompareIsNumericWithMissingComponentsAsZero) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},        {"1.10", "1.9", 1},      {"2", "10", -1},
        {"1.2.3-beta", "1.2.3", 0}, {"abc", "0", 0},         {"0.0.0", "beta", 0},
        {"1.2.0.1", "1.2", 1},      {"1.4.2", "1.4.10", -1}, {"", "0.0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(VersionCompare::compare(c.a, c.b), c.result);
        // Swapping the sides must give the exact opposite, which holds the results to -1, 0 and 1
        // and not just to their sign.
        EXPECT_EQ(VersionCompare::compare(c.b, c.a), -c.result);
    }
}

TEST(AppVersionInfoTest, NewerByVersionThenOnlyByTwoKnownBuilds) {
    struct Case {
        AppVersionInfo a;
        AppVersionInfo b;
        bool newer;
    };
    const Case cases[] = {
        {{"1.4.2", 58}, {"1.4.2", 57}, true},
        {{"1.4.2", 57}, {"1.4.2", 58}, false},
        {{"1.4.2", 57}, {"1.4.2", std::nullopt}, false},
        {{"1.4.2", std::nullopt}, {"1.4.2", 57}, false},
        {{"1.4.10", std::nullopt}, {"1.4.9", 900}, true},
        {{"1.4.2.0", 58}, {"1.4.2", 57}, true},
        {{"1.4.2", 57}, {"1.4.2", 57}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.headerValue() + " vs " + c.b.headerValue());
        EXPECT_EQ(c.a.isNewer(c.b), c.newer);
    }
    // Equality is exact, apart from the numeric order.
    EXPECT_NE((AppVersionInfo{"1.2", 5}), (AppVersionInfo{"1.2.0", 5}));
    EXPECT_NE((AppVersionInfo{"1.2", 5}), (AppVersionInfo{"1.2", std::nullopt}));
}

// The header form keeps its brackets and puts a question mark for an unknown build, while the
// display form drops the bracketed part altogether.
TEST(AppVersionInfoTest, TextForms) {
    EXPECT_EQ((AppVersionInfo{"1.4.2", 57}).headerValue(), "1.4.2 (57)");
    EXPECT_EQ((AppVersionInfo{"1.4.2", std::nullopt}).headerValue(), "1.4.2 (?)");
    EXPECT_EQ((AppVersionInfo{"1.4.2", -3}).headerValue(), "1.4.2 (-3)");
    EXPECT_EQ((AppVersionInfo{"1.4.2", 57}).displayValue(), "1.4.2 (сборка 57)");
    EXPECT_EQ((AppVersionInfo{"1.4.2", std::nullopt}).displayValue(), "1.4.2");
}

// A build counts only if it is text and the whole text is one integer with at most one sign, so
// "57a" and " 57" are unknown rather than 57. A missing or non-text version becomes "0", and the
// build is still read on its own, as the row {"0", 57} shows.
TEST(AppVersionInfoTest, TheBundleGivesTheVersionAndABuildOnlyWhenItIsAWholeInteger) {
    struct Case {
        const char* name;
        std::optional<BundleInfo::Dictionary> info;
        AppVersionInfo version;
    };
    // The arguments are InfoValue, not strings, so that a row can store a number under either key
    // and reach the wrong-type path.
    const auto keys = [](InfoValue shortVersion, InfoValue build) {
        return BundleInfo::Dictionary{{"CFBundleShortVersionString", std::move(shortVersion)},
                                      {"CFBundleVersion", std::move(build)}};
    };
    const Case cases[] = {
        {"both", keys("1.4.2", "57"), {"1.4.2", 57}},
        {"plus", keys("1.4.2", "+57"), {"1.4.2", 57}},
        {"minus", keys("1.4.2", "-57"), {"1.4.2", -57}},
        {"dotted build", keys("1.4.2", "1.2.3"), {"1.4.2", std::nullopt}},
        {"trailing letter", keys("1.4.2", "57a"), {"1.4.2", std::nullopt}},
        {"leading blank", keys("1.4.2", " 57"), {"1.4.2", std::nullopt}},
        {"sign alone", keys("1.4.2", "+"), {"1.4.2", std::nullopt}},
        {"two signs", keys("1.4.2", "+-5"), {"1.4.2", std::nullopt}},
        {"empty build", keys("1.4.2", ""), {"1.4.2", std::nullopt}},
        {"largest", keys("1", "9223372036854775807"), {"1", 9223372036854775807}},
        {"too large", keys("1", "9223372036854775808"), {"1", std::nullopt}},
        {"build as a number", keys("1.4.2", std::int64_t{57}), {"1.4.2", std::nullopt}},
        {"version as a number", keys(std::int64_t{2}, "57"), {"0", 57}},
        {"no keys", BundleInfo::Dictionary{}, {"0", std::nullopt}},
        {"no dictionary", std::nullopt, {"0", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppVersionInfo::of(BundleInfo("/x.app", c.info)), c.version);
    }
    // The shell's crash-loop guard reads its build number by the same rule.
    EXPECT_EQ(AppVersionInfo::parseBuild("+57"), 57);
}

// When decoding, a null build is the same as an absent one and unknown keys are ignored, but the
// version is required. Nothing falls back to "0" here as it does for a bundle.
TEST(AppVersionInfoTest, JsonFormLeavesOutAnUnknownBuildAndRefusesWrongTypes) {
    EXPECT_EQ(json::encodeJson((AppVersionInfo{"1.4.2", 57}).toJson()), R"({"build":57,"version":"1.4.2"})");
    EXPECT_EQ(json::encodeJson((AppVersionInfo{"1.4.2", std::nullopt}).toJson()), R"({"version":"1.4.2"})");

    EXPECT_EQ(json::decode<AppVersionInfo>(json::parseJson(R"({"version":"1.4.2","build":null})")),
              (AppVersionInfo{"1.4.2", std::nullopt}));
    EXPECT_EQ(json::decode<AppVersionInfo>(json::parseJson(R"({"version":"1.4.2","build":57,"x":1})")),
              (AppVersionInfo{"1.4.2", 57}));
    // Each text breaks one rule; 57.5 in particular must be refused, not cut down to 57.
    for (const char* bad :
         {R"({"build":57})", R"({"version":1.4,"build":57})", R"({"version":"1","build":"57"})",
          R"({"version":"1","build":57.5})", R"({"version":null})", R"(["1.4.2"])"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(json::decode<AppVersionInfo>(json::parseJson(bad)), DecodingError);
    }
}

} // namespace
} // namespace velnor
