/*
 * Keeps the sidebar's counts, row visibility and selection in step with the app list, the
 * preferences, the Homebrew lists and the app state. Signals from those sources either trigger a
 * full count, move the existing counts by the replaced rows, or only recheck visibility. After new
 * counts the selection is checked against them, and then changed tells the view to redraw. The
 * selected filter itself lives in AppState, so a selection made here comes back through that
 * object's signal. The static functions work from their arguments alone, and the members feed them
 * the current settings and counts.
 */
#include "app/main/SidebarModel.h"

#include "selfupdate/SelfUpdateService.h"

#include <algorithm>

#include "app/list/AppListEngine.h"
#include "app/list/AppListView.h"
#include "engine/AppFilterEngine.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

// The source switch a filter needs, if any.
bool sourceSwitchOn(AppFilter filter, const Settings& settings) {
    // The Homebrew filters share one switch, so turning it off hides them together; filters
    // without a switch, such as the library ones, pass.
    switch (filter) {
        case AppFilter::appStore: return settings.enableAppStore;
        case AppFilter::sparkle: return settings.enableSparkle;
        case AppFilter::homebrew:
        case AppFilter::homebrewAdoptable:
        case AppFilter::homebrewOutdatedCasks:
        case AppFilter::homebrewOutdatedFormulae:
        case AppFilter::homebrewPackages: return settings.enableHomebrew;
        case AppFilter::github: return settings.enableGitHub;
        default: return true;
    }
}

}  // namespace

// The order matters beyond drawing: ensureSelectionVisible falls back to the first visible row of
// this table.
const std::array<SidebarModel::Row, 13>& SidebarModel::rows() {
    static const std::array<Row, 13> table = {{
        {"Updates", "Apps", "arrow.down.app", AppFilter::updatesApps},
        {"Updates", "Command Line", "terminal", AppFilter::updatesCommandLine},
        {"Activity", "Up to Date", "checkmark.circle", AppFilter::upToDate},
        {"Activity", "Recently Updated", "clock", AppFilter::recentlyUpdated, false},
        {"Activity", "Ignored", "eye.slash", AppFilter::ignored},
        {"Library", "Apps", "square.grid.2x2", AppFilter::libraryApps},
        {"Library", "Command Line", "terminal", AppFilter::libraryCommandLine},
        {"Sources", "App Store", "apple.logo", AppFilter::appStore},
        {"Sources", "Homebrew", "cup.and.saucer", AppFilter::homebrew},
        {"Sources", "Homebrew Adoptable", "arrow.triangle.2.circlepath", AppFilter::homebrewAdoptable},
        {"Sources", "Sparkle", "sparkles", AppFilter::sparkle},
        {"Sources", "GitHub", "chevron.left.forwardslash.chevron.right", AppFilter::github},
        {"Sources", "Other", "questionmark.circle", AppFilter::unknown},
    }};
    return table;
}

namespace {

// Adds `sign` (1 or -1) to the counts for one row of the list: a row counts once for each filter
// it is kept by, an ignored row only under "Ignored".
void countRow(SidebarModel::Counts& counts, const AppWithUpdate& row, const std::set<Uuid>& ignoredAppIds,
              std::int64_t sign) {
    // The early return keeps an ignored row out of the other counts. Otherwise one row can count
    // several times: an app with an update that is no Cellar app adds to updatesApps, to
    // libraryApps and to each source filter it matches. A row without updateInfo and without an
    // update is neither an update nor up to date. Calling again with the opposite sign and the
    // same ignored set undoes the effect exactly.
    if (ignoredAppIds.contains(row.installation.id)) {
        counts[AppFilter::ignored] += sign;
        return;
    }
    const bool update = AppListView::hasUpdate(row);
    if (update && !row.isCellarApp) counts[AppFilter::updatesApps] += sign;
    if (!update && row.updateInfo.has_value()) counts[AppFilter::upToDate] += sign;
    if (!row.isCellarApp) counts[AppFilter::libraryApps] += sign;
    for (AppFilter filter : AppFilterEngine::countedSourceFilters)
        if (AppFilterEngine::matchesSourceFilter(row, filter)) counts[filter] += sign;
}

// These two counts come from the Homebrew lists, not from the app rows, and are assigned rather
// than added, so repeating the call does no harm to them. With 3 outdated formulae and 2 outdated
// casks, updatesCommandLine becomes 5.
void countHomebrew(SidebarModel::Counts& counts, const HomebrewListsState& homebrew) {
    counts[AppFilter::updatesCommandLine] = std::int64_t(homebrew.outdatedFormulae + homebrew.outdatedCasks);
    counts[AppFilter::libraryCommandLine] = std::int64_t(homebrew.installedFormulae + homebrew.installedCasks);
}

}  // namespace

