// The Preferences window offscreen over a temporary configuration folder: its tabs, and the
// General, Locations, Updates and Appearance sections writing through the settings store into the
// defaults file and reaching the running program (language, theme, autostart entry, scheduler).
#include <gtest/gtest.h>

#include <QTest>

#include <QApplication>
#include <QPalette>
#include <QSlider>
#include <fstream>
#include <sstream>

#include "app/preferences/PreferencesModel.h"
#include "settings/Localization.h"
#include "ui/design/AppSidebarRow.h"
#include "ui/preferences/KeyboardShortcutsPane.h"
#include "ui/preferences/AppearanceSection.h"
#include "ui/preferences/LocationsSection.h"
#include "ui/preferences/PreferencesFixture.h"
#include "ui/preferences/PreferencesSection.h"
#include "ui/preferences/SchedulePickerRow.h"
#include "ui/preferences/UpdatesSection.h"

namespace tandrel {
namespace {

using test::PreferencesFixture;
using Strings = std::vector<std::string>;

// A file that cannot be opened gives an empty string and no error, so a caller has to check that
// the file exists before it reads anything into a missing text.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- window and tabs ----

TEST(PreferencesWindow, OpensOnPreferencesWithNineTabsInThreeGroupsAndFollowsTheSelectedTab) {
    // A bare fixture: neither the engine nor the services of the Advanced and About sections are
    // set. The sidebar still lists the rows of those tabs, since the groups below don't depend on
    // what a tab can show.
    PreferencesFixture f;
    PreferencesWindow& window = f.open();

    EXPECT_EQ(window.objectName(), "tandrel.prefs");
    EXPECT_EQ(window.size(), QSize(720, 520));
    EXPECT_EQ(window.windowTitle(), "Preferences");
    using T = PreferencesTab;
    // Both the grouping and the order count: the nested vectors must be equal element by element,
    // six tabs, then two, then one.
    EXPECT_EQ(window.sidebarGroups(),
              (std::vector<std::vector<T>>{{T::preferences, T::appearance, T::keyboardShortcuts, T::locations, T::updates, T::apps},
                                           {T::tandrelAI, T::advanced},
                                           {T::about}}));
    EXPECT_TRUE(window.sidebarRow(T::preferences)->isActive());
    // The section is recognised by its class: qobject_cast gives null when the window shows
    // another kind of section, so this also catches the placeholder of a tab that has no section.
    ASSERT_NE(qobject_cast<PreferencesSection*>(window.section()), nullptr);
    EXPECT_EQ(f.rowLabels("General").front(), "Language");

    // A click on a row selects its tab; the state keeps it when the window is opened again.
    window.sidebarRow(T::locations)->click();
    f.settle();
    EXPECT_EQ(f.appState->selectedPreferencesTab(), T::locations);
    EXPECT_NE(qobject_cast<LocationsSection*>(window.section()), nullptr);
    EXPECT_EQ(window.windowTitle(), "Locations");
    EXPECT_TRUE(window.sidebarRow(T::locations)->isActive());
    EXPECT_FALSE(window.sidebarRow(T::preferences)->isActive());

    // Another window picks the tab before opening (What's New opens the shortcuts).
    f.appState->setSelectedPreferencesTab(T::keyboardShortcuts);
    // From here the test reads f.window instead of the reference taken at the first opening, so it
    // holds whether open() reuses the window or puts a new one into the unique_ptr.
    f.open();
    EXPECT_NE(qobject_cast<KeyboardShortcutsPane*>(f.window->section()), nullptr);
    EXPECT_EQ(f.window->windowTitle(), "Keyboard Shortcuts");
}

// Escape and Ctrl+W close the window from whichever control has the focus; the recorder keeps
// Escape for itself while it records.
TEST(PreferencesWindow, EscapeAndCtrlWCloseTheWindow) {
    PreferencesFixture f;
    // The first key closes the window, so the loop opens it again for the second one.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        PreferencesWindow& window = f.open();
        window.activateWindow();
        // Keyboard focus takes effect in the active window only, so the keys are not sent before
        // the window system reports the activation; without it the test stops here.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        // The keys go to a sidebar row and not to the window itself, so the test passes only if
        // the shortcut also works while a child widget holds the focus.
        QWidget* focus = window.sidebarRow(PreferencesTab::locations);
        focus->setFocus();
        QTest::keySequence(focus, keys);
        f.settle();
        EXPECT_FALSE(window.isVisible()) << keys.toString().toStdString();
    }
}

TEST(PreferencesWindow, TabsWhoseSectionIsNotBuiltSaySoInsteadOfShowingNothing) {
    // The fixture is left without an engine and with its `advanced` and `about` optionals empty.
    // These are what the three tabs below need, so each of them falls back to a single panel,
    // titled like the tab, with one explaining row.
    PreferencesFixture f;
    // Apps without the engine, and the sections of a later version.
    for (PreferencesTab tab : {PreferencesTab::apps, PreferencesTab::advanced, PreferencesTab::about}) {
        // The tab is set before the window opens, because open() shows the tab that the state
        // holds.
        f.appState->setSelectedPreferencesTab(tab);
        PreferencesWindow& window = f.open();
        auto panels = window.section()->findChildren<TitledGlassPanel*>();
        ASSERT_EQ(panels.size(), 1) << enumRawValue(tab);
        EXPECT_EQ(panels.front()->titleText()->text(), title(tab));
        auto rows = panels.front()->rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(qobject_cast<GlassRow*>(rows.front())->labelText()->text(),
                  "This section is not available in this version yet.");
    }
}

// Build counters tell a rebuild from an update in place. The Appearance section holds the slider
// that changes the size, so it has to survive its own change: a rebuild would replace the slider
// in the middle of a drag.
TEST(PreferencesWindow, TheTextSizeRebuildsTheSidebarAndTheSectionExceptTheAppearanceSection) {
    PreferencesFixture f;
    PreferencesWindow& window = f.open();
    // The counters are compared with a starting value, as how many builds the opening itself takes
    // doesn't matter here.
    const int sidebar = window.sidebarBuilds();
    const int section = window.sectionBuilds();
    f.store->setTextScale(1.1);
    f.settle();
    EXPECT_EQ(window.sidebarBuilds(), sidebar + 1);
    EXPECT_EQ(window.sectionBuilds(), section + 1);
    // The rebuilt labels carry the new size: 13 × 1.1.
    EXPECT_DOUBLE_EQ(f.row("General", "Language")->labelText()->pointSize(), 13 * 1.1);

    f.appState->setSelectedPreferencesTab(PreferencesTab::appearance);
    f.settle();
    auto* appearance = qobject_cast<AppearanceSection*>(window.section());
    ASSERT_NE(appearance, nullptr);
    // Counted afresh, since switching to the Appearance tab builds a section of its own.
    const int sectionBefore = window.sectionBuilds();
    const int sidebarBefore = window.sidebarBuilds();
    // Five quick steps of the slider from 1.0 to 1.25: each in force at once, one write 0.3 s after
    // the last.
    f.store->setTextScale(1.0);
    // One second is well past the 0.3 s write delay, so the write for the reset to 1.0 falls due
    // now and isn't counted among the slider's.
    f.clock.advance(1);
    f.settle();
    ASSERT_TRUE(f.defaults->synchronize());  // the scheduler's own save may still be under way
    const auto writes = f.defaults->fileWriteCount();
    // Position 3 stands for 1.0 and a step is 0.05, so positions 4 to 8 give 1.05, 1.10, 1.15,
    // 1.20 and 1.25.
    for (int position = 4; position <= 8; ++position) {
        appearance->textSizeSlider()->setValue(position);
        f.settle();
        EXPECT_DOUBLE_EQ(currentTextScale(), kTextScaleSlider.value(position));
        // Each step comes 0.1 s after the one before, sooner than the 0.3 s delay. The five steps
        // take 0.5 s together, so a delay counted from the first step would have written by now;
        // the unchanged count below shows that every step starts it again.
        f.clock.advance(0.1);
        f.settle();
    }
    EXPECT_EQ(f.defaults->fileWriteCount(), writes);
    // The same object, not just the same class: the slider used in the loop still belongs to the
    // section on show.
    EXPECT_EQ(window.section(), appearance);
    EXPECT_EQ(window.sectionBuilds(), sectionBefore);
    // Six and not five: the reset to 1.0 came after the counter was read and rebuilt the sidebar
    // once, and the five slider steps did so once each.
    EXPECT_EQ(window.sidebarBuilds(), sidebarBefore + 6);
    // 0.1 s has already passed since the last step, so this makes 0.35 s and the delayed write
    // falls due. It may end a little later than the clock's move, hence the wait for the count.
    // Exactly one more write means that the five values were merged into the last one, 1.25.
    f.clock.advance(0.25);
    ASSERT_TRUE(f.main.runUntil([&] { return f.defaults->fileWriteCount() == writes + 1; }));
    EXPECT_DOUBLE_EQ(f.stored().textScale, 1.25);
}

// ---- glass rows ----

TEST(GlassControls, RowsFollowTheTextScaleAndADisabledRowWritesNothing) {
    PreferencesFixture f;
    // The text scale is one value for the whole process, not part of the fixture. It is set before
    // the rows are made and put back to 1.0 at the end, so that later tests don't measure enlarged
    // text.
    setCurrentTextScale(1.25);
    TitledGlassPanel panel("Panel");
    int writes = 0;
    auto* plain = new GlassRow("Label", std::nullopt, true, nullptr);
    auto* disabled = new GlassToggleRow("Switch", std::string("Subtitle"), false, false, [&](bool) { ++writes; }, true);
    auto* picker = new GlassPickerRow("Picker", std::nullopt, false, {"A", "B"}, std::nullopt, [&](std::size_t) { ++writes; });
    panel.addRow(plain);
    panel.addRow(disabled);
    panel.addRow(picker);

    // Base sizes times 1.25: 13 gives 16.25 for a label, 11 gives 13.75 for a subtitle and for the
    // panel's title. The corner radius is no text size and stays 10.
    EXPECT_DOUBLE_EQ(plain->labelText()->pointSize(), 16.25);
    EXPECT_DOUBLE_EQ(disabled->subtitleText()->pointSize(), 13.75);
    EXPECT_DOUBLE_EQ(panel.titleText()->pointSize(), 13.75);
    EXPECT_EQ(panel.panel()->cornerRadius(), 10);
    EXPECT_EQ(panel.rows().size(), 3u);
    EXPECT_TRUE(plain->showsDivider());
    EXPECT_FALSE(picker->showsDivider());

    // Qt ignores click() on a disabled button, so the switch keeps its state and its callback
    // isn't run.
    disabled->toggle()->click();
    EXPECT_FALSE(disabled->toggle()->isChecked());
    EXPECT_TRUE(disabled->isRowDisabled());
    // A value that is no option shows no choice.
    EXPECT_EQ(picker->picker()->currentIndex(), -1);
    // Zero covers two things: the click on the disabled switch, and the making of a picker without
    // a choice, which must not report a selection. The choice of "B" then shows that the callback
    // is connected at all.
    EXPECT_EQ(writes, 0);
    PreferencesFixture::choose(picker->picker(), "B");
    EXPECT_EQ(writes, 1);
    setCurrentTextScale(1.0);
}

// ---- General ----

TEST(GeneralSection, TheBadgeRowsFollowTheDisplayModeAndTheLastRowHasNoDivider) {
    // The stored text and the shown title differ on purpose in this table: the file keeps the
    // "Dock" and "Menu Bar" wording while the picker speaks of taskbar and tray. `tail` lists the
    // badge rows expected below the four fixed ones.
    struct Case {
        const char* mode;   // stored raw value
        const char* title;  // what the picker shows
        Strings tail;
    };
    const std::vector<Case> cases = {
        {"Dock & Menu Bar", "Taskbar & Tray", {"Show Tray Icon Badge", "Show Taskbar Icon Badge"}},
        {"Dock Only", "Taskbar Only", {"Show Taskbar Icon Badge"}},
        {"Menu Bar Only", "Tray Only", {"Show Tray Icon Badge"}},
    };
    PreferencesFixture f;
    f.open();
    // Rows and pickers are looked up again after every choice, because a new display mode changes
    // which rows the panel has and a pointer from before may belong to a row that is gone.
    for (const Case& c : cases) {
        PreferencesFixture::choose(f.picker("General", "App-Icon Display"), c.title);
        f.settle();
        EXPECT_EQ(rawValue(f.store->settings().displayMode), c.mode);
        // The store's memory and the file are checked separately: stored() reads through a fresh
        // store, so a value that was changed but not saved would show up here.
        EXPECT_EQ(rawValue(f.stored().displayMode), c.mode);
        Strings expected = {"Language", "Launch at login", "App-Icon Display", "Only Show With Updates"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(f.rowLabels("General"), expected) << c.mode;
        // The divider depends on the position, not on the row: "Show Tray Icon Badge" has none in
        // the tray-only case, where it is last, but is followed by the taskbar row when both are
        // shown. "Only Show With Updates" has at least one badge row below it in each case, so it
        // keeps its divider.
        EXPECT_FALSE(f.row("General", expected.back())->showsDivider()) << c.mode;
        EXPECT_TRUE(f.row("General", "Only Show With Updates")->showsDivider());
        EXPECT_EQ(PreferencesFixture::shown(f.picker("General", "App-Icon Display")), c.title);
    }
    // Taskbar only hides the tray item; the badge switches write their settings.
    PreferencesFixture::choose(f.picker("General", "App-Icon Display"), "Taskbar Only");
    f.settle();
    EXPECT_FALSE(f.store->settings().showMenuBarIcon);
    f.click(f.toggle("General", "Show Taskbar Icon Badge"));
    f.click(f.toggle("General", "Only Show With Updates"));
    EXPECT_FALSE(f.stored().showBadgeCount);
    EXPECT_TRUE(f.stored().menuBarOnlyWithUpdates);
}

TEST(GeneralSection, ChoosingALanguageAppliesItAtOnceAndRebuildsTheWindowInIt) {
    PreferencesFixture f;
    PreferencesWindow& window = f.open();
    EXPECT_EQ(PreferencesFixture::options(f.picker("General", "Language")),
              (Strings{"System Default", "English", "Portugu\u00eas (Brasil)", "Nederlands"}));
    EXPECT_EQ(PreferencesFixture::shown(f.picker("General", "Language")), "System Default");

    PreferencesFixture::choose(f.picker("General", "Language"), "Nederlands");
    f.settle();
    EXPECT_EQ(f.store->settings().appLanguage, AppLanguage::nl);
    // A second UserDefaults on the same folder reads the file itself, so this sees what the next
    // start would find and not the value held in memory.
    EXPECT_EQ(UserDefaults(f.dir / "config", "com.tandrel.pro").stringForKey("appLanguage"), "nl");
    EXPECT_EQ(f.defaults->stringArrayForKey("AppleLanguages"), Strings{"nl"});
    EXPECT_EQ(localized("General"), "Algemeen");
    // The window is built again in Dutch; the language names stay as they are written.
    EXPECT_EQ(window.windowTitle(), "Voorkeuren");
    EXPECT_EQ(window.sidebarRow(PreferencesTab::preferences)->label(), "Voorkeuren");
    EXPECT_EQ(window.sidebarRow(PreferencesTab::appearance)->label(), "Weergave");
    // After the rebuild the panel and the row are found by their Dutch labels; the lookup goes by
    // shown text, so "General" and "Language" no longer match.
    EXPECT_EQ(PreferencesFixture::options(f.picker("Algemeen", "Taal")),
              (Strings{"Systeemstandaard", "English", "Portugu\u00eas (Brasil)", "Nederlands"}));
    EXPECT_EQ(PreferencesFixture::shown(f.picker("Algemeen", "Taal")), "Nederlands");

    PreferencesFixture::choose(f.picker("Algemeen", "Taal"), "Systeemstandaard");
    f.settle();
    EXPECT_EQ(window.windowTitle(), "Preferences");
    // Going back to the system's language removes the key. An empty list or a leftover "nl" would
    // both still be a value here and fail the check.
    EXPECT_FALSE(f.defaults->stringArrayForKey("AppleLanguages").has_value());
}

TEST(GeneralSection, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    PreferencesFixture f;
    f.open();
    const auto entry = f.loginItems.entryPath();
    // Guards the check after the click: with an entry already there, a switch that writes nothing
    // would seem to work.
    ASSERT_FALSE(std::filesystem::exists(entry));

    f.click(f.toggle("General", "Launch at login"));
    ASSERT_TRUE(std::filesystem::exists(entry));
    // The path stands in double quotes in the entry's Exec line, which is how a desktop entry
    // keeps a path with spaces as one argument.
    EXPECT_NE(readFile(entry).find("Exec=\"" + f.executable.string() + "\""), std::string::npos);
    EXPECT_TRUE(f.stored().launchAtLogin);
    EXPECT_EQ(f.loginItems.status(), LoginItemStatus::enabled);
    EXPECT_FALSE(f.store->launchAtLoginErrorMessage().has_value());

    f.click(f.toggle("General", "Launch at login"));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(f.stored().launchAtLogin);
    EXPECT_FALSE(f.toggle("General", "Launch at login")->toggle()->isChecked());

    // An entry made outside the program shows as switched on at the next start.
    ASSERT_TRUE(f.loginItems.registerItem());
    // The window goes first because it works on the store that the next line replaces; the new
    // store on the same defaults plays the part of the next start.
    f.window.reset();
    f.store = std::make_unique<PreferencesStore>(*f.defaults, f.main, f.clock, f.storeOptions());
    f.open();
    EXPECT_TRUE(f.toggle("General", "Launch at login")->toggle()->isChecked());
}

TEST(GeneralSection, SidebarSwitchesShowAndHideFiltersAndTheLastOneStaysOn) {
    PreferencesFixture f;
    f.open();
    Strings labels;
    // The expected labels come from the program's own table, so this checks that the panel shows
    // one row per entry in the table's order, not the wording.
    for (const auto& toggle : kSidebarNavigationToggles) labels.emplace_back(toggle.label);
    EXPECT_EQ(f.rowLabels("Sidebar Navigation"), labels);
    EXPECT_FALSE(f.row("Sidebar Navigation", "Other")->showsDivider());
    EXPECT_TRUE(f.row("Sidebar Navigation", "GitHub")->showsDivider());

    f.click(f.toggle("Sidebar Navigation", "Sparkle"));
    EXPECT_FALSE(f.stored().sidebarVisibleFilters.contains("sparkle"));
    // One of eighteen filters is switched off, which leaves seventeen.
    EXPECT_EQ(f.stored().sidebarVisibleFilters.size(), 17u);

    f.store->setSidebarVisibleFilters({"updates_apps"});
    f.settle();
    EXPECT_FALSE(f.toggle("Sidebar Navigation", "Sparkle")->toggle()->isChecked());
    // The only filter left on is clicked: the store refuses to empty the set, and the switch has
    // to jump back to on instead of showing a state that was not taken over.
    f.click(f.toggle("Sidebar Navigation", "Updates \u2014 Apps"));
    EXPECT_TRUE(f.toggle("Sidebar Navigation", "Updates \u2014 Apps")->toggle()->isChecked());
    EXPECT_EQ(f.store->settings().sidebarVisibleFilters, std::set<std::string>{"updates_apps"});
    EXPECT_TRUE(f.stored().sidebarVisibleFilters.contains("updates_apps"));
}

// ---- Locations ----

// Presses the symbol button of a row (remove, or add through the chooser).
void press(GlassRow* row) {
    // A null row means that no row has that label. A failed ASSERT leaves just this helper, so the
    // calling test is marked as failed but goes on.
    ASSERT_NE(row, nullptr);
    auto* button = qobject_cast<QAbstractButton*>(row->content());
    ASSERT_NE(button, nullptr);
    // The click can change the list and so remove the row it came from; callers look rows up again
    // instead of using the old pointer.
    button->click();
}

TEST(LocationsSection, FoldersAreAddedAndRemovedThroughTheChooserAndTheStore) {
    PreferencesFixture f;
    f.appState->setSelectedPreferencesTab(PreferencesTab::locations);
    f.open();
    const std::string homeApplications = (f.dir / "home" / "Applications").string();
    // Both default folders are called "Applications" and a row's label is the folder's name, so
    // the subtitle with the full path is what tells them apart.
    EXPECT_EQ(f.rowLabels("Scan Paths"), (Strings{"Applications", "Applications", "Add Scan Path\u2026"}));
    auto scanRows = f.section()->panel("Scan Paths")->rows();
    EXPECT_EQ(qobject_cast<GlassRow*>(scanRows[0])->subtitleText()->text(), "/Applications");
    EXPECT_EQ(qobject_cast<GlassRow*>(scanRows[1])->subtitleText()->text(), homeApplications);
    EXPECT_EQ(f.rowLabels("Excluded Paths"), Strings{"Add Exclusion\u2026"});

    // Cancelled: nothing changes. The same folder again (also spelled with a dot): no second row.
    // The whole row is the button: a click on its title opens the chooser as well.
    GlassRow* add = f.row("Scan Paths", "Add Scan Path\u2026");
    ASSERT_NE(add, nullptr);
    // `chosenFolder` is still empty, which the scripted chooser takes as a cancel; the recorded
    // message proves that it was opened all the same.
    QTest::mouseClick(add->labelText(), Qt::LeftButton);
    ASSERT_EQ(f.chooserMessages.size(), 1u);
    f.chosenFolder = "/./Applications";
    press(f.row("Scan Paths", "Add Scan Path\u2026"));
    f.settle();
    EXPECT_EQ(f.chooserMessages, (Strings{"Choose a folder to scan for apps", "Choose a folder to scan for apps"}));
    EXPECT_EQ(f.store->settings().scanPaths.size(), 2u);

    // A new folder whose name looks like a format is shown as it is, and stored.
    const auto odd = f.dir / "Apps %@ %d";
    std::filesystem::create_directories(odd);
    f.chosenFolder = odd;
    press(f.row("Scan Paths", "Add Scan Path\u2026"));
    f.settle();
    EXPECT_EQ(f.rowLabels("Scan Paths"), (Strings{"Applications", "Applications", "Apps %@ %d", "Add Scan Path\u2026"}));
    EXPECT_EQ(f.stored().scanPaths.size(), 3u);

    // Exclusions, by exact path.
    f.chosenFolder = f.dir / "home" / "Applications" / "Games";
    // Pressed twice with the same folder: the second time must not add another entry, as the
    // single stored path below shows. The folder is never created, so an exclusion doesn't need an
    // existing one.
    press(f.row("Excluded Paths", "Add Exclusion\u2026"));
    press(f.row("Excluded Paths", "Add Exclusion\u2026"));
    f.settle();
    EXPECT_EQ(f.chooserMessages.back(), "Choose a folder to exclude from scanning");
    EXPECT_EQ(f.stored().excludedPaths, Strings{homeApplications + "/Games"});
    EXPECT_EQ(f.rowLabels("Excluded Paths"), (Strings{"Games", "Add Exclusion\u2026"}));
    press(f.row("Excluded Paths", "Games"));
    f.settle();
    EXPECT_TRUE(f.stored().excludedPaths.empty());

    // Every scan folder removed: the list stays empty, also for the next launch.
    while (f.rowLabels("Scan Paths").size() > 1) {
        press(qobject_cast<GlassRow*>(f.section()->panel("Scan Paths")->rows().front()));
        f.settle();
    }
    EXPECT_EQ(f.rowLabels("Scan Paths"), Strings{"Add Scan Path\u2026"});
    // A store without a saved list starts with the two default folders, so an empty result from a
    // fresh store means that the empty list itself was saved.
    EXPECT_TRUE(f.stored().scanPaths.empty());
}

// ---- Updates ----

TEST(UpdatesSection, TheCustomScheduleRowWritesTheScheduleAndRearmsTheCheckTimer) {
    PreferencesFixture f;
    f.appState->setSelectedPreferencesTab(PreferencesTab::updates);
    f.open();
    EXPECT_EQ(f.rowLabels("Sources"), (Strings{"App Store", "Sparkle", "Homebrew", "GitHub Releases"}));
    EXPECT_EQ(f.rowLabels("Behavior"), (Strings{"Check Automatically", "Custom Check Schedule", "Hide self-managed apps"}));
    EXPECT_EQ(f.rearms, 0);
    // From 10:20 to 11:00 are 40 minutes, 2400 s. The manual clock isn't advanced in this test, so
    // the delays can be compared exactly.
    EXPECT_EQ(f.scheduler->checkTimerDelay(), 2400.0);  // the next full hour

    f.click(f.toggle("Behavior", "Custom Check Schedule"));
    EXPECT_EQ(f.rowLabels("Behavior"),
              (Strings{"Check Automatically", "Custom Check Schedule", "Schedule", "Hide self-managed apps"}));
    auto* schedule = f.section()->findChild<SchedulePickerRow*>();
    ASSERT_NE(schedule, nullptr);
    EXPECT_EQ(PreferencesFixture::shown(schedule->frequencyPicker()), "Hourly");
    EXPECT_EQ(schedule->dayPicker(), nullptr);
    EXPECT_EQ(PreferencesFixture::shown(schedule->hourPicker()), "09");
    EXPECT_EQ(PreferencesFixture::shown(schedule->minutePicker()), "00");
    EXPECT_EQ(PreferencesFixture::options(schedule->frequencyPicker()),
              (Strings{"Hourly", "4h", "12h", "Daily", "Weekly", "Monthly"}));
    EXPECT_EQ(PreferencesFixture::options(schedule->minutePicker()), (Strings{"00", "15", "30", "45"}));
    EXPECT_EQ(schedule->hourPicker()->count(), 24);
    EXPECT_EQ(f.rearms, 1);

    f.rearms = 0;
    PreferencesFixture::choose(schedule->frequencyPicker(), "Weekly");
    f.settle();
    // Looked up again because the weekly choice adds a weekday picker, and the row found earlier
    // may have been replaced.
    schedule = f.section()->findChild<SchedulePickerRow*>();
    ASSERT_NE(schedule->dayPicker(), nullptr);
    EXPECT_EQ(PreferencesFixture::shown(schedule->dayPicker()), "Mon");
    EXPECT_EQ(PreferencesFixture::options(schedule->dayPicker()), (Strings{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}));
    const Settings stored = f.stored();
    EXPECT_TRUE(stored.useCustomCheckSchedule);
    EXPECT_EQ(stored.updateCheckInterval, 604800);
    EXPECT_EQ(f.rearms, 1);
    // Monday 09:00 has passed (10:20): next Monday 09:00, a week less 1 h 20 min away.
    EXPECT_EQ(f.scheduler->checkTimerDelay(), 604800.0 - 4800);

    // Only the minute: one re-arming, a quarter of an hour later.
    PreferencesFixture::choose(schedule->minutePicker(), "15");
    f.settle();
    EXPECT_EQ(f.rearms, 2);
    EXPECT_EQ(f.scheduler->checkTimerDelay(), 604800.0 - 4800 + 900);
    EXPECT_EQ(f.stored().updateCheckMinute, 15);

    // Hour "00" stores 0 (and counts as set); Wednesday moves the check into this week.
    schedule = f.section()->findChild<SchedulePickerRow*>();
    PreferencesFixture::choose(schedule->hourPicker(), "00");
    PreferencesFixture::choose(schedule->dayPicker(), "Wed");
    f.settle();
    EXPECT_EQ(f.stored().updateCheckHour, 0);
    // Weekdays are stored from 1 for Sunday, so Wednesday is 4.
    EXPECT_EQ(f.stored().updateCheckDay, 4);
    // From Monday 10:20 to Wednesday 00:15: two days are 172800 s, less the 37200 s of Monday
    // already gone, plus 900 s, which makes 136500 s.
    EXPECT_EQ(f.scheduler->checkTimerDelay(), 2 * 86400.0 - (10 * 3600 + 20 * 60) + 15 * 60);

    // "Daily" hides the weekday again.
    PreferencesFixture::choose(f.section()->findChild<SchedulePickerRow*>()->frequencyPicker(), "Daily");
    f.settle();
    EXPECT_EQ(f.section()->findChild<SchedulePickerRow*>()->dayPicker(), nullptr);

    // Checking off: two rows, the schedule kept; no timer.
    f.click(f.toggle("Behavior", "Check Automatically"));
    EXPECT_EQ(f.rowLabels("Behavior"), (Strings{"Check Automatically", "Hide self-managed apps"}));
    EXPECT_FALSE(f.scheduler->hasCheckTimer());
    EXPECT_TRUE(f.stored().useCustomCheckSchedule);
    EXPECT_EQ(f.stored().updateCheckInterval, 86400);
}

TEST(UpdatesSection, AStoredMinuteThatIsNoOptionShowsNoChoiceUntilOneIsPicked) {
    PreferencesFixture f;
    f.store->setUseCustomCheckSchedule(true);
    // 7 is stored before the window opens, so the picker meets a value that is not among 00, 15,
    // 30 and 45. Still reading 7 after the opening shows that building the row doesn't write the
    // nearest option over it.
    f.store->setUpdateCheckMinute(7);
    f.appState->setSelectedPreferencesTab(PreferencesTab::updates);
    f.open();
    auto* schedule = f.section()->findChild<SchedulePickerRow*>();
    ASSERT_NE(schedule, nullptr);
    EXPECT_EQ(schedule->minutePicker()->currentIndex(), -1);
    EXPECT_EQ(f.stored().updateCheckMinute, 7);
    PreferencesFixture::choose(schedule->minutePicker(), "15");
    f.settle();
    EXPECT_EQ(f.stored().updateCheckMinute, 15);
}

TEST(UpdatesSection, SourceSwitchesForceAFreshCheckAndOpeningTheTabDoesNot) {
    PreferencesFixture f;
    f.appState->setSelectedPreferencesTab(PreferencesTab::updates);
    f.open();
    EXPECT_TRUE(f.checkRequests.empty());
    f.click(f.toggle("Sources", "Sparkle"));
    EXPECT_FALSE(f.stored().enableSparkle);
    f.click(f.toggle("Sources", "Sparkle"));
    EXPECT_TRUE(f.stored().enableSparkle);
    // One forced request for switching off and one for switching on; the exact list also rules out
    // a double request from a single click.
    EXPECT_EQ(f.checkRequests, (Strings{"preference.sources forced", "preference.sources forced"}));
    f.click(f.toggle("Behavior", "Hide self-managed apps"));
    EXPECT_TRUE(f.stored().hideSelfManagedApps);
}

// ---- Appearance ----

TEST(AppearanceSection, ThemeCardsApplyTheThemeToTheWindowsAtOnce) {
    PreferencesFixture f;
    f.appState->setSelectedPreferencesTab(PreferencesTab::appearance);
    PreferencesWindow& window = f.open();
    // Fetches the cards from the section on show at each call, since a theme change may rebuild
    // the section and leave an earlier list pointing at deleted cards.
    const auto cards = [&] { return qobject_cast<AppearanceSection*>(window.section())->cards(); };
    ASSERT_EQ(cards().size(), 4u);
    Strings titles;
    for (ThemeCard* card : cards()) {
        titles.push_back(displayName(card->mode()));
        EXPECT_EQ(card->isSelected(), card->mode() == AppearanceMode::automatic);
    }
    EXPECT_EQ(titles, (Strings{"Auto", "Light", "Dark", "Funky"}));

    struct Case {
        AppearanceMode mode;
        const char* stored;
        bool dark;
        PaletteColor window;
    };
    const std::vector<Case> cases = {
        {AppearanceMode::dark, "Dark", true, TDPalette::darkWindow},
        {AppearanceMode::funky, "Funky", true, TDPalette::funkyWindow},  // the same dark appearance, other colours
        {AppearanceMode::light, "Light", false, TDPalette::lightWindow},
    };
    for (const Case& c : cases) {
        // The enum's number serves as the index, which works because the cards stand in the enum's
        // order; the mode check after the click would catch a different order.
        ThemeCard* card = cards()[std::size_t(c.mode)];
        card->click();
        f.settle();
        EXPECT_EQ(currentAppearanceMode(), c.mode);
        EXPECT_EQ(f.defaults->stringForKey("appearanceMode"), c.stored);
        EXPECT_EQ(TDPalette::applicationIsDark(), c.dark);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), TDPalette::qcolor(c.window)) << c.stored;
        // The window is checked besides the application, because a widget with a palette of its
        // own wouldn't follow the application's.
        EXPECT_EQ(window.palette().color(QPalette::Window), TDPalette::qcolor(c.window)) << c.stored;
        for (ThemeCard* shown : cards()) EXPECT_EQ(shown->isSelected(), shown->mode() == c.mode);
    }
    // The previews keep their own colours whatever theme is in force.
    EXPECT_EQ(themePreviewColors(AppearanceMode::dark).background, (PaletteColor{0.11, 0.11, 0.11}));
    EXPECT_EQ(themePreviewColors(AppearanceMode::funky).accent, TDPalette::funkyPurple);
}

