#include "base/Dates.h"
#include "base/LocaleFormats.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <map>
#include <memory>

// Date formats of a pattern or a locale, over ICU: the application links them, the root programs
// do not.

namespace tandrel {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// SimpleDateFormat is costly to create and not thread-safe: a small cache per thread.
icu::SimpleDateFormat* dateFormat(std::string_view pattern, std::string_view locale,
                                  std::optional<std::string_view> timeZoneId) {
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
    format->setLenient(false);
    if (timeZoneId) {
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(unicode(*timeZoneId)));
        icu::UnicodeString id;
        if (!zone || zone->getID(id) == icu::UnicodeString(u"Etc/Unknown")) return nullptr;
        format->adoptTimeZone(zone.release());
    }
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
    if (position.getErrorIndex() != -1 || position.getIndex() != input.length()) return std::nullopt;
    return parsed / 1000.0;
}

std::string formatDateWithPattern(double secondsSince1970, std::string_view pattern, std::string_view locale,
                                  std::optional<std::string_view> timeZoneId) {
    icu::SimpleDateFormat* format = dateFormat(pattern, locale, timeZoneId);
    if (format == nullptr || !std::isfinite(secondsSince1970)) return {};
    icu::UnicodeString formatted;
    format->format(secondsSince1970 * 1000.0, formatted);
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

namespace {

icu::DateFormat::EStyle icuStyle(DateFormatStyle style) {
    switch (style) {
    case DateFormatStyle::none: return icu::DateFormat::kNone;
    case DateFormatStyle::shortStyle: return icu::DateFormat::kShort;
    case DateFormatStyle::medium: return icu::DateFormat::kMedium;
    case DateFormatStyle::longStyle: return icu::DateFormat::kLong;
    case DateFormatStyle::full: return icu::DateFormat::kFull;
    }
    return icu::DateFormat::kNone;
}

}  // namespace

std::string formatDateWithStyles(double secondsSince1970, DateFormatStyle dateStyle, DateFormatStyle timeStyle,
                                 std::string_view locale, std::optional<std::string_view> timeZoneId) {
    if (!std::isfinite(secondsSince1970)) return {};
    // Dates and times follow the user's time locale (LC_TIME), which ICU's default ignores.
    const std::string name = locale.empty() ? processDisplayLocaleId(LocaleCategory::time) : std::string(locale);
    const icu::Locale chosen(name.c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), chosen));
    if (!format) return {};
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
    static constexpr Unit units[] = {
        {365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH}, {7 * 86400.0, UDAT_REL_UNIT_WEEK},
        {86400.0, UDAT_REL_UNIT_DAY},        {3600.0, UDAT_REL_UNIT_HOUR},        {60.0, UDAT_REL_UNIT_MINUTE},
    };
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
    formatter.formatNumeric(difference < 0 ? -amount : amount, unit, formatted, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

}  // namespace tandrel
