#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/preferences/PreferencesModel.h"
#include "base/Uuid.h"
#include "model/AppWithUpdate.h"
#include "settings/PreferencesStore.h"
#include "trust/UserSourceTrust.h"

namespace tandrel {

class AppListEngine;

// ---- Installation ----

enum class InstallationRow { autoInstall, customSchedule, schedule, forceClose, autoUpgradeFormulae };
// The "Installation" panel's rows: the custom-schedule switch only while automatic installation
// is on, the schedule row only while the custom schedule is on too.
std::vector<PanelRow<InstallationRow>> installationPanelRows(const Settings& settings);
// The schedule row's caption: "Runs on the first selected weekday of each month" for exactly the
// monthly frequency, none otherwise.
std::optional<std::string_view> installScheduleCaption(double interval);
bool showsInstallDayPicker(const Settings& settings);

// ---- Skipped Updates ----

// "<count> skipped" in the chosen language.
std::string skippedUpdatesLabel(std::size_t count);

// ---- Ignored Apps ----

// One line of the ignored list, from the engine's row, else the stored record, else unknown.
struct IgnoredAppEntry {
    Uuid id;
    std::string name;
    std::string bundleId;                     // may be empty: no second line
    std::optional<std::string> iconData;      // the installation's icon data, when the engine has it
    std::optional<std::filesystem::path> installLocation;

    bool operator==(const IgnoredAppEntry&) const = default;
};
// Every ignored identifier as an entry, sorted by name in the language's order ignoring case
// (stable: equal names keep the set's order).
std::vector<IgnoredAppEntry> ignoredAppEntries(const std::set<Uuid>& ignoredAppIds,
                                               const std::map<Uuid, IgnoredAppMetadata>& metadata,
                                               const std::vector<AppWithUpdate>& apps);
// The engine's row of an installation, if the list holds one.
const AppWithUpdate* engineRow(const std::vector<AppWithUpdate>& apps, const Uuid& id);
// "Restore": the application leaves the ignored settings and, when the engine lists it, is
// checked again.
void restoreIgnoredAppAndCheck(PreferencesStore& store, AppListEngine& engine, const Uuid& id);

// ---- Trusted Sources ----

// The sources in the language's order of their application names ignoring case, on a copy (equal
// names keep the store's order).
std::vector<UserTrustedSource> sortedTrustedSources(const std::vector<UserTrustedSource>& sources);

}  // namespace tandrel
