/*
 * Converts points in time to and from numbers of seconds, ISO 8601 text and text laid out by ICU.
 * Numeric input and ICU's parse results pass through one range check in dateFromNanoseconds, while
 * parseIso8601 works in integers and applies the same limit itself. ICU counts milliseconds in a
 * double, so its calls are wrapped by toUDate and fromUDate. The recording timestamps rest on
 * formatDate and parseDate, which build a DateFormatter for a single call. Text that does not
 * parse gives nullopt, but a formatter that cannot be made throws.
 */
#include "Support/Dates.hpp"

#include "Support/Error.hpp"
#include "Support/IcuText.hpp"

#include <cmath>
#include <cstdio>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

namespace velnor {

namespace {

namespace ch = std::chrono;

// Whole seconds that fit in Date's nanosecond count, with a margin for the fraction.
constexpr std::int64_t kMaxWholeSeconds = 9'223'372'035;

using icutext::fromIcu;
using icutext::toIcu;

// ICU answers an identifier it does not know with a placeholder zone rather than null, so callers
// that take outside input must also ask isUnknownZone.
std::unique_ptr<icu::TimeZone> icuZone(const std::string& id) {
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(toIcu(id)));
}

bool isUnknownZone(const icu::TimeZone& zone) {
    icu::UnicodeString id;
    zone.getID(id);
    return id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID);
}

// The range is tested before llroundl, whose result is unspecified for a value that does not fit.
// Infinities and NaN are refused first, since a comparison with NaN is false and would let it
// through.
std::optional<Date> dateFromNanoseconds(long double count) {
    if (!std::isfinite(count) || std::fabs(count) > static_cast<long double>(kMaxWholeSeconds) * 1e9L)
        return std::nullopt;
    return Date(ch::duration_cast<Date::duration>(ch::nanoseconds(std::llroundl(count))));
}

// The double keeps the part below a millisecond as a fraction: 1.5 ms after 1970 gives 1.5.
double toUDate(Date date) {
    return ch::duration<double, std::milli>(date.time_since_epoch()).count();
}

std::optional<Date> fromUDate(double udate) {
    return dateFromNanoseconds(static_cast<long double>(udate) * 1e6L);
}

// Shared by both ways of making a formatter; `what` is the pattern or the locale that failed, and
// the ICU error name follows it in the message.
[[noreturn]] void formatterFailure(std::string_view what, UErrorCode status) {
    throw Error("Не удалось создать форматер дат (" + std::string(what) + ": " + u_errorName(status) + ")",
                VelnorErrorCode::dateFormatterUnavailable, nullptr, "DateFormatterError");
}

icu::DateFormat::EStyle icuStyle(DateFormatter::Style style) {
    switch (style) {
    case DateFormatter::Style::none:
        return icu::DateFormat::kNone;
    case DateFormatter::Style::shortStyle:
        return icu::DateFormat::kShort;
    case DateFormatter::Style::mediumStyle:
        return icu::DateFormat::kMedium;
    case DateFormatter::Style::longStyle:
        return icu::DateFormat::kLong;
    case DateFormatter::Style::fullStyle:
        return icu::DateFormat::kFull;
    }
    return icu::DateFormat::kNone;
}

// Reads exactly `count` ASCII digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    // `pos` moves only when all digits were read, but `value` may already hold a partial number on
    // failure, so callers must not use it then.
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

// Leaves `pos` alone on a mismatch, which lets parseIso8601 try 'Z' first and then look for a sign
// at the same place.
bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

TimeZone TimeZone::utc() {
    return TimeZone("UTC");
}

TimeZone TimeZone::current() {
    // Asks the host itself, because ICU's default zone is cached and would miss a change made
    // while the program runs.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    if (!zone || isUnknownZone(*zone))
        return utc();
    icu::UnicodeString id;
    zone->getID(id);
    return TimeZone(fromIcu(id));
}

std::optional<TimeZone> TimeZone::named(std::string_view id) {
    if (id.empty())
        return std::nullopt;
    std::unique_ptr<icu::TimeZone> zone = icuZone(std::string(id));
    if (!zone || isUnknownZone(*zone))
        return std::nullopt;
    // The identifier is kept as the caller spelled it, and equality compares that text, so two
    // names of one zone are unequal.
    return TimeZone(std::string(id));
}

