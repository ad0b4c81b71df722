#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tandrel {

// The locale that dates and numbers shown to the user are written in, chosen as the C library
// chooses it for one category: LC_ALL when set, else the category's own variable (LC_TIME for
// dates and times, LC_NUMERIC for numbers), else LANG. "de_DE.UTF-8@euro" names ICU's "de_DE".
// The C and POSIX locales (and no variable at all) write dates in English on the 24-hour clock
// ("5 Mar 2026, 14:07"), and numbers without grouping ("10133"), as the C library does.
enum class LocaleCategory { time, numeric };

// ICU's names of the locales that write dates and numbers as the C locale does.
inline constexpr std::string_view kCTimeLocaleId = "en_150";
inline constexpr std::string_view kCNumericLocaleId = "en_US_POSIX";

// `environment` reads a variable (nullptr or "" when it is not set); the process's environment
// when not given.
std::string displayLocaleId(LocaleCategory category,
                            const std::function<const char*(const char*)>& environment = {});

// The process's choice for the category, read from its environment once.
const std::string& processDisplayLocaleId(LocaleCategory category);

// A count as the user's locale writes it: "10,133" (en_US), "10.133" (de_DE), "10133" (C).
// `locale` empty: the process's numeric locale. Every count the program shows goes through it.
std::string formatCount(std::int64_t count, std::string_view locale = {});

}  // namespace tandrel
