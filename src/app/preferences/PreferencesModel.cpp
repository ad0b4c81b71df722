/*
 * Supplies the Preferences window with the rows, labels and picker choices it shows. The row
 * builders leave out rows that do not apply to the given settings, the index functions match
 * stored values to the option tables, and SliderScale converts between stored numbers and whole
 * slider steps. Nothing is cached here, so a changed setting shows only when the functions are
 * called again.
 */
#include "app/preferences/PreferencesModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "settings/Localization.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

const PreferencesTabInfo& tabInfo(PreferencesTab tab) {
    for (const PreferencesTabInfo& info : kPreferencesTabs)
        if (info.tab == tab) return info;
    // A tab missing from the table gets the first entry, so callers always receive a valid
    // reference.
    return kPreferencesTabs.front();
}

std::string title(PreferencesTab tab) { return localized(tabInfo(tab).title); }

std::vector<PanelRow<GeneralRow>> generalPanelRows(DisplayMode mode) {
    // These four rows can all carry a divider, because every display mode adds at least one badge
    // row below them.
    std::vector<PanelRow<GeneralRow>> rows = {
        {GeneralRow::language, "Language", std::nullopt, true},
        {GeneralRow::launchAtLogin, "Launch at login", std::nullopt, true},
        {GeneralRow::displayMode, "App-Icon Display", std::nullopt, true},
        {GeneralRow::menuBarOnlyWithUpdates, "Only Show With Updates", std::nullopt, true},
    };
    // With both places shown the taskbar badge row follows, so this one needs a divider; in
    // menuBarOnly it is the last row and has none.
    if (mode != DisplayMode::dockOnly)
        rows.push_back({GeneralRow::showMenuBarBadge, "Show Tray Icon Badge", std::nullopt, mode != DisplayMode::menuBarOnly});
    if (mode != DisplayMode::menuBarOnly)
        rows.push_back({GeneralRow::showDockIconBadge, "Show Taskbar Icon Badge", std::nullopt, false});
    return rows;
}

std::string_view displayModeTitle(DisplayMode mode) {
    switch (mode) {
        case DisplayMode::dockAndMenuBar: return "Taskbar & Tray";
        case DisplayMode::dockOnly: return "Taskbar Only";
        case DisplayMode::menuBarOnly: return "Tray Only";
    }
    return "";
}

std::string languageOptionTitle(AppLanguage language) {
    switch (language) {
        case AppLanguage::system: return localized("System Default");
        case AppLanguage::en: return "English";
        case AppLanguage::ptBR: return "Portugu\u00eas (Brasil)";
        case AppLanguage::nl: return "Nederlands";
    }
    return "English";
}

std::vector<PanelRow<BehaviorRow>> behaviorPanelRows(const Settings& settings) {
    std::vector<PanelRow<BehaviorRow>> rows = {{BehaviorRow::checkAutomatically, "Check Automatically", std::nullopt, true}};
    if (settings.autoCheckForUpdates) {
        rows.push_back({BehaviorRow::customCheckSchedule, "Custom Check Schedule", "Set a specific frequency and time", true});
        if (settings.useCustomCheckSchedule) rows.push_back({BehaviorRow::schedule, "Schedule", std::nullopt, true});
    }
    rows.push_back({BehaviorRow::hideSelfManagedApps, "Hide self-managed apps", "Apps that update themselves", false});
    return rows;
}

// 604800 seconds is one week, so among the offered frequencies Weekly and Monthly pass while
// Daily, at 86400, does not.
bool showsCheckDayPicker(const Settings& settings) {
    return settings.updateCheckInterval >= 604800 && settings.autoCheckForUpdates && settings.useCustomCheckSchedule;
}

std::string twoDigitText(std::int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(value));
    return text;
}

std::optional<std::size_t> frequencyIndex(double seconds) {
    // Exact comparison works because the options are whole seconds, which a double holds exactly;
    // 3601 matches nothing and gives none.
    for (std::size_t i = 0; i < kFrequencyOptions.size(); ++i)
        if (kFrequencyOptions[i].seconds == seconds) return i;
    return std::nullopt;
}

std::optional<std::size_t> weekdayIndex(std::int64_t day) {
    for (std::size_t i = 0; i < kWeekdayOptions.size(); ++i)
        if (kWeekdayOptions[i].value == day) return i;
    return std::nullopt;
}

std::optional<std::size_t> hourIndex(std::int64_t hour) {
    // An hour is its own index, so a range check replaces the table search; 24 gives none.
    if (hour < 0 || hour > 23) return std::nullopt;
    return static_cast<std::size_t>(hour);
}

std::optional<std::size_t> minuteIndex(std::int64_t minute) {
    for (std::size_t i = 0; i < kMinuteOptions.size(); ++i)
        if (kMinuteOptions[i] == minute) return i;
    return std::nullopt;
}

// Rounded because 0.4 / 0.05 need not come out as exactly 8 in binary; the added one counts both
// ends, so the text scale has 9 positions.
int SliderScale::positions() const { return int(std::lround((maximum - minimum) / step)) + 1; }

int SliderScale::position(double value) const {
    // NaN would pass through the clamp and has no defined rounding, so it takes the first
    // position, as do infinities.
    if (!std::isfinite(value)) return 0;
    const double clamped = std::clamp(value, minimum, maximum);
    return std::clamp(int(std::lround((clamped - minimum) / step)), 0, positions() - 1);
}

double SliderScale::value(int position) const {
    position = std::clamp(position, 0, positions() - 1);
    // Rounded to the step's hundredths, so 0.85 + 3 × 0.05 is stored as 1.0, not 0.9999999.
    return std::round((minimum + position * step) * 100.0) / 100.0;
}

std::string lastPathComponent(std::string_view path) {
    std::string text(path);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Trimming stops at one character, so "//" arrives here as "/" and is returned whole; the text
    // after its slash would be empty. "/Applications/" has become "/Applications" and goes on.
    if (text == "/") return text;
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace tandrel
