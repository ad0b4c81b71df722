/*
 * Compares the free functions and slider constants behind the preferences tabs with tables of
 * literal expected values. The tests share no state; the one object built is a Settings value
 * whose interval and switches change step by step.
 */
#include "app/preferences/PreferencesModel.h"

#include <gtest/gtest.h>

#include "settings/PreferencesStore.h"

namespace tandrel {
namespace {

TEST(PreferencesModel, TabsMatchTheirRawValuesExactly) {
    // A raw value with the wrong case, an unknown name or no text gives no tab, rather than
    // falling back to a default one.
    const std::vector<std::pair<const char*, std::optional<PreferencesTab>>> cases = {
        {"about", PreferencesTab::about},   {"About", std::nullopt},
        {"general", std::nullopt},          {"preferences", PreferencesTab::preferences},
        {"tandrelAI", PreferencesTab::tandrelAI}, {"keyboardshortcuts", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [raw, tab] : cases) EXPECT_EQ(preferencesTabFromRaw(raw), tab) << raw;
    EXPECT_EQ(tabInfo(PreferencesTab::preferences).title, "Preferences");
    EXPECT_EQ(tabInfo(PreferencesTab::advanced).icon, "slider.horizontal.3");
}

TEST(PreferencesModel, SlidersStepEvenlyAndShowOutOfRangeValuesAtTheirEnds) {
    EXPECT_EQ(kTextScaleSlider.positions(), 9);
    EXPECT_EQ(kIconSizeSlider.positions(), 7);
    EXPECT_EQ(kTextScaleSlider.value(3), 1.0);  // exactly, not 0.9999999
    EXPECT_EQ(kTextScaleSlider.value(8), 1.25);
    EXPECT_EQ(kIconSizeSlider.value(2), 32);
    // With 1.0 at position 3 and 1.25 at position 8 the step is 0.05 and position 0 is 0.85. So
    // 1.12 lies 5.4 steps up and lands on 5, while 0.5 and -1 are held at 0 and 3.0 at 8.
    const std::vector<std::pair<double, int>> textPositions = {{1.0, 3}, {0.5, 0}, {3.0, 8}, {1.12, 5}, {-1, 0}};
    for (const auto& [value, position] : textPositions) EXPECT_EQ(kTextScaleSlider.position(value), position) << value;
    EXPECT_EQ(kIconSizeSlider.position(100), 6);
}

TEST(PreferencesModel, ScheduleOptionsAndTheirIndexes) {
    EXPECT_EQ(twoDigitText(0), "00");
    EXPECT_EQ(twoDigitText(7), "07");
    EXPECT_EQ(twoDigitText(23), "23");
    // Intervals are in seconds and must match an offered one: a week is entry 4, but two hours
    // gives no index, not the nearest.
    EXPECT_EQ(frequencyIndex(604800), 4u);
    EXPECT_EQ(frequencyIndex(7200), std::nullopt);
    EXPECT_EQ(minuteIndex(7), std::nullopt);
    EXPECT_EQ(hourIndex(24), std::nullopt);
    EXPECT_EQ(weekdayIndex(0), std::nullopt);

    Settings settings;
    settings.useCustomCheckSchedule = true;
    const std::vector<std::pair<double, bool>> dayPicker = {{3600, false}, {86400, false}, {604800, true}, {2592000, true}};
    for (const auto& [interval, shown] : dayPicker) {
        settings.updateCheckInterval = interval;
        EXPECT_EQ(showsCheckDayPicker(settings), shown) << interval;
    }
    // The interval is still the 30 days left by the last pass of the loop, which showed the
    // picker, so hiding it now can come only from this switch.
    settings.autoCheckForUpdates = false;
    EXPECT_FALSE(showsCheckDayPicker(settings));
}

TEST(PreferencesModel, LastPathComponents) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/Applications", "Applications"}, {"/Users/me/Apps/", "Apps"}, {"/", "/"}, {"Folder", "Folder"}, {"/a%d", "a%d"}};
    for (const auto& [path, last] : cases) EXPECT_EQ(lastPathComponent(path), last) << path;
}

}  // namespace
}  // namespace tandrel
