/*
 * Converts between ISO 8601 text and instants held as seconds since 1970, using plain integer
 * calendar arithmetic. Parsing moves one cursor through the text, checks each field as it is read,
 * then turns the date into a day count and takes off the zone offset. Formatting runs the other
 * way, from rounded milliseconds to days and a second of the day, and prints UTC. No state is kept
 * between calls.
 */
#include "base/Dates.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

// Instants and ISO 8601, which need no calendar library; the date formats of a pattern or a
// locale (ICU) are in DateFormats.cpp, so that a program that uses only these links no ICU.

namespace tandrel {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from 1 March, so a leap day comes last and January and February belong to
    // the year before. For 1970-01-01 this gives year 1969, era 4, year of era 369 and day of year
    // 306, hence day 135080 of the era and a result of 0.
    year -= month <= 2 ? 1 : 0;
    // The adjustment makes the division round down for negative years, so the year of the era
    // stays within 0 to 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // March to July, like August to December, lasts 153 days, so this expression yields the days
    // before each month without a table.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 146097 is the number of days in 400 Gregorian years, and 719468 the days from 0000-03-01 to
    // 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of daysFromCivil, with the same March-based year and 400-year eras.
Civil civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. On the last day of an era, 146096, it gives
    // 145999 / 365 = 399; without the corrections the result would be 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be known to be 1 to 12, since it indexes the table.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` ASCII digits at `at`.
std::optional<unsigned> digits(std::string_view text, std::size_t& at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char ch = text[at + i];
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    // The cursor moves only once all the digits have been accepted, so a failed read leaves it in
    // place.
    at += count;
    return value;
}

bool expect(std::string_view text, std::size_t& at, char ch) {
    if (at >= text.size() || text[at] != ch) return false;
    ++at;
    return true;
}

}  // namespace

// Goes to the 2001 epoch and back, so the result carries the rounding of that trip.
double canonicalInstant(double secondsSince1970) { return since1970From2001(since2001From1970(secondsSince1970)); }

double instantFromTimespec(std::int64_t seconds, std::int64_t nanoseconds) {
    return canonicalInstant(static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9);
}

double nowSince1970() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return instantFromTimespec(now.tv_sec, now.tv_nsec);
}

std::optional<double> parseISO8601(std::string_view text, FractionalSeconds fraction) {
    std::size_t at = 0;
    const auto year = digits(text, at, 4);
    if (!year || !expect(text, at, '-')) return std::nullopt;
    const auto month = digits(text, at, 2);
    if (!month || *month < 1 || *month > 12 || !expect(text, at, '-')) return std::nullopt;
    const auto day = digits(text, at, 2);
    // The month was checked first because daysInMonth relies on it. 2023-02-29 is refused here,
    // while 2024-02-29 passes.
    if (!day || *day < 1 || *day > daysInMonth(*year, *month) || !expect(text, at, 'T')) return std::nullopt;
    const auto hour = digits(text, at, 2);
    if (!hour || *hour > 23 || !expect(text, at, ':')) return std::nullopt;
    const auto minute = digits(text, at, 2);
    if (!minute || *minute > 59 || !expect(text, at, ':')) return std::nullopt;
    const auto second = digits(text, at, 2);
    // A leap second written as 60 is refused.
    if (!second || *second > 59) return std::nullopt;

    double fractionValue = 0;
    std::string_view fractionDigits;
    if (at < text.size() && text[at] == '.') {
        if (fraction == FractionalSeconds::forbidden) return std::nullopt;
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // A point must be followed by at least one digit.
        if (at == start) return std::nullopt;
        fractionDigits = text.substr(start, at - start);
        // The closest double to the decimal fraction, independent of the C locale.
        const std::string decimal = std::string("0.").append(text.substr(start, at - start));
        if (std::from_chars(decimal.data(), decimal.data() + decimal.size(), fractionValue).ec != std::errc())
            return std::nullopt;
    } else if (fraction == FractionalSeconds::required) {
        return std::nullopt;
    }

    std::int64_t offsetSeconds = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        const auto offsetHours = digits(text, at, 2);
        if (!offsetHours || *offsetHours > 23) return std::nullopt;
        // The colon is optional, so "+05:30" and "+0530" both give 19800 seconds.
        if (at < text.size() && text[at] == ':') ++at;
        const auto offsetMinutes = digits(text, at, 2);
        if (!offsetMinutes || *offsetMinutes > 59) return std::nullopt;
        // The cast to a signed type comes before the sign is applied; multiplying the unsigned sum
        // by -1 would wrap round to a large positive number.
        offsetSeconds = sign * static_cast<std::int64_t>(*offsetHours * 3600 + *offsetMinutes * 60);
    } else {
        // A time without a zone is refused rather than taken as local or UTC.
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    // The offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
    const std::int64_t whole =
        daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds;
    // Only for instants from 1970 on, because a fraction always counts forward in time. For whole
    // -1 and fraction .25 the instant is -0.75, whereas the joined text "-1.25" would be half a
    // second too early; the sum below handles that case.
    if (whole >= 0 && !fractionDigits.empty()) {
        // One rounding from the exact decimal "whole.fraction" to the closest double.
        const std::string decimal = std::to_string(whole).append(".").append(fractionDigits);
        double value = 0;
        if (std::from_chars(decimal.data(), decimal.data() + decimal.size(), value).ec == std::errc()) return value;
    }
    return static_cast<double>(whole) + fractionValue;
}

std::string formatISO8601(double secondsSince1970, bool fractionalSeconds) {
    if (!std::isfinite(secondsSince1970)) return {};
    // Round to the microsecond first so that a value read from "…05.123Z" prints .123, then
    // truncate to the millisecond.
    const double micros = std::round(secondsSince1970 * 1e6);
    auto totalMillis = static_cast<std::int64_t>(std::floor(micros / 1000.0));
    // Rounds down, as does the day division below, so the remainders stay non-negative before
    // 1970. For -0.5 seconds, -500 milliseconds becomes second -1 with 500 left over, then day -1
    // and second of day 86399, printed as 1969-12-31T23:59:59.500Z.
    std::int64_t seconds = totalMillis >= 0 ? totalMillis / 1000 : -((-totalMillis + 999) / 1000);
    const auto millis = static_cast<int>(totalMillis - seconds * 1000);
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const auto secondOfDay = static_cast<int>(seconds - days * 86400);
    const Civil date = civilFromDays(days);
    char buffer[64];
    if (fractionalSeconds) {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(date.year),
                      date.month, date.day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60, millis);
    } else {
        // The milliseconds are dropped, not rounded, so 05.999 prints as 05.
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(date.year),
                      date.month, date.day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    }
    return buffer;
}

}  // namespace tandrel