SidebarModel::Counts SidebarModel::computeCounts(const std::vector<AppWithUpdate>& apps,
                                                 const std::set<Uuid>& ignoredAppIds,
                                                 const HomebrewListsState& homebrew) {
    Counts counts;
    // Seeding with zeros gives these filters a key even when no row matches, so count() returns 0
    // for them instead of none.
    for (AppFilter filter : {AppFilter::updatesApps, AppFilter::upToDate, AppFilter::ignored, AppFilter::libraryApps})
        counts[filter] = 0;
    for (AppFilter filter : AppFilterEngine::countedSourceFilters) counts[filter] = 0;
    countHomebrew(counts, homebrew);
    for (const AppWithUpdate& row : apps) countRow(counts, row, ignoredAppIds, 1);
    return counts;
}

bool SidebarModel::isFilterVisible(AppFilter filter, const Settings& settings, const Counts& counts) {
    if (!settings.sidebarVisibleFilters.contains(std::string(rawValue(filter)))) return false;
    if (!sourceSwitchOn(filter, settings)) return false;
    std::map<AppFilter, int> available;
    // Capping at 1 before the narrowing keeps large 64-bit counts within int: 250 becomes 1 and 0
    // stays 0. A filter without a count stays without a key.
    for (const auto& [key, value] : counts) available[key] = int(std::min<std::int64_t>(value, 1));
    return AppFilterEngine::isFilterAvailable(filter, available);
}

bool SidebarModel::isSectionVisible(std::string_view section, const Settings& settings, const Counts& counts) {
    return std::ranges::any_of(rows(), [&](const Row& row) {
        return row.section == section && isFilterVisible(row.filter, settings, counts);
    });
}

SidebarModel::SidebarModel(Dependencies dependencies) : d_(std::move(dependencies)) {
    // The callbacks capture this, so the model must stay at one address while they are subscribed.
    // Each one filters by field, so unrelated changes cause no work.
    subscriptions_.push_back(d_.engine.didChange.subscribe([this](AppListEngine::Field field) {
        if (field == AppListEngine::Field::apps) appsChanged();
    }));
    subscriptions_.push_back(d_.preferences.didChange.subscribe([this](PreferencesStore::Field field) {
        if (field == PreferencesStore::Field::ignoredAppIds) {
            // Ignoring an app moves its row between counts, so the counts are taken afresh.
            recomputeCounts();
        } else if (field == PreferencesStore::Field::textScale) {
            changed.emit();
        } else if (field == PreferencesStore::Field::sidebarVisibleFilters || field == PreferencesStore::Field::enableAppStore || field == PreferencesStore::Field::enableSparkle ||
                   field == PreferencesStore::Field::enableHomebrew || field == PreferencesStore::Field::enableGitHub) {
            // Switches and shown filters don't enter the counts; they can only hide or reveal
            // rows, so checking the selection is enough.
            ensureSelectionVisible();
            changed.emit();
        }
    }));
    subscriptions_.push_back(d_.appState.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::filter) changed.emit();
    }));
    if (d_.selfUpdate) {
        subscriptions_.push_back(d_.selfUpdate->changed().subscribe([this](SelfUpdateService::Field field) {
            if (field == SelfUpdateService::Field::updateAvailable) changed.emit();
        }));
    }
}

std::optional<std::string> SidebarModel::selfUpdateTag() const {
    if (!d_.selfUpdate) return std::nullopt;
    const auto available = d_.selfUpdate->state().updateAvailable;
    if (!available) return std::nullopt;
    return available->tag_name;
}

void SidebarModel::appear() {
    recomputeCounts();
    ensureSelectionVisible();
}

bool SidebarModel::isVisible(AppFilter filter) const {
    return isFilterVisible(filter, d_.preferences.settings(), counts_);
}

bool SidebarModel::isSectionVisible(std::string_view section) const {
    return isSectionVisible(section, d_.preferences.settings(), counts_);
}

