/*
 * Does calendar arithmetic by handing moments to a fresh ICU calendar and converting the answer
 * back. Each method builds its calendar with makeCalendar, passes dates through toUDate and
 * fromUDate, and returns nullopt if any ICU step fails.
 */
#include "Support/Calendar.hpp"

#include <cmath>
#include <memory>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace velnor {

namespace {

std::unique_ptr<icu::Calendar> makeCalendar(const TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone that createTimeZone allocates, so nothing here
    // deletes it.
    auto calendar = std::make_unique<icu::GregorianCalendar>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone.id())), status);
    if (U_FAILURE(status))
        return nullptr;
    return calendar;
}

UDate toUDate(Date date) {
    // ICU counts milliseconds since 1970 as a double: 1.5 s after the epoch becomes 1500.0.
    return std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
}

std::optional<Date> fromUDate(UDate value) {
    if (!std::isfinite(value))
        return std::nullopt;
    return dateFromSecondsSince1970(value / 1000.0);
}

} // namespace

std::optional<Date> Calendar::addingDays(Date date, int days) const {
    auto calendar = makeCalendar(zone_);
    if (!calendar)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(toUDate(date), status);
    // Adds to the day field rather than adding 24-hour blocks, so one day across a spring clock
    // change can span 23 hours.
    calendar->add(UCAL_DATE, days, status);
    const UDate moved = calendar->getTime(status);
    // ICU calls do nothing once status holds a failure, so one check covers the whole chain.
    if (U_FAILURE(status))
        return std::nullopt;
    // Keep the sub-millisecond part that ICU drops.
    const auto rest = date.time_since_epoch() - std::chrono::duration_cast<Date::duration>(
                                                    std::chrono::duration<double, std::milli>(toUDate(date)));
    auto result = fromUDate(moved);
    if (result)
        *result += rest;
    return result;
}

std::optional<Calendar::Day> Calendar::day(Date date) const {
    auto calendar = makeCalendar(zone_);
    if (!calendar)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(toUDate(date), status);
    // ICU months start at 0, hence the + 1. The extended year needs no era: 1 BC is year 0.
    Day result{calendar->get(UCAL_EXTENDED_YEAR, status), calendar->get(UCAL_MONTH, status) + 1,
               calendar->get(UCAL_DATE, status)};
    if (U_FAILURE(status))
        return std::nullopt;
    return result;
}

std::optional<Date> Calendar::startOfDay(int year, int month, int day) const {
    auto calendar = makeCalendar(zone_);
    if (!calendar)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Drops the current time the new calendar starts with; otherwise its minutes, seconds and
    // milliseconds would survive into the result.
    calendar->clear();
    calendar->set(UCAL_EXTENDED_YEAR, year);
    calendar->set(UCAL_MONTH, month - 1);
    // ICU's default lenient mode accepts overflow: month 1, day 32 becomes 1 February.
    calendar->set(UCAL_DATE, day);
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    const UDate value = calendar->getTime(status);
    if (U_FAILURE(status))
        return std::nullopt;
    return fromUDate(value);
}

} // namespace velnor
