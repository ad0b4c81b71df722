/*
 * Turns instants in seconds since 1970 into local calendar fields and back, on top of ICU. One
 * prototype calendar is built at construction with the zone and locale, and operations work on
 * clones of it, so the const methods never change shared state. A clone is either set to an
 * instant and read field by field, or cleared, filled with fields and resolved to an instant. ICU
 * failures come out as nullopt. nextMatching uses both directions: it walks the days on one clone
 * and builds each candidate time on another.
 */
#include "engine/ScheduleCalendar.h"

#include <cmath>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace tandrel {

struct ScheduleCalendar::Impl {
    std::unique_ptr<icu::Calendar> prototype;

    // ICU calendars are not thread-safe and keep state between calls: every operation works on
    // its own copy.
    std::unique_ptr<icu::Calendar> fresh() const { return std::unique_ptr<icu::Calendar>(prototype->clone()); }
};

namespace {

// ICU dates count milliseconds while instants here count seconds: setInstant multiplies by this
// and timeOf divides by it.
constexpr double kMillisPerSecond = 1000.0;

// ICU's set calls only record fields; getTime resolves them, so a combination it cannot resolve
// shows up here.
std::optional<double> timeOf(icu::Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    const UDate date = calendar.getTime(status);
    if (U_FAILURE(status) || !std::isfinite(date)) return std::nullopt;
    return date / kMillisPerSecond;
}

bool setInstant(icu::Calendar& calendar, double instant) {
    if (!std::isfinite(instant)) return false;
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(instant * kMillisPerSecond, status);
    return U_SUCCESS(status);
}

// Takes the calendar as non-const because ICU's get may first have to compute the fields from the
// time.
std::optional<int> field(icu::Calendar& calendar, UCalendarDateFields which) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t value = calendar.get(which, status);
    if (U_FAILURE(status)) return std::nullopt;
    return value;
}

}  // namespace

ScheduleCalendar::ScheduleCalendar(std::string timeZoneId, std::string localeId) : impl_(std::make_unique<Impl>()) {
    std::unique_ptr<icu::TimeZone> zone(
        timeZoneId.empty() ? icu::TimeZone::createDefault()
                           : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
    const icu::Locale locale = localeId.empty() ? icu::Locale::getDefault() : icu::Locale(localeId.c_str());
    UErrorCode status = U_ZERO_ERROR;
    // createInstance adopts the zone even when it fails, hence the release.
    impl_->prototype.reset(icu::Calendar::createInstance(zone.release(), locale, status));
    if (U_FAILURE(status) || !impl_->prototype) {
        // ICU calls return at once when the status already holds a failure, so it must be reset
        // before the second attempt. The GMT zone is a shared object, and only a clone of it may
        // be given away.
        status = U_ZERO_ERROR;
        impl_->prototype.reset(icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale::getRoot(), status));
    }
}

ScheduleCalendar::~ScheduleCalendar() = default;

// Goes through the date fields and back instead of subtracting seconds, so days of 23 or 25 hours
// come out right.
std::optional<double> ScheduleCalendar::startOfDay(double instant) const {
    auto day = yearMonthDay(instant);
    if (!day) return std::nullopt;
    return dateFrom(*day, 0, 0, 0);
}

std::optional<ScheduleCalendar::YearMonthDay> ScheduleCalendar::yearMonthDay(double instant) const {
    auto calendar = impl_->fresh();
    if (!setInstant(*calendar, instant)) return std::nullopt;
    // The extended year carries no era, and dateFrom sets the same field, so a date survives the
    // round trip.
    auto year = field(*calendar, UCAL_EXTENDED_YEAR);
    auto month = field(*calendar, UCAL_MONTH);
    auto day = field(*calendar, UCAL_DATE);
    if (!year || !month || !day) return std::nullopt;
    // ICU counts months from 0: January is 0 there and 1 here. dateFrom subtracts the 1 again.
    return YearMonthDay{*year, *month + 1, *day};
}

std::optional<ScheduleCalendar::YearWeek> ScheduleCalendar::yearWeek(double instant) const {
    auto calendar = impl_->fresh();
    if (!setInstant(*calendar, instant)) return std::nullopt;
    // The year the week belongs to can differ from the date's own: with weeks from Monday and ISO
    // numbering, 30 December 2024 lies in week 1 of 2025.
    auto year = field(*calendar, UCAL_YEAR_WOY);
    auto week = field(*calendar, UCAL_WEEK_OF_YEAR);
    if (!year || !week) return std::nullopt;
    return YearWeek{*year, *week};
}

