/*
 * Exercises a per-day counter store and a once-a-day error throttle, both of which keep their
 * state in a JSON file inside a temporary folder. Moments are passed in explicitly, so the results
 * do not depend on when the tests run. The tests call the API and then read or overwrite the file
 * itself, which pins the stored format as well as the behaviour. Content that cannot be read
 * counts as no state, and the next write replaces it.
 */
#include "Diagnostics/DailyCounterStore.hpp"
#include "Diagnostics/ErrorReportThrottle.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace velnor;
using namespace std::chrono_literals;

namespace {

// The result is dereferenced unchecked, so the text must be a valid ISO 8601 moment.
Date at(const char* iso) {
    return *parseIso8601(iso);
}

class CounterStoreTest : public ::testing::Test {
protected:
    // Parses the file afresh on each call and throws if it is not valid JSON.
    nlohmann::json file() const { return nlohmann::json::parse(readFile(store.url())); }

    TempFolder folder;
    // Needs folder to be declared first, since its path is used here. Berlin is at UTC+1 in winter
    // and UTC+2 in summer, so local midnight never coincides with UTC midnight.
    DailyCounterStore store{folder.path(), *TimeZone::named("Europe/Berlin")};
};

} // namespace

TEST_F(CounterStoreTest, DaysAreLocalDaysOfTheGivenZone) {
    struct Case {
        const char* moment;
        const char* day;
    };
    // In winter 23:00Z is already 00:00 of the next local day. On 2026-03-29 the day starts at
    // 23:00Z (UTC+1) but ends at 22:00Z (UTC+2), which gives the 23 hours.
    const std::vector<Case> cases = {
        {"2026-12-16T22:59:59Z", "2026-12-16"},
        {"2026-12-16T23:00:00Z", "2026-12-17"},
        // The spring change: the local day of 2026-03-29 has 23 hours.
        {"2026-03-28T23:00:00Z", "2026-03-29"},
        {"2026-03-29T21:59:59Z", "2026-03-29"},
        {"2026-03-29T22:00:00Z", "2026-03-30"},
        {"2026-10-25T22:59:59Z", "2026-10-25"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(store.dayKey(at(c.moment)), c.day) << c.moment;
}

TEST_F(CounterStoreTest, KeysCarryTheVersionAndCompletedDaysSortByDayThenVersion) {
    const Date today = at("2026-12-17T10:00:00Z");
    // The higher version is counted first, so the order expected below cannot come from insertion.
    store.increment("dictations", 2, today - 24h, "1.5.0 (30)");
    store.increment("dictations", 1, today - 24h, "1.4.0 (27)");
    store.increment("dictations", 1, today - 24h, "1.4.0 (27)");
    // An empty version is treated like an absent one: the key is the bare day, without the bar.
    store.increment("recordings", 1, today - 48h, "");
    store.increment("recordings", 5, today, std::nullopt);
    store.increment("recordings", 1, today + 48h, std::nullopt);
    EXPECT_EQ(file()["2026-12-16|1.4.0 (27)"]["dictations"], 2);
    EXPECT_EQ(file()["2026-12-15"]["recordings"], 1);

    const auto days = store.completedDays(today);
    ASSERT_EQ(days.size(), 3u) << "today and later days are not finished";
    EXPECT_EQ(days[0], (DailyCounterStore::Day{"2026-12-15", std::nullopt, {{"recordings", 1}}}));
    EXPECT_EQ(days[1], (DailyCounterStore::Day{"2026-12-16", "1.4.0 (27)", {{"dictations", 2}}}));
    EXPECT_EQ(days[2], (DailyCounterStore::Day{"2026-12-16", "1.5.0 (30)", {{"dictations", 2}}}));
    // The current day is missing from completedDays but can still be read by its key.
    EXPECT_EQ(store.counters("2026-12-17", std::nullopt), (DailyCounterStore::Counters{{"recordings", 5}}));

    store.remove("2026-12-16", "1.4.0 (27)");
    EXPECT_TRUE(store.counters("2026-12-16", "1.4.0 (27)").empty());
    store.removeAll();
    EXPECT_EQ(readFile(store.url()), "{}");
}

TEST_F(CounterStoreTest, AnIncrementDropsDaysMoreThanFourteenDaysBack) {
    const Date first = at("2026-12-01T10:00:00Z");
    store.increment("recordings", 1, first, std::nullopt);
    // December 15 is exactly 14 days after December 1, so the old day stays; the count on December
    // 16 makes it 15 and drops it.
    store.increment("recordings", 1, first + 14 * 24h, std::nullopt);
    EXPECT_TRUE(file().contains("2026-12-01")) << "the 14th day after is still kept";
    store.increment("recordings", 1, first + 15 * 24h, std::nullopt);
    EXPECT_FALSE(file().contains("2026-12-01"));
}

TEST_F(CounterStoreTest, ADamagedFileIsEmptyAndReplacedByTheNextCount) {
    // One wrong value, such as a count given as a string or a fraction, discards the whole file
    // and not just that day.
    const std::vector<std::string> damaged = {"",
                                              "[1,2]",
                                              R"({"2026-12-16":{"recordings":"1"}})",
                                              R"({"2026-12-16":{"recordings":1.5}})",
                                              R"({"2026-12-16":3})",
                                              R"({"2026-12-16":{"rec)"};
    const Date today = at("2026-12-17T10:00:00Z");
    for (const std::string& text : damaged) {
        atomicReplace(store.url(), text);
        EXPECT_TRUE(store.completedDays(today).empty()) << text;
        store.increment("recordings", 1, today, std::nullopt);
        // Comparing the full text shows that nothing of the damaged content, such as its
        // 2026-12-16 day, is merged into the new file.
        EXPECT_EQ(readFile(store.url()), R"({"2026-12-17":{"recordings":1}})") << text;
    }
}

TEST(ErrorReportThrottle, AdmitsOncePerCodeADay) {
    TempFolder folder;
    ErrorReportThrottle throttle(folder.path());
    const Date start = at("2026-12-17T10:00:00Z");
    EXPECT_TRUE(throttle.admit("capture_failed", start));
    // A refusal must not move the stored stamp, otherwise the call at 86,400 seconds would be
    // refused too.
    EXPECT_FALSE(throttle.admit("capture_failed", start + 86'399s));
    EXPECT_TRUE(throttle.admit("recognition_failed", start + 1s)) << "codes are independent";
    EXPECT_TRUE(throttle.admit("capture_failed", start + 86'400s));
    EXPECT_EQ(nlohmann::json::parse(readFile(throttle.url()))["capture_failed"], "2026-12-18T10:00:00Z");

    // A stamp in the future (the clock was set back) does not refuse, and becomes the present.
    atomicReplace(throttle.url(), R"({"capture_failed":"2026-12-17T11:00:00Z"})");
    EXPECT_TRUE(throttle.admit("capture_failed", start));
    // This refusal proves that the stamp was rewritten to 10:00; a stamp still at 11:00 would be
    // in the future and admit again.
    EXPECT_FALSE(throttle.admit("capture_failed", start + 1s));

    for (const std::string text :
         {"", "not json", R"({"capture_failed":12})", R"({"capture_failed":"yesterday"})"}) {
        // Rewritten in each round, because the admission below stores a valid stamp that would
        // refuse the next one.
        atomicReplace(throttle.url(), text);
        EXPECT_TRUE(throttle.admit("capture_failed", start)) << text;
    }
    throttle.reset();
    EXPECT_EQ(readFile(throttle.url()), "{}");
}
