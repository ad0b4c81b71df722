#include "base/LocaleFormats.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>

namespace tandrel {

namespace {

// ICU's name for a POSIX locale value: the language and territory, without the code set or the
// modifier; empty for the C and POSIX locales.
std::string icuName(std::string_view value) {
    if (value.empty() || value == "C" || value == "POSIX" || value.starts_with("C.") || value.starts_with("POSIX."))
        return {};
    const std::size_t end = value.find_first_of(".@");
    return std::string(value.substr(0, end));
}

}  // namespace

std::string displayLocaleId(LocaleCategory category, const std::function<const char*(const char*)>& environment) {
    const auto read = [&](const char* name) -> std::string_view {
        const char* value = environment ? environment(name) : std::getenv(name);
        return value ? std::string_view(value) : std::string_view();
    };
    std::string_view chosen = read("LC_ALL");
    if (chosen.empty()) chosen = read(category == LocaleCategory::time ? "LC_TIME" : "LC_NUMERIC");
    if (chosen.empty()) chosen = read("LANG");
    const std::string name = icuName(chosen);
    if (!name.empty()) return name;
    // The C locale: English dates on the 24-hour clock, day before month ("5 Mar 2026, 14:07",
    // ICU's European English; its root data spells months "M03"), and numbers without grouping.
    return std::string(category == LocaleCategory::time ? kCTimeLocaleId : kCNumericLocaleId);
}

const std::string& processDisplayLocaleId(LocaleCategory category) {
    static const std::string time = displayLocaleId(LocaleCategory::time);
    static const std::string numeric = displayLocaleId(LocaleCategory::numeric);
    return category == LocaleCategory::time ? time : numeric;
}

std::string formatCount(std::int64_t count, std::string_view locale) {
    const std::string name = locale.empty() ? processDisplayLocaleId(LocaleCategory::numeric) : std::string(locale);
    // The C locale writes a count as the C library does, its digits alone: ICU's number formatting
    // would give the same text, and its code and locale data (about a megabyte once read) would
    // stay in memory for it.
    if (name == kCNumericLocaleId) return std::to_string(count);
    UErrorCode status = U_ZERO_ERROR;
    const icu::number::FormattedNumber formatted =
        icu::number::NumberFormatter::withLocale(icu::Locale(name.c_str())).formatInt(count, status);
    std::string out;
    if (U_SUCCESS(status)) formatted.toString(status).toUTF8String(out);
    if (U_FAILURE(status) || out.empty()) return std::to_string(count);
    return out;
}

}  // namespace tandrel
