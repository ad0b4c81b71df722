// Which locale writes the dates and numbers the user reads, and how a count and a date come out in
// it: the C library's order of variables, LC_TIME apart from LANG, and the C locale's plain forms.
#include <gtest/gtest.h>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Dates.h"
#include "base/LocaleFormats.h"

namespace tandrel {
namespace {

TEST(LocaleFormats, TheLocaleOfEachCategoryFollowsTheCLibrarysOrder) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string time, numeric;
    };
    const Case cases[] = {
        {{}, "en_150", "en_US_POSIX"},
        {{{"LANG", "C.UTF-8"}}, "en_150", "en_US_POSIX"},
        {{{"LANG", "POSIX"}}, "en_150", "en_US_POSIX"},
        {{{"LANG", "de_DE.UTF-8"}}, "de_DE", "de_DE"},
        {{{"LANG", "de_DE.UTF-8@euro"}}, "de_DE", "de_DE"},
        {{{"LANG", "en_US.UTF-8"}, {"LC_TIME", "en_GB.UTF-8"}}, "en_GB", "en_US"},
        {{{"LANG", "C.UTF-8"}, {"LC_TIME", "fr_FR.UTF-8"}, {"LC_NUMERIC", "de_CH.UTF-8"}}, "fr_FR", "de_CH"},
        {{{"LANG", "en_US.UTF-8"}, {"LC_TIME", "en_GB.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, "en_150", "en_US_POSIX"},
        {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}}, "en_US", "en_US"},  // an empty variable counts as unset
    };
    for (const Case& c : cases) {
        const auto environment = [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        std::string trace;
        for (const auto& [name, value] : c.environment) trace += name + "=" + value + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(displayLocaleId(LocaleCategory::time, environment), c.time);
        EXPECT_EQ(displayLocaleId(LocaleCategory::numeric, environment), c.numeric);
    }
}

TEST(LocaleFormats, CountsAndDatesAreWrittenAsTheLocaleWritesThem) {
    EXPECT_EQ(formatCount(10133, "en_US"), "10,133");
    EXPECT_EQ(formatCount(10133, "de_DE"), "10.133");
    EXPECT_EQ(formatCount(10133, "en_US_POSIX"), "10133");
    EXPECT_EQ(formatCount(-1200, "en_US_POSIX"), "-1200");
    EXPECT_EQ(formatCount(0, "en_US"), "0");
    EXPECT_EQ(formatCount(999, "en_US"), "999");
    EXPECT_EQ(formatCount(-1200, "en_US"), "-1,200");

    // 2026-03-05 14:07 UTC: the C locale's 24-hour time, not the 12-hour US one.
    const double instant = 1772719620;
    const auto shown = [&](std::string_view locale) {
        return formatDateWithStyles(instant, DateFormatStyle::medium, DateFormatStyle::shortStyle, locale, "UTC");
    };
    EXPECT_EQ(shown(displayLocaleId(LocaleCategory::time, [](const char* name) {
                  return std::string_view(name) == "LANG" ? "C.UTF-8" : nullptr;
              })),
              "5 Mar 2026, 14:07");
    EXPECT_EQ(shown("en_US"), "Mar 5, 2026, 2:07\u202FPM");
    EXPECT_EQ(shown("en_GB"), "5 Mar 2026, 14:07");
    EXPECT_EQ(shown("de_DE"), "05.03.2026, 14:07");
}

// ICU's own text for the C locale's dates, in the named zone.
std::string icuDateText(double instant, DateFormatStyle dateStyle, DateFormatStyle timeStyle, const char* zone) {
    const auto style = [](DateFormatStyle chosen) {
        switch (chosen) {
        case DateFormatStyle::none: return icu::DateFormat::kNone;
        case DateFormatStyle::shortStyle: return icu::DateFormat::kShort;
        case DateFormatStyle::medium: return icu::DateFormat::kMedium;
        case DateFormatStyle::longStyle: return icu::DateFormat::kLong;
        case DateFormatStyle::full: return icu::DateFormat::kFull;
        }
        return icu::DateFormat::kNone;
    };
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        style(dateStyle), style(timeStyle), icu::Locale(std::string(kCTimeLocaleId).c_str())));
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    icu::UnicodeString formatted;
    format->format(instant * 1000.0, formatted);
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

// The system's zone for the test's length, as both read it at a process's start: the C library
// from TZ, ICU its default zone (read once, so it is set here too).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) : icuBefore_(icu::TimeZone::createDefault()) {
        if (const char* before = std::getenv("TZ")) before_ = before;
        ::setenv("TZ", zone, 1);
        ::tzset();
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    }
    ~ScopedTimeZone() {
        if (before_) ::setenv("TZ", before_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
        icu::TimeZone::adoptDefault(icuBefore_);
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    icu::TimeZone* icuBefore_;
    std::optional<std::string> before_;
};

// The C locale's dates are written without ICU in the styles that name no zone: the text must be
// ICU's own, in the system's zone and in UTC, for every month's name, a leap day, both sides of
// daylight-saving changes, zones a half or three quarters of an hour off, fractions of a second
// and the ends of the years written that way.
TEST(LocaleFormats, TheCLocalesDatesAreIcusOwnText) {
    using enum DateFormatStyle;
    const double instants[] = {
        1704067200,       // 2024-01-01 00:00:00 UTC
        1706745600.5,     // 2024-02-01 00:00:00.5
        1709164800,       // 2024-02-29 00:00:00
        1710053999,       // 2024-03-10 06:59:59: New York's clocks go forward a second later
        1710054000,
        1711846799,       // 2024-03-30 23:59:59
        1711846800,       // 2024-03-31 01:00:00 UTC: Berlin's clocks go forward
        1713571200,       // 2024-04-20
        1715990400,       // 2024-05-18
        1718409600,       // 2024-06-15
        1721001600,       // 2024-07-15
        1723680000,       // 2024-08-15
        1725580020,       // 2024-09-05 23:47:00
        1729990799,       // 2024-10-27 00:59:59 UTC: Berlin's clocks go back a second later
        1729990800,
        1730598060.999,   // 2024-11-03 01:41:00.999
        1734998399,       // 2024-12-23 23:59:59
        0,                // 1970-01-01
        -0.25,            // a quarter of a second before it
        2147483648,       // 2038-01-19 03:14:08, past 32 bits
        -2208988800,      // 1900-01-01 00:00:00 UTC (the year before it west of Greenwich)
        -2208988801,      // outside the years written without ICU
        253402300799,     // 9999-12-31 23:59:59 UTC
        253402300800,     // 10000-01-01
    };
    const DateFormatStyle dateStyles[] = {none, shortStyle, medium, longStyle, full};
    const DateFormatStyle timeStyles[] = {none, shortStyle, medium};
    const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe",
                           "Pacific/Chatham"};
    std::size_t comparedZones = 0;
    for (const char* zone : zones) {
        // The C library reads a zone from the system's time-zone files (UTC needs none).
        if (std::string_view(zone) != "UTC" && !std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / zone))
            continue;
        ++comparedZones;
        const ScopedTimeZone system(zone);
        for (const double instant : instants)
            for (const DateFormatStyle dateStyle : dateStyles)
                for (const DateFormatStyle timeStyle : timeStyles) {
                    if (dateStyle == none && timeStyle == none) continue;
                    SCOPED_TRACE(std::string(zone) + " " + std::to_string(instant) + " styles " +
                                 std::to_string(static_cast<int>(dateStyle)) + "/" +
                                 std::to_string(static_cast<int>(timeStyle)));
                    const std::string expected = icuDateText(instant, dateStyle, timeStyle, zone);
                    EXPECT_EQ(formatDateWithStyles(instant, dateStyle, timeStyle, kCTimeLocaleId), expected);
                    EXPECT_EQ(formatDateWithStyles(instant, dateStyle, timeStyle, kCTimeLocaleId, "UTC"),
                              icuDateText(instant, dateStyle, timeStyle, "UTC"));
                }
    }
    if (comparedZones == 1) GTEST_SKIP() << "no time-zone files in /usr/share/zoneinfo: compared in UTC only";
}

}  // namespace
}  // namespace tandrel
