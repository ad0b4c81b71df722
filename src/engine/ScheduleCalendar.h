#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tandrel {

// The calendar the background scheduler does its date arithmetic with: the user's time zone and
// locale (the locale decides the first day of the week, which the weekly check rule depends on).
// Instants are seconds since 1970. Weekdays count 1 = Sunday to 7 = Saturday.
//
// Two policies for local times that do not exist once: the plain component conversions
// (dateFrom...) keep the calendar's default reading, while nextMatching follows the rule of the
// installation windows: a time inside a daylight-saving gap gives the first existing time after
// the gap, and a time that occurs twice gives its first occurrence.
class ScheduleCalendar {
public:
    // An empty time-zone or locale identifier means the system default.
    explicit ScheduleCalendar(std::string timeZoneId = {}, std::string localeId = {});
    ~ScheduleCalendar();
    ScheduleCalendar(const ScheduleCalendar&) = delete;
    ScheduleCalendar& operator=(const ScheduleCalendar&) = delete;

    struct YearMonthDay {
        int year = 0;
        int month = 0;  // 1 to 12
        int day = 0;
    };
    struct YearWeek {
        int yearForWeekOfYear = 0;
        int weekOfYear = 0;
    };

    std::optional<double> startOfDay(double instant) const;
    std::optional<YearMonthDay> yearMonthDay(double instant) const;
    std::optional<YearWeek> yearWeek(double instant) const;

    std::optional<double> dateFrom(const YearMonthDay& day, int hour, int minute, int second) const;
    std::optional<double> dateFrom(const YearWeek& week, int weekday, int hour, int minute, int second) const;
    std::optional<double> addingDays(double instant, int days) const;

    // The first instant later than `after` whose local time is hour:minute:00, on a day with the
    // given weekday (when set) and, with firstOfMonth, the first such weekday of its month.
    // Searches a little more than a year ahead.
    std::optional<double> nextMatching(double after, int hour, int minute, std::optional<int> weekday = std::nullopt,
                                       bool firstOfMonth = false) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel
