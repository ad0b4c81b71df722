#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/main/MainWindowCommands.h"
#include "base/Observable.h"
#include "base/Uuid.h"
#include "model/AppWithUpdate.h"
#include "settings/AppState.h"

namespace tandrel {

class AppListEngine;
class PreferencesStore;
class SelfUpdateService;
struct Settings;

// The sidebar of the main window as plain state: 13 filter rows in four sections with their
// counts, which rows the settings and the counts leave visible, and the selection kept on a
// visible row. The widget draws what it says. Main thread only.
class SidebarModel {
public:
    struct Row {
        std::string_view section;
        std::string_view label;
        std::string_view symbol;
        AppFilter filter;
        bool showsCount = true;
    };
    using Counts = std::map<AppFilter, std::int64_t>;

    static constexpr std::array<std::string_view, 4> sections = {"Updates", "Activity", "Library", "Sources"};
    // The 13 rows in sidebar order.
    static const std::array<Row, 13>& rows();

    // The counts of the rows (no key for "Recently Updated").
    static Counts computeCounts(const std::vector<AppWithUpdate>& apps, const std::set<Uuid>& ignoredAppIds,
                                const HomebrewListsState& homebrew);
    // Shown in the settings, its source switched on, and available by the counts (adoptable rows
    // only with a count above 0).
    static bool isFilterVisible(AppFilter filter, const Settings& settings, const Counts& counts);
    static bool isSectionVisible(std::string_view section, const Settings& settings, const Counts& counts);

    struct Dependencies {
        AppState& appState;
        AppListEngine& engine;
        PreferencesStore& preferences;
        std::function<HomebrewListsState()> homebrew;  // none: nothing listed
        SelfUpdateService* selfUpdate = nullptr;       // none: no self-update card
    };
    explicit SidebarModel(Dependencies dependencies);
    SidebarModel(const SidebarModel&) = delete;
    SidebarModel& operator=(const SidebarModel&) = delete;

    // Told after the counts or the selection changed, or a row's visibility may have.
    Signal<> changed;

    // The view came on screen: count, then check the selection.
    void appear();
    const Counts& counts() const { return counts_; }
    AppFilter selectedFilter() const;
    bool isVisible(AppFilter filter) const;
    bool isSectionVisible(std::string_view section) const;
    std::optional<std::int64_t> count(AppFilter filter) const;

    void recomputeCounts();
    // Moves the filter to the first visible row when the selected row is hidden.
    void ensureSelectionVisible(const std::optional<Counts>& counts = std::nullopt);
    void selectFilter(AppFilter filter);
    // The self-update card: the available version's tag while a newer version of the program is
    // available, else none.
    std::optional<std::string> selfUpdateTag() const;
    // The self-update card's click: asks for the program's own release notes.
    void openOwnReleaseNotes();
    // The Homebrew lists changed (their numbers are count inputs).
    void homebrewChanged();

private:
    // The list changed: counted again, or moved by the replaced rows alone.
    void appsChanged();

    Dependencies d_;
    Counts counts_;
    bool counted_ = false;  // counts_ holds the counts of the list as it stood
    HomebrewListsState lastHomebrew_;
    std::vector<SignalSubscription> subscriptions_;
};

}  // namespace tandrel