std::optional<double> ScheduleCalendar::dateFrom(const YearMonthDay& day, int hour, int minute, int second) const {
    auto calendar = impl_->fresh();
    // Drops the creation time the clone carries; otherwise its milliseconds, which nothing below
    // sets, would end up in the result.
    calendar->clear();
    calendar->set(UCAL_EXTENDED_YEAR, day.year);
    calendar->set(UCAL_MONTH, day.month - 1);
    calendar->set(UCAL_DATE, day.day);
    calendar->set(UCAL_HOUR_OF_DAY, hour);
    calendar->set(UCAL_MINUTE, minute);
    calendar->set(UCAL_SECOND, second);
    return timeOf(*calendar);
}

std::optional<double> ScheduleCalendar::dateFrom(const YearWeek& week, int weekday, int hour, int minute,
                                                 int second) const {
    if (weekday < 1 || weekday > 7) return std::nullopt;
    auto calendar = impl_->fresh();
    calendar->clear();
    // Month and date stay cleared, so ICU resolves the day from week and weekday. The locale's
    // first day of the week decides where weekday 1 falls: at the start of a week from Sunday, at
    // the end of one from Monday.
    calendar->set(UCAL_YEAR_WOY, week.yearForWeekOfYear);
    calendar->set(UCAL_WEEK_OF_YEAR, week.weekOfYear);
    calendar->set(UCAL_DAY_OF_WEEK, weekday);
    calendar->set(UCAL_HOUR_OF_DAY, hour);
    calendar->set(UCAL_MINUTE, minute);
    calendar->set(UCAL_SECOND, second);
    return timeOf(*calendar);
}

std::optional<double> ScheduleCalendar::addingDays(double instant, int days) const {
    auto calendar = impl_->fresh();
    if (!setInstant(*calendar, instant)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Adds calendar days, not 86400 seconds each, so the local hour stays the same across a
    // daylight-saving change.
    calendar->add(UCAL_DATE, days, status);
    if (U_FAILURE(status)) return std::nullopt;
    return timeOf(*calendar);
}

std::optional<double> ScheduleCalendar::nextMatching(double after, int hour, int minute, std::optional<int> weekday,
                                                     bool firstOfMonth) const {
    // Checked here because a lenient ICU calendar would roll 24:00 over into the next day instead
    // of failing.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
    if (weekday && (*weekday < 1 || *weekday > 7)) return std::nullopt;
    auto day = impl_->fresh();
    if (!setInstant(*day, after)) return std::nullopt;
    // Walk day by day from the day of `after`; 400 days cover every monthly window.
    for (int step = 0; step <= 400; ++step) {
        // Step 0 tests the day of `after` itself, so a time still to come today is found.
        if (step > 0) {
            UErrorCode status = U_ZERO_ERROR;
            day->add(UCAL_DATE, 1, status);
            if (U_FAILURE(status)) return std::nullopt;
        }
        auto dayOfWeek = field(*day, UCAL_DAY_OF_WEEK);
        auto dayOfMonth = field(*day, UCAL_DATE);
        auto year = field(*day, UCAL_EXTENDED_YEAR);
        auto month = field(*day, UCAL_MONTH);
        if (!dayOfWeek || !dayOfMonth || !year || !month) return std::nullopt;
        if (weekday && *dayOfWeek != *weekday) continue;
        // The first of any weekday falls on days 1 to 7: a Monday on the 3rd passes, one on the
        // 10th does not. Without a weekday, each of those seven days passes.
        if (firstOfMonth && *dayOfMonth > 7) continue;

        auto candidate = impl_->fresh();
        // With clocks going from 2:00 to 3:00, 2:30 gives 3:00 here, where ICU's default gives
        // 3:30.
        candidate->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
        candidate->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
        candidate->clear();
        candidate->set(UCAL_EXTENDED_YEAR, *year);
        candidate->set(UCAL_MONTH, *month);
        candidate->set(UCAL_DATE, *dayOfMonth);
        candidate->set(UCAL_HOUR_OF_DAY, hour);
        candidate->set(UCAL_MINUTE, minute);
        candidate->set(UCAL_SECOND, 0);
        auto instant = timeOf(*candidate);
        if (!instant) continue;
        // Strictly later: when `after` is exactly today's 14:00:00, a search for 14:00 goes on to
        // the next matching day.
        if (*instant > after) return instant;
    }
    return std::nullopt;
}

}  // namespace tandrel