int TimeZone::secondsFromGmt(Date date) const {
    std::unique_ptr<icu::TimeZone> zone = icuZone(id_);
    std::int32_t raw = 0;
    std::int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // `false` says the time given is UTC, not local. ICU returns the standard offset and the
    // daylight saving part separately in milliseconds: 3600000 and 3600000 make 7200 seconds.
    zone->getOffset(toUDate(date), false, raw, dst, status);
    if (U_FAILURE(status))
        return 0;
    return (raw + dst) / 1000;
}

Date referenceDate() {
    return Date(ch::seconds(kReferenceDateUnixSeconds));
}

double secondsSince1970(Date date) {
    const auto ns = ch::duration_cast<ch::nanoseconds>(date.time_since_epoch()).count();
    return static_cast<double>(ns) / 1e9;
}

double secondsSinceReferenceDate(Date date) {
    const auto ns = ch::duration_cast<ch::nanoseconds>(date.time_since_epoch()).count();
    // Subtracting as integers before the change to double keeps small distances: 1 ns after the
    // reference date gives 1e-9, where converting first would round it away to 0.
    return static_cast<double>(ns - kReferenceDateUnixSeconds * 1'000'000'000) / 1e9;
}

std::optional<Date> dateFromSecondsSince1970(double s) {
    return dateFromNanoseconds(static_cast<long double>(s) * 1e9L);
}

std::optional<Date> dateFromSecondsSinceReferenceDate(double s) {
    // The shift to 1970 comes before the range check, so the limit applies to the Unix count; an
    // input of 0 becomes 978307200 seconds.
    return dateFromNanoseconds((static_cast<long double>(s) + kReferenceDateUnixSeconds) * 1e9L);
}

std::string formatIso8601(Date date, IsoFraction fraction) {
    // Rounding down, not toward zero, keeps the remainder from being negative before 1970: half a
    // second before it splits into 23:59:59 of 1969-12-31 plus 500 milliseconds.
    const auto wholeSeconds = ch::floor<ch::seconds>(date);
    const auto day = ch::floor<ch::days>(wholeSeconds);
    const ch::year_month_day ymd(day);
    const ch::hh_mm_ss<ch::seconds> time(wholeSeconds - day);
    char buffer[40];
    int length =
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()));
    if (fraction == IsoFraction::milliseconds) {
        const auto millis = ch::duration_cast<ch::milliseconds>(date - wholeSeconds).count();
        length += std::snprintf(buffer + length, sizeof buffer - static_cast<std::size_t>(length), ".%03d",
                                static_cast<int>(millis));
    }
    return std::string(buffer, static_cast<std::size_t>(length)) + "Z";
}

std::optional<Date> parseIso8601(std::string_view text, std::optional<IsoFraction> fraction) {
    std::size_t pos = 0;
    int y, mo, d, h, mi, s;
    if (!readDigits(text, pos, 4, y) || !expect(text, pos, '-') || !readDigits(text, pos, 2, mo) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, d) || !expect(text, pos, 'T') ||
        !readDigits(text, pos, 2, h) || !expect(text, pos, ':') || !readDigits(text, pos, 2, mi) ||
        !expect(text, pos, ':') || !readDigits(text, pos, 2, s))
        return std::nullopt;
    const ch::year_month_day ymd{ch::year(y), ch::month(static_cast<unsigned>(mo)),
                                 ch::day(static_cast<unsigned>(d))};
    // The field widths alone would admit 30 February or hour 24, so the calendar date and each
    // time field are checked here. A leap second written as 60 is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;

    std::int64_t fractionNanos = 0;
    const bool hasFraction = pos < text.size() && text[pos] == '.';
    if (hasFraction) {
        ++pos;
        std::size_t digits = 0;
        // Worth of the first fraction digit in nanoseconds, divided by ten after each one: ".123"
        // adds 100000000, 20000000 and 3000000. The ninth digit is worth 1, and a tenth is refused
        // rather than dropped.
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (++digits > 9)
                return std::nullopt;
            fractionNanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (digits == 0)
            return std::nullopt;
    }
    // Only the presence of a fraction is compared, not its length, so ".5" also satisfies
    // `milliseconds`.
    if (fraction && hasFraction != (*fraction == IsoFraction::milliseconds))
        return std::nullopt;

    int offsetSeconds = 0;
    if (expect(text, pos, 'Z')) {
        // UTC
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!readDigits(text, pos, 2, oh))
            return std::nullopt;
        if (pos < text.size() && text[pos] == ':')
            ++pos;
        if (!readDigits(text, pos, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    // Anything left after the zone makes the whole text invalid.
    if (pos != text.size())
        return std::nullopt;

    // The offset is subtracted because local time runs ahead of UTC for "+": 19:47:20+03:00
    // becomes 16:47:20 UTC. Counting in 64-bit seconds lets year 9999 be computed and then refused
    // below, before the conversion to nanoseconds could overflow.
    const std::int64_t whole =
        static_cast<std::int64_t>(ch::sys_days(ymd).time_since_epoch().count()) * 86'400 + h * 3600 +
        mi * 60 + s - offsetSeconds;
    if (whole > kMaxWholeSeconds || whole < -kMaxWholeSeconds)
        return std::nullopt;
    return Date(ch::duration_cast<Date::duration>(ch::seconds(whole) + ch::nanoseconds(fractionNanos)));
}

struct DateFormatter::Impl {
    std::unique_ptr<icu::DateFormat> format;
};

namespace {

// Takes ownership of `format` at once, so it is freed if a later step throws; the formatter in
// turn owns the zone it adopts. Turning leniency off makes parsing refuse day 32 of a month
// instead of rolling it into the next.
std::unique_ptr<icu::DateFormat> configured(icu::DateFormat* format, const TimeZone& zone) {
    std::unique_ptr<icu::DateFormat> owned(format);
    owned->adoptTimeZone(icu::TimeZone::createTimeZone(toIcu(zone.id())));
    owned->setLenient(false);
    return owned;
}

} // namespace

DateFormatter::DateFormatter(std::string_view pattern, const TimeZone& zone, std::string_view locale)
    : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    auto* format =
        new icu::SimpleDateFormat(toIcu(pattern), icu::Locale(std::string(locale).c_str()), status);
    // ICU reports a bad pattern through `status` while the object already exists, so it must be
    // deleted before the throw.
    if (U_FAILURE(status)) {
        delete format;
        formatterFailure(pattern, status);
    }
    impl_->format = configured(format, zone);
}

DateFormatter::DateFormatter(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

DateFormatter DateFormatter::styled(Style date, Style time, const TimeZone& zone, std::string_view locale) {
    icu::DateFormat* format = icu::DateFormat::createDateTimeInstance(
        icuStyle(date), icuStyle(time), icu::Locale(std::string(locale).c_str()));
    // This factory signals failure by null and gives no status, so a fixed one stands in for the
    // message.
    if (!format)
        formatterFailure(locale, U_UNSUPPORTED_ERROR);
    auto impl = std::make_unique<Impl>();
    impl->format = configured(format, zone);
    return DateFormatter(std::move(impl));
}

// Defaulted here and not in the header, because destroying or replacing `impl_` needs the complete
// Impl.
DateFormatter::~DateFormatter() = default;
DateFormatter::DateFormatter(DateFormatter&&) noexcept = default;
DateFormatter& DateFormatter::operator=(DateFormatter&&) noexcept = default;

std::string DateFormatter::format(Date date) const {
    icu::UnicodeString out;
    impl_->format->format(toUDate(date), out);
    return fromIcu(out);
}

std::optional<Date> DateFormatter::parse(std::string_view text) const {
    const icu::UnicodeString input = toIcu(text);
    icu::ParsePosition position(0);
    const UDate udate = impl_->format->parse(input, position);
    // The returned number cannot tell a failure from a real date, so the position decides. It must
    // reach the end of the input, counted in UTF-16 units: "2026/12/16 x" read with "yyyy/MM/dd"
    // stops at 10 of 12 and gives none.
    if (position.getErrorIndex() >= 0 || position.getIndex() == 0 || position.getIndex() != input.length())
        return std::nullopt;
    return fromUDate(udate);
}

std::string formatDate(Date date, std::string_view pattern, const TimeZone& zone, std::string_view locale) {
    // Creates a formatter each time, so a caller with many dates does better to keep one
    // DateFormatter.
    return DateFormatter(pattern, zone, locale).format(date);
}

std::optional<Date> parseDate(std::string_view text, std::string_view pattern, const TimeZone& zone,
                              std::string_view locale) {
    return DateFormatter(pattern, zone, locale).parse(text);
}

// The text carries no zone and drops fractions of a second, so it must be read back with the same
// zone: a time written at UTC+3 but parsed as UTC comes out three hours late.
std::string formatRecordingTimestamp(Date date, const TimeZone& zone) {
    return formatDate(date, kRecordingTimestampPattern, zone);
}

std::optional<Date> parseRecordingTimestamp(std::string_view text, const TimeZone& zone) {
    return parseDate(text, kRecordingTimestampPattern, zone);
}

} // namespace velnor
