/*
 * Checks conversion between instants and text or second counts, with expected instants built by
 * `utc` from calendar parts. Instants carry no zone: a `TimeZone` comes in when text is made or
 * read, so one instant gives different text per zone, and parsing with the same zone leads back to
 * it. Parsers and the conversions from second counts answer `std::nullopt` for input they can't
 * represent, and the cases fix which spellings count as such.
 */
#include "Support/Dates.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace velnor {
namespace {

namespace ch = std::chrono;

// Counts from midnight UTC of the given day and adds the rest as durations, so nanoseconds survive
// and no local zone takes part.
Date utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, ch::nanoseconds fraction = {}) {
    return Date(ch::sys_days(ch::year(y) / mo / d)) + ch::hours(h) + ch::minutes(mi) + ch::seconds(s) +
           fraction;
}

TimeZone zone(const char* id) {
    const auto z = TimeZone::named(id);
    // A failed lookup is recorded but doesn't stop the test; UTC stands in so there is still a
    // zone to return.
    EXPECT_TRUE(z) << id;
    return z.value_or(TimeZone::utc());
}

TEST(DatesTests, FormatsIso8601WithAndWithoutMilliseconds) {
    // One nanosecond short of 124 ms: the expected .123 shows that digits are cut off, not
    // rounded.
    const Date date = utc(2026, 12, 16, 19, 47, 20, ch::nanoseconds(123'999'999));
    EXPECT_EQ(formatIso8601(date), "2026-12-16T19:47:20Z");
    EXPECT_EQ(formatIso8601(date, IsoFraction::milliseconds), "2026-12-16T19:47:20.123Z");
    EXPECT_EQ(formatIso8601(utc(2025, 3, 1, 9, 15), IsoFraction::milliseconds), "2025-03-01T09:15:00.000Z");
    // Before 1970 the fraction still counts forward from the whole second.
    EXPECT_EQ(formatIso8601(utc(1970, 1, 1) - ch::microseconds(500), IsoFraction::milliseconds),
              "1969-12-31T23:59:59.999Z");
}

