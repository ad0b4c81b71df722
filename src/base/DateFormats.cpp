/*
 * Turns dates into text and back: by pattern, by date and time style, or as a phrase relative to
 * another instant. Instants arrive as seconds since 1970 and are scaled to the milliseconds ICU
 * counts in. Pattern parsing and formatting share cached formatters that belong to the calling
 * thread, while the style and relative functions build their ICU object on each call. Styled dates
 * in the C time locale first try a path over the C library's calendar and fall through to ICU when
 * it declines. The formatting functions return an empty string for an instant that is not finite.
 */
#include "base/Dates.h"
#include "base/LocaleFormats.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>

// Date formats of a pattern or a locale, over ICU: the application links them, the root programs
// do not.

namespace tandrel {

namespace {

// The length is passed explicitly, so the view need not end in a null byte.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// SimpleDateFormat is costly to create and not thread-safe: a small cache per thread.
icu::SimpleDateFormat* dateFormat(std::string_view pattern, std::string_view locale,
                                  std::optional<std::string_view> timeZoneId) {
    // The cache owns the formatters and callers borrow a raw pointer. The separators keep
    // neighbouring key parts from running together, and the "tz=" prefix keeps an absent zone
    // distinct from an empty zone name.
    thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> cache;
    std::string key;
    key.append(pattern).push_back('\x1f');
    key.append(locale).push_back('\x1f');
    if (timeZoneId) key.append("tz=").append(*timeZoneId);
    if (auto found = cache.find(key); found != cache.end()) return found->second.get();

    UErrorCode status = U_ZERO_ERROR;
    auto format =
        std::make_unique<icu::SimpleDateFormat>(unicode(pattern), icu::Locale(std::string(locale).c_str()), status);
    if (U_FAILURE(status)) return nullptr;
    // Strict parsing refuses out-of-range fields such as 32 January instead of rolling them over
    // into the next month.
    format->setLenient(false);
    if (timeZoneId) {
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(unicode(*timeZoneId)));
        icu::UnicodeString id;
        // ICU answers an unknown zone name with the zone "Etc/Unknown", which behaves like GMT,
        // rather than with null. Without this test a misspelt zone would quietly give GMT times.
        // Returning here also keeps the half-configured formatter out of the cache.
        if (!zone || zone->getID(id) == icu::UnicodeString(u"Etc/Unknown")) return nullptr;
        format->adoptTimeZone(zone.release());
    }
    // The 33rd distinct key empties the whole cache, destroying every formatter handed out before
    // on this thread. A returned pointer must therefore be used before the next call to this
    // function, not kept.
    if (cache.size() >= 32) cache.clear();
    return cache.emplace(std::move(key), std::move(format)).first->second.get();
}

}  // namespace

std::optional<double> parseDateWithPattern(std::string_view text, std::string_view pattern, std::string_view locale,
                                           std::optional<std::string_view> timeZoneId) {
    icu::SimpleDateFormat* format = dateFormat(pattern, locale, timeZoneId);
    if (format == nullptr) return std::nullopt;
    const icu::UnicodeString input = unicode(text);
    icu::ParsePosition position(0);
    const UDate parsed = format->parse(input, position);
    // Both tests are needed: ICU reports success once the pattern is satisfied, even if text is
    // left over. With the pattern "yyyy", the input "2024x" stops at index 4 of 5 and is refused.
    if (position.getErrorIndex() != -1 || position.getIndex() != input.length()) return std::nullopt;
    return parsed / 1000.0;
}