TEST(AppearanceSection, IconSizeAndListMarkersWriteAtOnce) {
    PreferencesFixture f;
    f.appState->setSelectedPreferencesTab(PreferencesTab::appearance);
    PreferencesWindow& window = f.open();
    auto* section = qobject_cast<AppearanceSection*>(window.section());
    QSlider* icons = section->iconSizeSlider();
    // Slider positions count steps of 4 from 24: position 2 is 24 + 2 × 4 = 32, and position 6,
    // the last of seven, is 48.
    EXPECT_EQ(icons->maximum() - icons->minimum() + 1, 7);  // 24, 28, ... 48
    EXPECT_EQ(icons->value(), 2);                           // 32
    icons->setValue(6);
    f.settle();
    EXPECT_EQ(f.stored().appListIconSize, 48);
    EXPECT_EQ(section->textSizeSlider()->maximum(), 8);  // 0.85 ... 1.25

    EXPECT_EQ(f.rowLabels("App List"), (Strings{"Show architecture badge", "Show up-to-date indicator"}));
    f.click(f.toggle("App List", "Show architecture badge"));
    f.click(f.toggle("App List", "Show up-to-date indicator"));
    // The two switches start in opposite states, the badge off and the indicator on, so one click
    // each turns the first on and the second off.
    EXPECT_TRUE(f.stored().showArchitectureBadge);
    EXPECT_FALSE(f.stored().showUpToDateDots);
}

}  // namespace
}  // namespace tandrel
