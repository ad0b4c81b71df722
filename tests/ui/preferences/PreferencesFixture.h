#pragma once

#include <QApplication>
#include <QComboBox>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main/KeyboardShortcutStore.h"
#include "base/Clock.h"
#include "base/Dates.h"
#include "base/MainExecutor.h"
#include "engine/BackgroundScheduler.h"
#include "engine/ScheduleCalendar.h"
#include "engine/UpdateEnginePreferenceBinder.h"
#include "platform/LoginItemService.h"
#include "platform/UserDefaults.h"
#include "settings/AppState.h"
#include "settings/PreferencesStore.h"
#include "engine/UpdateEngine.h"
#include "app/list/UpdateEngineListAdapter.h"
#include "sources/SourceRegistry.h"
#include "support/EngineFakes.h"
#include "support/TempDir.h"
#include "trust/UserSourceTrust.h"
#include "ui/preferences/GlassControls.h"
#include "ui/preferences/PreferencesWindow.h"
#include "ui/preferences/SettingsSectionWidget.h"
#include "ui/shell/QtApplicationControl.h"
#include "ui/shell/QtDisplayEffects.h"

namespace tandrel::test {

// The engine as the background scheduler sees it: check requests are recorded.
struct RecordingCheckTarget final : ScheduledCheckTarget {
    std::vector<std::string> requests;
    bool hasApps() const override { return true; }
    bool hasCompletedInitialScan() const override { return true; }
    void setLastAutoCheckDate(double) override {}
    void requestUpdateCheck(const std::string& reason, bool) override { requests.push_back(reason); }
};

// The Preferences window over a real settings store in a temporary configuration folder, with the
// desktop's display effects, an autostart folder of its own, a Dutch string table, the real
// background scheduler bound to the store as the program binds it (on the manual clock, at a
// Monday 10:20 in Amsterdam), and a scripted folder chooser.
struct PreferencesFixture {
    TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    double start = parseISO8601("2026-12-14T10:20:00+01:00").value_or(0);
    QtApplicationControl control;
    QtDisplayEffects effects{control};
    std::filesystem::path executable = dir.write("bin/Tandrel", "#!/bin/sh\n");
    XdgAutostartLoginItem loginItems{dir / "autostart", executable};
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(dir / "config", "com.tandrel.pro");
    std::unique_ptr<UserDefaults> global = std::make_unique<UserDefaults>(dir / "config", "NSGlobalDomain");
    std::unique_ptr<PreferencesStore> store;
    std::unique_ptr<AppState> appState;
    std::unique_ptr<KeyboardShortcutStore> shortcuts;
    ScheduleCalendar calendar{"Europe/Amsterdam", "en_US"};
    std::shared_ptr<RecordingCheckTarget> target = std::make_shared<RecordingCheckTarget>();
    std::shared_ptr<BackgroundScheduler> scheduler;
    PreferenceSubscriptions subscriptions;
    Signal<> appsChanged;
    int rearms = 0;
    std::vector<std::string> checkRequests;
    std::vector<std::string> chooserMessages;
    std::optional<std::filesystem::path> chosenFolder;  // none: the chooser is cancelled
    bool aiServiceConfigured = true;
    // The Apps section's engine (makeEngine) and trusted-source store (in memory; `failTrustWrites`
    // makes its saves fail); the alert's answer and how often it was asked.
    std::unique_ptr<UpdateHealthMonitor> health;
    std::unique_ptr<WorkerPool> pool;
    std::shared_ptr<SourceRegistry> registry = std::make_shared<SourceRegistry>();
    std::shared_ptr<UpdateEngine> engine;
    std::unique_ptr<UpdateEngineListAdapter> listEngine;  // the engine as the Apps section reads it
    std::unique_ptr<LibraryServices> library;  // when set before makeEngine: a real (empty) library
    std::optional<std::string> storedTrust;
    bool failTrustWrites = false;
    std::shared_ptr<UserSourceTrustStore> trust;
    bool confirmAnswer = false;
    int confirmations = 0;
    std::optional<AdvancedServices> advanced;  // the Advanced section's services, when a test gives them
    std::optional<AboutSectionServices> about;  // the About section's, when a test gives them
    std::unique_ptr<PreferencesWindow> window;

    PreferencesFixture();
    void makeEngine();
    ~PreferencesFixture();

    PreferencesStore::Options storeOptions();
    // Opens the window (on the tab the state holds).
    PreferencesWindow& open();
    // Runs the main executor's queue and Qt's events until both are quiet.
    void settle();
    // Joins `workers` while the manual clock moves on, so that a background task on its way to a
    // sleep on the clock still ends. Fixtures call it before the services their tasks use go.
    void joinWhileTheClockMoves(std::optional<WorkerPool>& workers);
    // The settings as a fresh store reads them from the file.
    Settings stored();
    double now() const { return start + clock.now(); }

    SettingsSectionWidget* section() const;
    // The rows of a panel of the shown section, by their labels.
    std::vector<std::string> rowLabels(const std::string& panel) const;
    GlassRow* row(const std::string& panel, const std::string& label) const;
    GlassToggleRow* toggle(const std::string& panel, const std::string& label) const;
    QComboBox* picker(const std::string& panel, const std::string& label) const;
    // Flips a switch as a click does.
    void click(GlassToggleRow* row);
    // Picks an option by its shown text, as the user does.
    static void choose(QComboBox* picker, const std::string& text);
    static std::vector<std::string> options(QComboBox* picker);
    static std::string shown(QComboBox* picker);
};

}  // namespace tandrel::test
