// Which locale writes the dates and numbers the user reads, and how a count and a date come out in
// it: the C library's order of variables, LC_TIME apart from LANG, and the C locale's plain forms.
#include <gtest/gtest.h>

#include <map>
#include <string>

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

}  // namespace
}  // namespace tandrel