// None means the filter has no count at all, which differs from a count of 0. The lookup uses
// find, so asking never adds a key.
std::optional<std::int64_t> SidebarModel::count(AppFilter filter) const {
    const auto found = counts_.find(filter);
    if (found == counts_.end()) return std::nullopt;
    return found->second;
}

void SidebarModel::recomputeCounts() {
    lastHomebrew_ = d_.homebrew ? d_.homebrew() : HomebrewListsState{};
    Counts fresh = computeCounts(d_.engine.apps(), d_.preferences.settings().ignoredAppIds, lastHomebrew_);
    // Stored before the selection check, because that check can set the filter and so emit
    // changed, whose listeners read counts_.
    counts_ = fresh;
    counted_ = true;
    ensureSelectionVisible(fresh);
    changed.emit();
}

void SidebarModel::appsChanged() {
    // A change that only replaced rows where they stood moves the counts by those rows alone.
    const std::optional<ReplacedRows>& replaced = d_.engine.replacedRows();
    const std::vector<AppWithUpdate>& apps = d_.engine.apps();
    // The shortcut needs earlier counts to build on and positions that fit the present list. The
    // positions are tested before the loop below, so counts_ is never left half moved.
    if (!counted_ || !replaced ||
        std::ranges::any_of(*replaced, [&](const auto& entry) { return entry.first >= apps.size(); })) {
        recomputeCounts();
        return;
    }
    const std::set<Uuid>& ignoredAppIds = d_.preferences.settings().ignoredAppIds;
    for (const auto& [position, before] : *replaced) {
        // The old row is taken out and the new one put in. If a row's update was just installed,
        // updatesApps drops by 1 and upToDate rises by 1, while libraryApps goes down and up
        // again. Using the present ignored set for both is right because a change to that set
        // triggers a full count.
        countRow(counts_, before, ignoredAppIds, -1);
        countRow(counts_, apps[position], ignoredAppIds, 1);
    }
    // Remembered along with the counts, so that homebrewChanged compares against the numbers they
    // were built from.
    lastHomebrew_ = d_.homebrew ? d_.homebrew() : HomebrewListsState{};
    countHomebrew(counts_, lastHomebrew_);
    ensureSelectionVisible(counts_);
    changed.emit();
}

void SidebarModel::ensureSelectionVisible(const std::optional<Counts>& counts) {
    const auto isRow = [](AppFilter filter) {
        return std::ranges::any_of(rows(), [&](const Row& row) { return row.filter == filter; });
    };
    // A selected filter that has no sidebar row, such as homebrewPackages, is left alone.
    if (!isRow(d_.appState.filter())) return;
    const Counts& used = counts ? *counts : counts_;
    std::vector<AppFilter> visible;
    for (const Row& row : rows()) {
        if (isFilterVisible(row.filter, d_.preferences.settings(), used)) visible.push_back(row.filter);
    }
    // With no row visible there is nothing to move to, so the selection stays. Otherwise a hidden
    // selection goes to the first visible row: if Homebrew is selected and its switch is turned
    // off, that is "Apps" under "Updates" when shown.
    if (visible.empty()) return;
    if (std::ranges::find(visible, d_.appState.filter()) != visible.end()) return;
    d_.appState.setFilter(visible.front());
}

AppFilter SidebarModel::selectedFilter() const { return d_.appState.filter(); }

// Emits nothing itself; changed follows from the AppState subscription when the filter field is
// reported.
void SidebarModel::selectFilter(AppFilter filter) { d_.appState.setFilter(filter); }

void SidebarModel::openOwnReleaseNotes() { d_.appState.setShowReleaseNotes(true); }

// Compares with the numbers last counted and skips the recount when all four are equal, so other
// changes to the lists cost no pass over the apps.
void SidebarModel::homebrewChanged() {
    const HomebrewListsState now = d_.homebrew ? d_.homebrew() : HomebrewListsState{};
    // Only the numbers of the lists are count inputs.
    if (now.outdatedFormulae != lastHomebrew_.outdatedFormulae || now.outdatedCasks != lastHomebrew_.outdatedCasks ||
        now.installedFormulae != lastHomebrew_.installedFormulae || now.installedCasks != lastHomebrew_.installedCasks) {
        recomputeCounts();
    }
}

}  // namespace tandrel
