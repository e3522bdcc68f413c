#pragma once

#include "Support/Clock.hpp"
#include "Support/Dates.hpp"

#include <optional>

namespace velnor {

// The Gregorian calendar in a time zone: calendar-day arithmetic that follows the zone's daylight-saving
// changes, and the day a moment falls on. Plain value; every call works on its own ICU calendar.
class Calendar {
public:
    struct Day {
        int year = 0;
        int month = 0; // 1-12
        int day = 0;   // 1-31
        friend bool operator==(const Day&, const Day&) = default;
        friend auto operator<=>(const Day&, const Day&) = default;
    };

    explicit Calendar(TimeZone zone)
        : zone_(std::move(zone)) {}
    // The user's calendar: Gregorian in the machine's current zone.
    static Calendar current() { return Calendar(TimeZone::current()); }

    const TimeZone& zone() const { return zone_; }

    // `date` moved by whole calendar days (negative: back), keeping the wall-clock time where the day
    // has it; none when the calendar cannot tell.
    std::optional<Date> addingDays(Date date, int days) const;
    // The local day of `date`.
    std::optional<Day> day(Date date) const;
    // Local midnight (or the day's first moment) of a day given by its numbers; a day beyond its month
    // runs on into the next, as the platform's calendar does.
    std::optional<Date> startOfDay(int year, int month, int day) const;

private:
    TimeZone zone_;
};

} // namespace velnor
