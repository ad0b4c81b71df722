/*
 * Turns the full list of application rows into the rows to show, and sorts rows under source
 * filters. Both ways of judging visibility end in shownRow, which drops a row, passes it on
 * unchanged or has rowWithUpdateInfo rebuild it without its update. The list form first copies the
 * settings into an Inputs value, so its static overload needs no store; visibleRow reads the store
 * directly. Source filters are a separate path that does not apply the hiding rules, so a caller
 * that wants both must pass rows already filtered.
 */
#include "engine/AppFilterEngine.h"

#include <algorithm>

#include "base/Text.h"
#include "library/CellarRule.h"
#include "model/OtherSourceGroup.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/VersionComparator.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

// The entries of the hidden list must be lower case without outer spaces, because only the
// argument is normalized: " Com.Example.Helper " is compared as "com.example.helper".
bool isHiddenBundleIdentifier(std::string_view bundleIdentifier) {
    const std::string normalized = toLower(trimWhitespace(bundleIdentifier));
    return std::ranges::find(AppFilterEngine::hiddenBundleIdentifiers, normalized) !=
           AppFilterEngine::hiddenBundleIdentifiers.end();
}

bool isSourceEnabled(AppSourceType type, const EnabledSources& enabled) {
    switch (type) {
        case AppSourceType::appStore:
            return enabled.appStore;
        case AppSourceType::sparkle:
            return enabled.sparkle;
        case AppSourceType::homebrew:
            return enabled.homebrew;
        case AppSourceType::github:
            return enabled.github;
        default:
            return true;  // Google Update, custom rules and unknown sources have no switch
    }
}

// Must agree with the cases of matchesSourceFilter: a filter missing here makes sourceFilterApps
// return none before any row is looked at.
bool isSourceFilter(AppFilter filter) {
    switch (filter) {
        case AppFilter::appStore:
        case AppFilter::sparkle:
        case AppFilter::homebrew:
        case AppFilter::homebrewAdoptable:
        case AppFilter::github:
        case AppFilter::custom:
        case AppFilter::unknown:
            return true;
        default:
            return false;
    }
}

}  // namespace

AppFilterEngine::Inputs AppFilterEngine::inputs() const {
    const Settings& settings = preferencesStore_.settings();
    return Inputs{settings.showBetaUpdates,           preferencesStore_.enabledSources(),
                  settings.skippedUpdateIds,          settings.completedLauncherUpdates,
                  settings.brewCaskRevisionBundleIDs, settings.versionBranches};
}

namespace {

// The one decision for a row, over the settings' parts it reads; none drops the row.
std::optional<AppWithUpdate> shownRow(const AppWithUpdate& row, bool showBetaUpdates, const EnabledSources& enabled,
                                      const std::set<std::string>& skippedUpdateIds,
                                      const std::set<std::string>& completedLauncherUpdates,
                                      const std::set<std::string>& brewCaskRevisionBundleIDs) {
    const std::string& bundleIdentifier = row.installation.bundleIdentifier;
    if (bundleIdentifier == AppFilterEngine::ownBundleIdentifier) return std::nullopt;
    if (isHiddenBundleIdentifier(bundleIdentifier)) return std::nullopt;
    // This comes before the test for an update, so a switched-off source hides its applications
    // even when they have no update.
    if (!isSourceEnabled(AppFilterEngine::sourceType(row), enabled)) return std::nullopt;
    if (!row.updateInfo) return row;

    const AppUpdateInfo& info = *row.updateInfo;
    // Either sign is enough to hold an update back: a stability other than stable, or a version
    // text that VersionComparator reads as a pre-release, even when the stability says stable.
    const bool mayShow =
        showBetaUpdates || (info.stability == UpdateStability::stable && !VersionComparator::isPrerelease(info.latestVersion));
    if (!mayShow) return AppFilterEngine::rowWithUpdateInfo(row, std::nullopt, brewCaskRevisionBundleIDs);

    // No key is made for the rows of a list when nothing was skipped or completed.
    if (completedLauncherUpdates.empty() && skippedUpdateIds.empty()) return row;
    // The key names one version of one application: "com.example.app" with version "2.1" gives
    // "com.example.app::2.1". Skipping 2.1 therefore does not hide 2.2, whose key differs. Both
    // sets must hold keys of this same form.
    const std::string key = bundleIdentifier + "::" + info.latestVersion;
    if (completedLauncherUpdates.contains(key) || skippedUpdateIds.contains(key))
        return AppFilterEngine::rowWithUpdateInfo(row, std::nullopt, brewCaskRevisionBundleIDs);
    return row;
}

}  // namespace

std::vector<AppWithUpdate> AppFilterEngine::filteredApps(const std::vector<AppWithUpdate>& rows) const {
    return filteredApps(rows, inputs());
}

std::vector<AppWithUpdate> AppFilterEngine::filteredApps(const std::vector<AppWithUpdate>& rows, const Inputs& inputs) {
    std::vector<AppWithUpdate> visible;
    visible.reserve(rows.size());
    for (const AppWithUpdate& row : rows)
        if (auto shown = shownRow(row, inputs.showBetaUpdates, inputs.enabledSources, inputs.skippedUpdateIds,
                                  inputs.completedLauncherUpdates, inputs.brewCaskRevisionBundleIDs))
            visible.push_back(std::move(*shown));
    return visible;
}

