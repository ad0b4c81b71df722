#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/AppState.h"
#include "settings/DisplaySettings.h"

namespace tandrel {

struct Settings;

// ---- the window's tabs ----

// One tab of the Preferences window: its sidebar label (an English text, looked up when shown),
// its symbol and the sidebar group it sits in (1 to 3; groups are kept apart by space only).
struct PreferencesTabInfo {
    PreferencesTab tab;
    std::string_view title;
    std::string_view icon;
    int group;
};

// Every tab in sidebar order.
inline constexpr std::array<PreferencesTabInfo, 9> kPreferencesTabs = {{
    {PreferencesTab::preferences, "Preferences", "gearshape", 1},
    {PreferencesTab::appearance, "Appearance", "paintbrush", 1},
    {PreferencesTab::keyboardShortcuts, "Keyboard Shortcuts", "keyboard", 1},
    {PreferencesTab::locations, "Locations", "folder", 1},
    {PreferencesTab::updates, "Updates", "arrow.clockwise", 1},
    {PreferencesTab::apps, "Apps", "app.badge", 1},
    {PreferencesTab::tandrelAI, "Tandrel AI", "brain", 2},
    {PreferencesTab::advanced, "Advanced", "slider.horizontal.3", 2},
    {PreferencesTab::about, "About", "info.circle", 3},
}};

const PreferencesTabInfo& tabInfo(PreferencesTab tab);
// The tab's title in the chosen language (also the window's title while it is shown).
std::string title(PreferencesTab tab);
// The tab of a raw value, matched exactly ("about" is a tab, "About" and "general" are none).
inline std::optional<PreferencesTab> preferencesTabFromRaw(std::string_view raw) {
    return enumFromRawValue<PreferencesTab>(raw);
}

// ---- rows of a settings panel ----

// One row of a panel: what it edits, its label and subtitle (English texts) and whether a divider
// runs under it.
template <class Row>
struct PanelRow {
    Row row;
    std::string_view label;
    std::optional<std::string_view> subtitle;
    bool showDivider = false;

    bool operator==(const PanelRow&) const = default;
};

// ---- General ----

enum class GeneralRow { language, launchAtLogin, displayMode, menuBarOnlyWithUpdates, showMenuBarBadge, showDockIconBadge };

// The "General" panel's rows for a display mode: the menu-bar badge only where a menu-bar item
// shows, the Dock badge only where the Dock icon shows, and no divider under the last row.
std::vector<PanelRow<GeneralRow>> generalPanelRows(DisplayMode mode);
// What the display-mode picker shows for a mode, in this desktop's words (the stored raw values
// keep their own spelling): "Taskbar & Tray", "Taskbar Only", "Tray Only".
std::string_view displayModeTitle(DisplayMode mode);

// The language options in menu order, and the text shown for each: "System Default" in the
// interface language; the language names as they are written in every language.
inline constexpr std::array<AppLanguage, 4> kLanguageOptions = {AppLanguage::system, AppLanguage::en,
                                                                AppLanguage::ptBR, AppLanguage::nl};
std::string languageOptionTitle(AppLanguage language);

inline constexpr std::array<DisplayMode, 3> kDisplayModeOptions = {DisplayMode::dockAndMenuBar, DisplayMode::dockOnly,
                                                                   DisplayMode::menuBarOnly};

// A switch of the "Sidebar Navigation" panel: the sidebar filter it shows or hides.
struct SidebarFilterToggle {
    std::string_view label;
    AppFilter filter;
    bool showDivider;
};
inline constexpr std::array<SidebarFilterToggle, 12> kSidebarNavigationToggles = {{
    {"Updates \u2014 Apps", AppFilter::updatesApps, true},
    {"Updates \u2014 Command Line", AppFilter::updatesCommandLine, true},
    {"Up to Date", AppFilter::upToDate, true},
    {"Recently Updated", AppFilter::recentlyUpdated, true},
    {"Ignored", AppFilter::ignored, true},
    {"Library \u2014 Apps", AppFilter::libraryApps, true},
    {"Library \u2014 Command Line", AppFilter::libraryCommandLine, true},
    {"App Store", AppFilter::appStore, true},
    {"Homebrew", AppFilter::homebrew, true},
    {"Sparkle", AppFilter::sparkle, true},
    {"GitHub", AppFilter::github, true},
    {"Other", AppFilter::unknown, false},
}};

// ---- Updates ----

enum class UpdatesSourceRow { appStore, sparkle, homebrew, github };
inline constexpr std::array<PanelRow<UpdatesSourceRow>, 4> kUpdatesSourceRows = {{
    {UpdatesSourceRow::appStore, "App Store", std::nullopt, true},
    {UpdatesSourceRow::sparkle, "Sparkle", std::nullopt, true},
    {UpdatesSourceRow::homebrew, "Homebrew", std::nullopt, true},
    {UpdatesSourceRow::github, "GitHub Releases", std::nullopt, false},
}};

enum class BehaviorRow { checkAutomatically, customCheckSchedule, schedule, hideSelfManagedApps };
// The "Behavior" panel's rows for the settings in force: the custom-schedule switch only while
// checks run automatically, the schedule row only while the custom schedule is on too.
std::vector<PanelRow<BehaviorRow>> behaviorPanelRows(const Settings& settings);
// Whether the check schedule shows its weekday picker (weekly and monthly checks).
bool showsCheckDayPicker(const Settings& settings);

// ---- the schedule row ----

struct FrequencyOption {
    std::string_view title;  // an English text, looked up when shown
    double seconds;
};
inline constexpr std::array<FrequencyOption, 6> kFrequencyOptions = {{
    {"Hourly", 3600},
    {"4h", 14400},
    {"12h", 43200},
    {"Daily", 86400},
    {"Weekly", 604800},
    {"Monthly", 2592000},
}};

struct WeekdayOption {
    std::int64_t value;      // 1 = Sunday ... 7 = Saturday
    std::string_view title;  // shown as it is
};
inline constexpr std::array<WeekdayOption, 7> kWeekdayOptions = {{
    {1, "Sun"}, {2, "Mon"}, {3, "Tue"}, {4, "Wed"}, {5, "Thu"}, {6, "Fri"}, {7, "Sat"},
}};

inline constexpr std::array<std::int64_t, 4> kMinuteOptions = {0, 15, 30, 45};
// Hours are 0 to 23. Hours and minutes are shown with two digits ("00", "07", "23").
std::string twoDigitText(std::int64_t value);

// The index of `value` among the options, or none when it is not one of them (the picker then
// shows no choice and the stored value stays until the user picks one).
std::optional<std::size_t> frequencyIndex(double seconds);
std::optional<std::size_t> weekdayIndex(std::int64_t day);
std::optional<std::size_t> hourIndex(std::int64_t hour);
std::optional<std::size_t> minuteIndex(std::int64_t minute);

// ---- Appearance ----

inline constexpr std::array<AppearanceMode, 4> kThemeCardModes = {AppearanceMode::automatic, AppearanceMode::light,
                                                                  AppearanceMode::dark, AppearanceMode::funky};

// A slider over evenly spaced values: the steps are whole positions 0 ... count - 1.
struct SliderScale {
    double minimum;
    double maximum;
    double step;

    int positions() const;
    // The position nearest to `value`; a value outside the range shows at its nearest end.
    int position(double value) const;
    double value(int position) const;
};
inline constexpr SliderScale kTextScaleSlider{0.85, 1.25, 0.05};
inline constexpr SliderScale kIconSizeSlider{24, 48, 4};

// ---- Locations ----

// The last component of a folder's path ("/Applications" gives "Applications", "/" gives "/"),
// shown as it is.
std::string lastPathComponent(std::string_view path);

}  // namespace tandrel
