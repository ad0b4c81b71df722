#pragma once

#include <QWidget>
#include <map>
#include <string_view>

#include "base/Observable.h"
#include "settings/AppState.h"
#include "ui/preferences/AboutSection.h"
#include "ui/preferences/AdvancedSection.h"
#include "ui/preferences/AppsSection.h"
#include "ui/preferences/LocationsSection.h"

class QScrollArea;
class QVBoxLayout;

namespace tandrel {

class AppSidebarRow;
class KeyboardShortcutStore;
class PreferencesStore;

// The Preferences window: a fixed 720 × 520 window with the tabs in a 220-point sidebar on the left
// and the section of the selected tab on the right. The selected tab lives in the main-window state
// (it starts at "Preferences" at every launch and survives closing the window); the window's title
// is the tab's title. The whole content is built again when the language or the theme changes; a
// change of the text size rebuilds the sidebar's rows and the shown section, except the Appearance
// section, whose slider is being dragged. Main thread only.
class PreferencesWindow final : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        PreferencesStore& preferences;
        AppState& appState;
        KeyboardShortcutStore& shortcuts;
        FolderChooser chooseFolder = chooseFolderWithDialog;
        // The Apps section's list and re-check, and its trusted sources; without them the tab says
        // that it is not available.
        AppListEngine* engine = nullptr;
        std::shared_ptr<UserSourceTrustStore> sourceTrust;
        UnattendedTrustConfirmation confirmUnattendedTrust = confirmUnattendedTrustWithAlert;
        // The Advanced section's services; none: the tab says that it is not available.
        std::optional<AdvancedServices> advanced = std::nullopt;
        // The About section's self-update and identity; none: the tab says that it is not available.
        std::optional<AboutSectionServices> about = std::nullopt;
        // Whether an AI service is configured; without one the AI section says it is unavailable.
        bool aiServiceConfigured = false;
    };

    // The window's identifier (its object name), which the program's windows are told apart by.
    static constexpr std::string_view windowIdentifier = "tandrel.prefs";
    static constexpr int width = 720;
    static constexpr int height = 520;
    static constexpr int sidebarWidth = 220;
    static constexpr int sectionMaximumWidth = 480;

    explicit PreferencesWindow(Dependencies dependencies, QWidget* parent = nullptr);
    ~PreferencesWindow() override;

    PreferencesTab shownTab() const { return shownTab_; }
    QWidget* section() const { return section_; }
    AppSidebarRow* sidebarRow(PreferencesTab tab) const;
    // The sidebar's groups, each with its tabs in order.
    std::vector<std::vector<PreferencesTab>> sidebarGroups() const;
    // How often the sidebar's rows and the shown section were built (tests).
    int sidebarBuilds() const { return sidebarBuilds_; }
    int sectionBuilds() const { return sectionBuilds_; }
    // Runs a pending rebuild now.
    void flush();

private:
    void buildSidebar();
    void buildSection();
    void rebuildAll();
    void schedule(bool sidebar, bool section);

    Dependencies dependencies_;
    QWidget* sidebarHost_;
    QVBoxLayout* sidebarLayout_;
    QWidget* sidebarList_ = nullptr;
    std::map<PreferencesTab, AppSidebarRow*> rows_;
    QScrollArea* content_;
    QWidget* contentHost_ = nullptr;
    QWidget* section_ = nullptr;
    PreferencesTab shownTab_;
    int sidebarBuilds_ = 0;
    int sectionBuilds_ = 0;
    bool sidebarPending_ = false;
    bool sectionPending_ = false;
    bool flushQueued_ = false;
    SignalSubscription storeChanges_;
    SignalSubscription stateChanges_;
};

}  // namespace tandrel
