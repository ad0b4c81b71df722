/*
 * Prepares what the applications settings show: the installation rows that fit the current
 * settings, the ignored applications and the trusted sources. The lists are built anew from the
 * arguments on each call, so a caller has to ask again after a change. restoreIgnoredAppAndCheck
 * is the one function here that acts on the store and the engine.
 */
#include "app/preferences/AppsSectionModel.h"

#include <algorithm>

#include "base/LocaleFormats.h"
#include "app/list/AppListEngine.h"
#include "app/list/AppRowOrder.h"
#include "settings/Localization.h"

namespace tandrel {

std::vector<PanelRow<InstallationRow>> installationPanelRows(const Settings& settings) {
    std::vector<PanelRow<InstallationRow>> rows = {{InstallationRow::autoInstall, "Auto-install Updates", std::nullopt, true}};
    // Each scheduling row depends on the switch before it: three rows with auto-install off, four
    // with it on, five with the custom schedule on as well. A custom schedule left on shows
    // nothing while auto-install is off.
    if (settings.autoInstallUpdates) {
        rows.push_back({InstallationRow::customSchedule, "Custom Install Schedule", "Set a specific frequency and time", true});
        if (settings.useCustomInstallSchedule)
            rows.push_back({InstallationRow::schedule, "Schedule", installScheduleCaption(settings.autoInstallInterval), true});
    }
    rows.push_back({InstallationRow::forceClose, "Force-close Running Apps", "Skip confirmation when quitting apps for updates", true});
    rows.push_back({InstallationRow::autoUpgradeFormulae, "Auto-upgrade Formulae", std::nullopt, false});
    return rows;
}

std::optional<std::string_view> installScheduleCaption(double interval) {
    if (interval == 2592000) return "Runs on the first selected weekday of each month";
    return std::nullopt;
}

bool showsInstallDayPicker(const Settings& settings) {
    // The limit takes in 2592000, whose caption speaks of the selected weekday, so a schedule row
    // with that caption has the day picker too.
    return settings.autoInstallInterval >= 604800 && settings.autoInstallUpdates && settings.useCustomInstallSchedule;
}

std::string skippedUpdatesLabel(std::size_t count) {
    // The translation table keys the text by its English form with the count's placeholder.
    std::string text = localized("%lld skipped");
    const std::size_t at = text.find("%lld");
    // A translation without the placeholder still shows the number, placed in front. Otherwise the
    // placeholder's 4 characters are replaced, so a count of 3 gives "3 skipped".
    if (at == std::string::npos) return formatCount(std::int64_t(count)) + " " + text;
    return text.replace(at, 4, formatCount(std::int64_t(count)));
}

// The pointer leads into the caller's vector and is valid only as long as that vector lives and is
// not changed.
const AppWithUpdate* engineRow(const std::vector<AppWithUpdate>& apps, const Uuid& id) {
    for (const AppWithUpdate& row : apps)
        if (row.installation.id == id) return &row;
    return nullptr;
}

void restoreIgnoredAppAndCheck(PreferencesStore& store, AppListEngine& engine, const Uuid& id) {
    // The application is taken off the ignored list even when the engine has no row for it; only
    // the check is then left out.
    store.unignoreApp(id);
    if (const AppWithUpdate* row = engineRow(engine.apps(), id)) engine.refreshUpdate(row->installation);
}

std::vector<IgnoredAppEntry> ignoredAppEntries(const std::set<Uuid>& ignoredAppIds,
                                               const std::map<Uuid, IgnoredAppMetadata>& metadata,
                                               const std::vector<AppWithUpdate>& apps) {
    std::vector<IgnoredAppEntry> entries;
    for (const Uuid& id : ignoredAppIds) {
        // The engine's row comes first, being the only source with an icon, then the stored
        // metadata. An id known to neither still gets an entry, so no ignored application drops
        // out of the list.
        if (const AppWithUpdate* row = engineRow(apps, id)) {
            const AppInstallation& installation = row->installation;
            entries.push_back({id, installation.name, installation.bundleIdentifier, installation.iconData,
                               installation.installLocation});
        } else if (auto found = metadata.find(id); found != metadata.end()) {
            entries.push_back({id, found->second.name, found->second.bundleIdentifier, std::nullopt,
                               found->second.installLocation});
        } else {
            entries.push_back({id, localized("Unknown App"), "", std::nullopt, std::nullopt});
        }
    }
    // Entries arrive in the order of their ids, and the stable sort keeps that order among equal
    // names, such as several unknown applications.
    std::stable_sort(entries.begin(), entries.end(), [](const IgnoredAppEntry& a, const IgnoredAppEntry& b) {
        return AppRowOrder::compareLocalized(a.name, b.name) < 0;
    });
    return entries;
}

std::vector<UserTrustedSource> sortedTrustedSources(const std::vector<UserTrustedSource>& sources) {
    std::vector<UserTrustedSource> sorted = sources;
    std::stable_sort(sorted.begin(), sorted.end(), [](const UserTrustedSource& a, const UserTrustedSource& b) {
        return AppRowOrder::compareLocalized(a.appName, b.appName) < 0;
    });
    return sorted;
}

}  // namespace tandrel