std::string formatDateWithPattern(double secondsSince1970, std::string_view pattern, std::string_view locale,
                                  std::optional<std::string_view> timeZoneId) {
    icu::SimpleDateFormat* format = dateFormat(pattern, locale, timeZoneId);
    // A pattern, locale or zone that yields no formatter gives the same empty string as an instant
    // that is not finite.
    if (format == nullptr || !std::isfinite(secondsSince1970)) return {};
    icu::UnicodeString formatted;
    format->format(secondsSince1970 * 1000.0, formatted);
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

namespace {

// The C locale's dates and times (ICU's European English, kCTimeLocaleId) in the styles whose
// text needs no zone name, written from the C library's calendar: exactly ICU's text, without its
// date formatting code and locale data (about a megabyte once read) staying in memory for them.
// The zone is the system's (the C library's local time, as ICU's default zone is read from the
// same TZ and /etc/localtime) or UTC; any other zone, style or a year outside 1900-9999 (ICU's
// calendar is Julian before 1582) is left to ICU.
std::optional<std::string> cLocaleDateText(double secondsSince1970, DateFormatStyle dateStyle,
                                           DateFormatStyle timeStyle, std::optional<std::string_view> timeZoneId) {
    using enum DateFormatStyle;
    // The long and full time styles print a zone name, and no date with no time is left to ICU as
    // well.
    if (timeStyle == longStyle || timeStyle == full || (dateStyle == none && timeStyle == none)) return std::nullopt;
    // From here on an absent zone means the system's local time, and a present one must be exactly
    // "UTC".
    const bool utc = timeZoneId.has_value();
    if (utc && *timeZoneId != "UTC") return std::nullopt;
    // ICU counts whole milliseconds, and each field from them.
    const double milliseconds = std::floor(secondsSince1970 * 1000.0);
    constexpr double kFirst = -2208988800000.0;  // 1900-01-01 UTC
    constexpr double kEnd = 253402300800000.0;   // 10000-01-01 UTC
    // Written as a negated range so that NaN would fail too. The bounds also keep the conversion
    // to time_t below within range.
    if (!(milliseconds >= kFirst && milliseconds < kEnd)) return std::nullopt;
    // Rounding down matters before 1970: -0.0005 seconds becomes -1 millisecond, then second -1,
    // which is 23:59:59 on 31 December 1969 in UTC. Truncation would give midnight of the next
    // day.
    const auto whole = static_cast<std::time_t>(std::floor(milliseconds / 1000.0));
    std::tm parts{};
    if ((utc ? ::gmtime_r(&whole, &parts) : ::localtime_r(&whole, &parts)) == nullptr) return std::nullopt;
    // The range check above is in UTC, so local time can still cross a year boundary: the first
    // instant of 1900 falls in 1899 in a zone west of Greenwich.
    if (parts.tm_year < 0 || parts.tm_year > 9999 - 1900) return std::nullopt;

    static constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                                 "May",     "June",     "July",      "August",
                                                                 "September", "October", "November", "December"};
    // "Sept" has four letters because the text must equal ICU's for this locale.
    static constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar",  "Apr", "May", "Jun",
                                                                      "Jul", "Aug", "Sept", "Oct", "Nov", "Dec"};
    static constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                                  "Thursday", "Friday", "Saturday"};
    // Correct for 0 to 99 only, which covers the day, month, hour, minute and second fields passed
    // to it.
    const auto twoDigits = [](int value) {
        return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
    };
    const std::string day = std::to_string(parts.tm_mday);
    const std::string year = std::to_string(parts.tm_year + 1900);
    std::string text;
    switch (dateStyle) {
    case none: break;
    case shortStyle: text = twoDigits(parts.tm_mday) + "/" + twoDigits(parts.tm_mon + 1) + "/" + year; break;
    case medium: text = day + " " + std::string(kShortMonths[parts.tm_mon]) + " " + year; break;
    case longStyle: text = day + " " + std::string(kMonths[parts.tm_mon]) + " " + year; break;
    case full:
        text = std::string(kWeekdays[parts.tm_wday]) + ", " + day + " " + std::string(kMonths[parts.tm_mon]) + " " + year;
        break;
    }
    if (timeStyle == none) return text;
    // The joining text depends on the date style alone: 5 March 2024 at 14:07 is "05/03/2024,
    // 14:07" with short styles and "5 March 2024 at 14:07" with a long date.
    if (dateStyle != none) text += dateStyle == longStyle || dateStyle == full ? " at " : ", ";
    text += twoDigits(parts.tm_hour) + ":" + twoDigits(parts.tm_min);
    if (timeStyle == medium) text += ":" + twoDigits(parts.tm_sec);
    return text;
}

icu::DateFormat::EStyle icuStyle(DateFormatStyle style) {
    switch (style) {
    case DateFormatStyle::none: return icu::DateFormat::kNone;
    case DateFormatStyle::shortStyle: return icu::DateFormat::kShort;
    case DateFormatStyle::medium: return icu::DateFormat::kMedium;
    case DateFormatStyle::longStyle: return icu::DateFormat::kLong;
    case DateFormatStyle::full: return icu::DateFormat::kFull;
    }
    // Reached only by a value outside the enumeration; it then counts as no style.
    return icu::DateFormat::kNone;
}

}  // namespace

std::string formatDateWithStyles(double secondsSince1970, DateFormatStyle dateStyle, DateFormatStyle timeStyle,
                                 std::string_view locale, std::optional<std::string_view> timeZoneId) {
    if (!std::isfinite(secondsSince1970)) return {};
    // Dates and times follow the user's time locale (LC_TIME), which ICU's default ignores.
    const std::string name = locale.empty() ? processDisplayLocaleId(LocaleCategory::time) : std::string(locale);
    // An absent result here is not an error. It means the combination is outside what the C
    // library path covers, and ICU below produces the text.
    if (name == kCTimeLocaleId)
        if (auto text = cLocaleDateText(secondsSince1970, dateStyle, timeStyle, timeZoneId)) return std::move(*text);
    const icu::Locale chosen(name.c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), chosen));
    if (!format) return {};
    // The formatter takes ownership of the new zone. Without a zone name it keeps ICU's default
    // zone.
    if (timeZoneId) format->adoptTimeZone(icu::TimeZone::createTimeZone(unicode(*timeZoneId)));
    icu::UnicodeString formatted;
    format->format(secondsSince1970 * 1000.0, formatted);
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

std::string formatRelativeDateTime(double secondsSince1970, double nowSince1970, std::string_view locale) {
    if (!std::isfinite(secondsSince1970) || !std::isfinite(nowSince1970)) return {};
    const double difference = secondsSince1970 - nowSince1970;
    const double size = std::fabs(difference);
    struct Unit {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // Ordered from largest to smallest because the loop takes the first unit that fits. Months and
    // years are fixed lengths of 30 and 365 days, not calendar ones, so 360 days is 12 months and
    // 365 days is 1 year.
    static constexpr Unit units[] = {
        {365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH}, {7 * 86400.0, UDAT_REL_UNIT_WEEK},
        {86400.0, UDAT_REL_UNIT_DAY},        {3600.0, UDAT_REL_UNIT_HOUR},        {60.0, UDAT_REL_UNIT_MINUTE},
    };
    // Stays in force when the gap is under a minute. Amounts are cut, not rounded: 59.9 seconds
    // gives 59, and 119 seconds gives 1 minute.
    double amount = std::trunc(size);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Unit& candidate : units) {
        if (size >= candidate.seconds) {
            amount = std::trunc(size / candidate.seconds);
            unit = candidate.unit;
            break;
        }
    }
    const icu::Locale chosen = locale.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(locale).c_str());
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(chosen, nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString formatted;
    // The sign selects past or future, so it is put back on the amount here. The numeric form
    // keeps the number, as in "1 day ago" where another form could say "yesterday".
    formatter.formatNumeric(difference < 0 ? -amount : amount, unit, formatted, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

}  // namespace tandrel