// The completed set comes from the caller and not from the settings, so the answer can differ from
// filteredApps when the two sets differ.
std::optional<AppWithUpdate> AppFilterEngine::visibleRow(const AppWithUpdate& row,
                                                         const std::set<std::string>& completedLauncherUpdates) const {
    const Settings& settings = preferencesStore_.settings();
    return shownRow(row, settings.showBetaUpdates, preferencesStore_.enabledSources(), settings.skippedUpdateIds,
                    completedLauncherUpdates, settings.brewCaskRevisionBundleIDs);
}

AppWithUpdate AppFilterEngine::rowWithUpdateInfo(const AppWithUpdate& row, std::optional<AppUpdateInfo> info) const {
    return rowWithUpdateInfo(row, std::move(info), preferencesStore_);
}

AppWithUpdate AppFilterEngine::rowWithUpdateInfo(const AppWithUpdate& row, std::optional<AppUpdateInfo> info,
                                                 const PreferencesStore& preferencesStore) {
    return rowWithUpdateInfo(row, std::move(info), preferencesStore.settings().brewCaskRevisionBundleIDs);
}

AppWithUpdate AppFilterEngine::rowWithUpdateInfo(const AppWithUpdate& row, std::optional<AppUpdateInfo> info,
                                                 const std::set<std::string>& brewCaskRevisionBundleIDs) {
    // Compared before info is moved into make below. Without info, or when the row had no update,
    // this is false and the origin becomes live.
    const bool sameCandidate = info && row.updateInfo && info->id == row.updateInfo->id;
    UpdateInfoOrigin origin = sameCandidate ? row.updateInfoOrigin : UpdateInfoOrigin::live();
    AppWithUpdate rebuilt =
        AppWithUpdate::make(row.installation, std::move(info), std::move(origin),
                            isCellarApp(row.installation.installLocation), brewCaskRevisionBundleIDs);
    // make is not given these two, so they are carried over by hand; another row field that make
    // does not receive would need the same, or a rebuild would lose it.
    rebuilt.newerInstalledEdition = row.newerInstalledEdition;
    rebuilt.resolvedWebsite = row.resolvedWebsite;
    return rebuilt;
}

AppSourceType AppFilterEngine::sourceType(const AppWithUpdate& row) {
    return UpdateSourceAdapterRegistry::sourceType(row.installation.providerIdentifier, AppSourceType::unknown);
}

bool AppFilterEngine::matchesSourceFilter(const AppWithUpdate& row, AppFilter filter) {
    const AppSourceType type = sourceType(row);
    switch (filter) {
        case AppFilter::appStore:
            return type == AppSourceType::appStore;
        case AppFilter::sparkle:
            return type == AppSourceType::sparkle;
        case AppFilter::homebrew:
            return type == AppSourceType::homebrew;
        case AppFilter::github:
            return type == AppSourceType::github;
        case AppFilter::custom:
            return type == AppSourceType::custom;
        case AppFilter::homebrewAdoptable:
            // Adoption is offered for unknown sources alone; an application of a custom rule that
            // has a candidate is found under custom and nowhere else.
            return type == AppSourceType::unknown && hasAdoptionCandidate(row.installation.homebrewStatus);
        case AppFilter::unknown:
            // Custom rows without an adoption candidate are listed here as well as under custom,
            // so the two filters overlap.
            return (type == AppSourceType::unknown || type == AppSourceType::custom) &&
                   !hasAdoptionCandidate(row.installation.homebrewStatus);
        default:
            return false;
    }
}

std::optional<std::vector<AppWithUpdate>> AppFilterEngine::sourceFilterApps(const std::vector<AppWithUpdate>& rows,
                                                                            AppFilter filter) {
    // None says the filter is not about sources; an empty list says it is, but no row matches.
    if (!isSourceFilter(filter)) return std::nullopt;
    std::vector<AppWithUpdate> matching;
    for (const AppWithUpdate& row : rows)
        if (matchesSourceFilter(row, filter)) matching.push_back(row);
    return matching;
}

int AppFilterEngine::count(const std::vector<AppWithUpdate>& rows, AppFilter filter) {
    // custom is a source filter but not a counted one, so it gives 0 even when rows match; those
    // without an adoption candidate are counted under unknown.
    if (std::ranges::find(countedSourceFilters, filter) == countedSourceFilters.end()) return 0;
    return static_cast<int>(
        std::ranges::count_if(rows, [filter](const AppWithUpdate& row) { return matchesSourceFilter(row, filter); }));
}

bool AppFilterEngine::isFilterAvailable(AppFilter filter, const std::map<AppFilter, int>& counts) {
    if (filter != AppFilter::homebrewAdoptable) return true;
    const auto found = counts.find(filter);
    return found != counts.end() && found->second > 0;
}

}  // namespace tandrel