TEST(DatesTests, ParsesIso8601InternetDateTimes) {
    const Date base = utc(2026, 12, 16, 19, 47, 20);
    struct Case {
        const char* text;
        // `std::nullopt` accepts text with or without a fraction; `none` refuses one and
        // `milliseconds` demands one.
        std::optional<IsoFraction> fraction;
        std::optional<Date> expected;
    };
    // Offsets are subtracted to reach UTC: 22:47:20 minus +03:00 and 18:17:20 minus -01:30 both
    // give 19:47:20. The offset may omit its colon, but its hour needs two digits. A fraction is
    // read by place value, so .5 means 500 ms; nine digits pass and ten are refused.
    const Case cases[] = {
        {"2026-12-16T19:47:20Z", std::nullopt, base},
        {"2026-12-16T19:47:20.123Z", std::nullopt, base + ch::milliseconds(123)},
        {"2026-12-16T19:47:20.5Z", std::nullopt, base + ch::milliseconds(500)},
        {"2026-12-16T19:47:20.123456789Z", std::nullopt, base + ch::nanoseconds(123'456'789)},
        {"2026-12-16T22:47:20+03:00", std::nullopt, base},
        {"2026-12-16T18:17:20-0130", std::nullopt, base},
        {"2026-12-16T19:47:20Z", IsoFraction::none, base},
        {"2026-12-16T19:47:20.123Z", IsoFraction::none, std::nullopt},
        {"2026-12-16T19:47:20Z", IsoFraction::milliseconds, std::nullopt},
        {"2026-12-16T19:47:20.123Z", IsoFraction::milliseconds, base + ch::milliseconds(123)},
        {"2026-02-30T00:00:00Z", std::nullopt, std::nullopt},
        {"2026-12-16 19:47:20Z", std::nullopt, std::nullopt},
        {"2026-12-16T19:47:20", std::nullopt, std::nullopt},
        {"2026-12-16T24:00:00Z", std::nullopt, std::nullopt},
        {"2026-12-16T19:47:60Z", std::nullopt, std::nullopt},
        {"2026-12-16T19:47:20.Z", std::nullopt, std::nullopt},
        {"2026-12-16T19:47:20.1234567891Z", std::nullopt, std::nullopt},
        {"2026-12-16T19:47:20Z ", std::nullopt, std::nullopt},
        {"2026-12-16T19:47:20+3:00", std::nullopt, std::nullopt},
        {"26-12-16T19:47:20Z", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseIso8601(c.text, c.fraction), c.expected) << c.text;

    const Date now = utc(2031, 7, 4, 1, 2, 3, ch::milliseconds(456));
    EXPECT_EQ(parseIso8601(formatIso8601(now, IsoFraction::milliseconds)), now);
}

TEST(DatesTests, CountsSecondsFrom1970AndFrom2001) {
    EXPECT_EQ(referenceDate(), utc(2001, 1, 1));
    // 11,323 days of 86,400 s lie between the two epochs: 31 years of 365 days plus 8 leap days.
    EXPECT_EQ(secondsSince1970(referenceDate()), 978'307'200.0);
    EXPECT_EQ(secondsSinceReferenceDate(utc(2001, 1, 1, 0, 0, 1, ch::milliseconds(500))), 1.5);
    EXPECT_EQ(secondsSinceReferenceDate(utc(2000, 12, 31, 23, 59, 59)), -1.0);
    EXPECT_EQ(dateFromSecondsSinceReferenceDate(0), referenceDate());
    EXPECT_EQ(dateFromSecondsSinceReferenceDate(-1), utc(2000, 12, 31, 23, 59, 59));
    EXPECT_EQ(dateFromSecondsSince1970(1'797'450'440.25),
              utc(2026, 12, 16, 19, 47, 20, ch::milliseconds(250)));

    const Date date = utc(2026, 12, 16, 19, 47, 20, ch::milliseconds(123));
    // Near 819,143,240 s neighbouring doubles lie about 120 ns apart, so .123 can't come back
    // exactly; the check allows less than a microsecond.
    const Date back = *dateFromSecondsSinceReferenceDate(secondsSinceReferenceDate(date));
    EXPECT_LT(std::chrono::abs(back - date), ch::microseconds(1));

    EXPECT_EQ(dateFromSecondsSinceReferenceDate(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(dateFromSecondsSince1970(std::numeric_limits<double>::infinity()), std::nullopt);
    // 1e12 s is over 31,000 years, beyond the roughly 292 years either side of 1970 that a 64-bit
    // nanosecond count can hold.
    EXPECT_EQ(dateFromSecondsSinceReferenceDate(1e12), std::nullopt);
}

TEST(DatesTests, RecordingTimestampsUseTheGivenZone) {
    const Date date = utc(2026, 12, 16, 19, 47, 20, ch::milliseconds(900));
    EXPECT_EQ(formatRecordingTimestamp(date, zone("Europe/Moscow")), "20261216_224720");
    EXPECT_EQ(formatRecordingTimestamp(date, TimeZone::utc()), "20261216_194720");
    EXPECT_EQ(parseRecordingTimestamp("20261216_224720", zone("Europe/Moscow")),
              utc(2026, 12, 16, 19, 47, 20));

    // Daylight saving: the same wall-clock pattern maps to different offsets in summer and winter.
    const TimeZone newYork = zone("America/New_York");
    EXPECT_EQ(formatRecordingTimestamp(utc(2025, 7, 1, 12), newYork), "20250701_080000");
    EXPECT_EQ(formatRecordingTimestamp(utc(2025, 1, 15, 12), newYork), "20250115_070000");
    EXPECT_EQ(parseRecordingTimestamp("20250701_080000", newYork), utc(2025, 7, 1, 12));

    // Apart from the empty text: month 13, a digit short, a trailing character, the underscore one
    // place early, a hyphen for the underscore, and 30 February.
    for (const char* bad : {"", "20251316_000000", "20250115_07000", "20250115_070000x", "2025011_0700000",
                            "20250115-070000", "20250230_120000"})
        EXPECT_EQ(parseRecordingTimestamp(bad, newYork), std::nullopt) << bad;
}

TEST(DatesTests, PatternsAndStylesFollowLocaleAndZone) {
    // 22:30 UTC is already 01:30 on the 17th in Moscow, three hours ahead, so the zone changes the
    // date too.
    const Date lateEvening = utc(2026, 12, 16, 22, 30);
    EXPECT_EQ(formatDate(lateEvening, "yyyy/MM/dd", TimeZone::utc()), "2026/12/16");
    EXPECT_EQ(formatDate(lateEvening, "yyyy/MM/dd", zone("Europe/Moscow")), "2026/12/17");
    EXPECT_EQ(formatDate(lateEvening, "yyyyMMdd-HHmmss", TimeZone::utc()), "20261216-223000");
    EXPECT_EQ(formatDate(utc(2025, 3, 5, 6, 5), "dd.MM.yy", zone("Europe/Moscow"), "ru_RU"), "05.03.25");
    EXPECT_EQ(formatDate(utc(2025, 3, 5, 6, 5), "yyyy-MM-dd HH-mm", zone("Europe/Moscow")),
              "2025-03-05 09-05");
    EXPECT_EQ(parseDate("2025-03-05 09-05", "yyyy-MM-dd HH-mm", zone("Europe/Moscow")),
              utc(2025, 3, 5, 6, 5));

    const DateFormatter time = DateFormatter::styled(
        DateFormatter::Style::none, DateFormatter::Style::mediumStyle, TimeZone::utc(), "ru_RU");
    EXPECT_EQ(time.format(utc(2025, 3, 5, 14, 5, 9)), "14:05:09");
}

TEST(DatesTests, TimeZonesByName) {
    EXPECT_EQ(TimeZone::named("Nowhere/Atlantis"), std::nullopt);
    EXPECT_EQ(TimeZone::named(""), std::nullopt);
    EXPECT_EQ(zone("GMT+03:00").secondsFromGmt(utc(2025, 1, 1)), 3 * 3600);
    // The offset depends on the instant asked about, since daylight saving moves New York from -5
    // to -4 hours.
    EXPECT_EQ(zone("America/New_York").secondsFromGmt(utc(2025, 7, 1)), -4 * 3600);
    EXPECT_EQ(zone("America/New_York").secondsFromGmt(utc(2025, 1, 15)), -5 * 3600);
    EXPECT_EQ(TimeZone::utc().secondsFromGmt(utc(2025, 7, 1)), 0);
    EXPECT_FALSE(TimeZone::current().id().empty());
}

} // namespace
} // namespace velnor
