#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// An instant is a double of seconds since 1970-01-01T00:00:00Z. Records store instants either
// as seconds since 1970 or as seconds since 2001-01-01T00:00:00Z (the reference date), so the
// conversions between the two must round-trip exactly.
constexpr double kSeconds1970To2001 = 978307200.0;

constexpr double since2001From1970(double secondsSince1970) { return secondsSince1970 - kSeconds1970To2001; }
constexpr double since1970From2001(double secondsSince2001) { return secondsSince2001 + kSeconds1970To2001; }

// Snaps an instant onto the set of values that survive since1970 -> since2001 -> since1970
// unchanged (only instants before mid-1985 with sub-microsecond parts move, by less than 1e-7 s).
// Every instant that enters the program from the clock or the file system goes through this, so
// a date stored either way compares equal to the value it came from.
double canonicalInstant(double secondsSince1970);

// A file time (for example st_mtim) or a clock reading as a canonical instant.
double instantFromTimespec(std::int64_t seconds, std::int64_t nanoseconds);
// The current wall-clock time as a canonical instant.
double nowSince1970();

enum class FractionalSeconds { optional, required, forbidden };

// ISO 8601 internet date-time: "2024-05-01T07:00:00Z", "2024-05-01T07:00:00.250+02:00",
// "...+0200". Returns seconds since 1970; absent when the text is not exactly such a date-time.
std::optional<double> parseISO8601(std::string_view text, FractionalSeconds fraction = FractionalSeconds::optional);
// UTC with "Z"; the fractional form has exactly three digits (milliseconds, truncated).
std::string formatISO8601(double secondsSince1970, bool fractionalSeconds);

// ICU date pattern ("EEE, dd MMM yyyy HH:mm:ss zzz") parsed strictly: not lenient, and the whole
// text must be consumed. Without a time-zone id the system time zone applies to patterns without
// a zone field. Returns seconds since 1970.
std::optional<double> parseDateWithPattern(std::string_view text, std::string_view pattern,
                                           std::string_view locale = "en_US_POSIX",
                                           std::optional<std::string_view> timeZoneId = std::nullopt);
// Formats with an ICU date pattern; an empty result when the pattern cannot be used.
std::string formatDateWithPattern(double secondsSince1970, std::string_view pattern,
                                  std::string_view locale = "en_US_POSIX",
                                  std::optional<std::string_view> timeZoneId = std::nullopt);

// The length of a locale's own date or time format ("Dec 14, 2026" is medium, "9:05 PM" short).
enum class DateFormatStyle { none, shortStyle, medium, longStyle, full };

// Formats with a locale's date and time styles (ICU). An empty locale is the user's time locale
// (processDisplayLocaleId, LC_TIME honoured); without a time-zone id the system time zone applies. Empty when ICU cannot build the format.
std::string formatDateWithStyles(double secondsSince1970, DateFormatStyle dateStyle, DateFormatStyle timeStyle,
                                 std::string_view locale = {},
                                 std::optional<std::string_view> timeZoneId = std::nullopt);

// The time from `now` to the instant in words of the locale, in its largest whole unit ("2 hours
// ago", "in 3 days"; years, months of 30 days, weeks, days, hours, minutes, seconds): words, so an
// empty locale is ICU's default locale, the language of the messages. Empty when ICU cannot build the format.
std::string formatRelativeDateTime(double secondsSince1970, double nowSince1970, std::string_view locale = {});

}  // namespace tandrel
