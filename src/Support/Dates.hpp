#pragma once

#include "Support/Clock.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// A time zone by its identifier in the time-zone database ("UTC", "Europe/Moscow", "GMT+03:00").
// Passed explicitly wherever local time matters, so tests never depend on the machine's zone.
class TimeZone {
public:
    static TimeZone utc();
    // The machine's zone, read anew on every call (UTC when it cannot be told).
    static TimeZone current();
    // None for an identifier the database does not know.
    static std::optional<TimeZone> named(std::string_view id);

    const std::string& id() const { return id_; }
    // Offset from UTC at `date`, daylight saving included.
    int secondsFromGmt(Date date) const;

    friend bool operator==(const TimeZone&, const TimeZone&) = default;

private:
    explicit TimeZone(std::string id)
        : id_(std::move(id)) {}
    std::string id_;
};

// Seconds from 1970-01-01 to 2001-01-01 00:00:00 UTC, the platform's reference date (JSON dates count
// from it).
inline constexpr std::int64_t kReferenceDateUnixSeconds = 978'307'200;
Date referenceDate();

double secondsSince1970(Date date);
double secondsSinceReferenceDate(Date date);
// Rounded to the nearest nanosecond. None when not finite or outside Date's range (years 1678-2262).
std::optional<Date> dateFromSecondsSince1970(double seconds);
std::optional<Date> dateFromSecondsSinceReferenceDate(double seconds);

enum class IsoFraction { none, milliseconds };

// Internet date-time in UTC: "2026-12-16T19:47:20Z", or with milliseconds (truncated, as the
// platform's formatter does) "2026-12-16T19:47:20.123Z".
std::string formatIso8601(Date date, IsoFraction fraction = IsoFraction::none);
// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or an offset ("+03:00" or
// "+0300"). `fraction` none refuses a fraction, milliseconds requires one, nullopt takes both.
std::optional<Date> parseIso8601(std::string_view text, std::optional<IsoFraction> fraction = std::nullopt);

// Dates as text through a pattern of the platform's date formatter (Unicode LDML: "yyyy/MM/dd",
// "dd.MM HH:mm"), in a locale ("en_US_POSIX" for fixed formats, "ru_RU" for the user's texts) and a
// time zone. Parsing reads the whole text, not leniently. Not for use by two threads at once.
class DateFormatter {
public:
    enum class Style { none, shortStyle, mediumStyle, longStyle, fullStyle };

    DateFormatter(std::string_view pattern, const TimeZone& zone, std::string_view locale = "en_US_POSIX");
    // The locale's own date and time styles (medium time in ru_RU is "14:05:09").
    static DateFormatter styled(Style date, Style time, const TimeZone& zone, std::string_view locale);
    ~DateFormatter();
    DateFormatter(DateFormatter&&) noexcept;
    DateFormatter& operator=(DateFormatter&&) noexcept;

    std::string format(Date date) const;
    std::optional<Date> parse(std::string_view text) const;

private:
    struct Impl;
    explicit DateFormatter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

std::string formatDate(Date date, std::string_view pattern, const TimeZone& zone,
                       std::string_view locale = "en_US_POSIX");
std::optional<Date> parseDate(std::string_view text, std::string_view pattern, const TimeZone& zone,
                              std::string_view locale = "en_US_POSIX");

// The local start time in recording base names: "20261216_194720".
inline constexpr std::string_view kRecordingTimestampPattern = "yyyyMMdd_HHmmss";
std::string formatRecordingTimestamp(Date date, const TimeZone& zone);
std::optional<Date> parseRecordingTimestamp(std::string_view text, const TimeZone& zone);

} // namespace velnor
