// The version feed's wire format: defaults, null as absent, and a wrong type anywhere failing the feed.

#include "Services/Server/UpdateFeed.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

// Parsing and decoding both run in here, so a throw from either step leaves through this helper.
// Every text in the failure list below is well-formed JSON, which means a failure there comes from
// the shape of the value and not from the parser.
UpdateFeed decodeFeed(std::string_view text) {
    return json::decode<UpdateFeed>(json::parseJson(text));
}

TEST(UpdateFeedTest, OnlyLatestGivesTheDefaults) {
    const UpdateFeed feed = decodeFeed(R"({"latest":"1.5.0"})");
    EXPECT_EQ(feed.platform, "mac");
    EXPECT_EQ(feed.latest, "1.5.0");
    EXPECT_EQ(feed.min, "0.0.0");
    EXPECT_EQ(feed.url, "");
    EXPECT_EQ(feed.notes, "");
    EXPECT_TRUE(feed.blocked.empty());
    // The chain tests whether each optional holds something, not what it holds: a build of 0 would
    // count as present here.
    EXPECT_FALSE(feed.build || feed.published || feed.rollout || feed.sha256 || feed.rollback || feed.source);
    EXPECT_FALSE(feed.isManaged());

    // Null is absent everywhere it is optional.
    EXPECT_EQ(decodeFeed(R"({"latest":"1.5.0","platform":null,"min":null,"url":null,"notes":null,"build":null,
                             "published":null,"rollout":null,"sha256":null,"blocked":null,"rollback":null,
                             "source":null})"),
              feed);
}

// Unknown keys are skipped at both levels: "unknown" in the feed and "extra" inside the rollback
// would otherwise fail the decode.
TEST(UpdateFeedTest, AFullFeedKeepsEveryValue) {
    const UpdateFeed feed =
        decodeFeed(R"({"platform":"mac","latest":"1.5.0","min":"1.2","url":"https://h/v.zip",
        "notes":"Быстрее","build":60,"published":"2026-01-02","rollout":{"version":"1.5.0","percent":5000000000},
        "sha256":"AB","blocked":["1.4.0","1.4.1"],"rollback":{"version":"1.3.9","build":41,"url":"https://h/o.zip",
        "sha256":"cd","extra":1},"source":"db","unknown":[1,2]})");
    EXPECT_EQ(feed.build, 60);
    EXPECT_EQ(feed.published, "2026-01-02");
    // 5000000000 does not fit in 32 bits, so this pins a 64-bit percent. It also shows that
    // decoding does not clamp the value to 100; the number arrives as sent.
    EXPECT_EQ(feed.rollout, (UpdateFeed::Rollout{"1.5.0", 5'000'000'000}));
    EXPECT_EQ(feed.blocked, (std::vector<std::string>{"1.4.0", "1.4.1"}));
    EXPECT_EQ(feed.rollback,
              (UpdateFeed::RollbackTarget{"1.3.9", 41, std::string("https://h/o.zip"), std::string("cd")}));
    EXPECT_TRUE(feed.isManaged());
    // A rollback needs only its version. The explicit null build and the omitted url and sha256
    // all end up as nullopt.
    EXPECT_EQ(decodeFeed(R"({"latest":"1","rollback":{"version":"1.3.9","build":null}})").rollback,
              (UpdateFeed::RollbackTarget{"1.3.9", std::nullopt, std::nullopt, std::nullopt}));
}

// The comparison ignores neither case nor spaces. These sources still decode without error; the
// feed is merely not managed.
TEST(UpdateFeedTest, OnlyTheExactSourceDbIsManaged) {
    for (const char* source : {"DB", "db ", " db", "Db"}) {
        SCOPED_TRACE(source);
        // The raw string stops just after the opening quote of the source value, and the last
        // piece closes the quote and the object, giving for example {"latest":"1","source":"DB"}.
        EXPECT_FALSE(decodeFeed(std::string(R"({"latest":"1","source":")") + source + "\"}").isManaged());
    }
}

// A bad optional part is not dropped to save the rest: one number in "blocked" or one bad field in
// a nested object rejects the whole feed. For build, being a number is not enough, since 57.5 has
// a fraction and 1e30 exceeds any 64-bit integer. A null percent fails because a rollout requires
// it, while a rollback accepts a null build.
TEST(UpdateFeedTest, ANonObjectAMissingLatestOrAWrongTypeAnywhereFailsTheFeed) {
    const char* bad[] = {
        "[]",
        R"("1.5.0")",
        "null",
        "{}",
        R"({"latest":null})",
        R"({"latest":1.5})",
        R"({"latest":"1","platform":1})",
        R"({"latest":"1","min":0})",
        R"({"latest":"1","url":{}})",
        R"({"latest":"1","notes":false})",
        R"({"latest":"1","build":"57"})",
        R"({"latest":"1","build":57.5})",
        R"({"latest":"1","build":true})",
        R"({"latest":"1","build":1e30})",
        R"({"latest":"1","published":1})",
        R"({"latest":"1","sha256":["ab"]})",
        R"({"latest":"1","source":1})",
        R"({"latest":"1","blocked":"1.4.0"})",
        R"({"latest":"1","blocked":["1.4.0",1]})",
        R"({"latest":"1","blocked":[null]})",
        R"({"latest":"1","rollout":50})",
        R"({"latest":"1","rollout":{"percent":50}})",
        R"({"latest":"1","rollout":{"version":"1"}})",
        R"({"latest":"1","rollout":{"version":"1","percent":null}})",
        R"({"latest":"1","rollout":{"version":"1","percent":"50"}})",
        R"({"latest":"1","rollout":{"version":"1","percent":50.5}})",
        R"({"latest":"1","rollback":"1.3.9"})",
        R"({"latest":"1","rollback":{"build":41}})",
        R"({"latest":"1","rollback":{"version":"1.3.9","build":"41"}})",
        R"({"latest":"1","rollback":{"version":"1.3.9","url":1}})",
        R"({"latest":"1","rollback":{"version":"1.3.9","sha256":false}})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeFeed(text), DecodingError);
    }
}

} // namespace
} // namespace velnor
