/*
 * Turns application rows and the set of ignored identifiers into the sidebar's counts and one
 * filter's sorted lines. Both go through the same matching test, so for the same input a filter's
 * count equals the number of lines it lists. Nothing is kept between calls.
 */
#include "app/MainWindowShellModel.h"

#include <algorithm>

#include "app/MenuBarController.h"
#include "base/Text.h"
#include "settings/Localization.h"

namespace tandrel::MainWindowShellModel {

namespace {

// Decides both the updates filter and a line's `hasUpdate`, so the two agree; ignoring an
// application takes away its update mark in the ignored list too.
bool isUpdate(const AppWithUpdate& row, const std::set<Uuid>& ignored) {
    return row.baseIsUpdateAvailable && !row.candidateOutsideInstalledEdition() &&
           !ignored.contains(row.installation.id) && !row.isCellarApp;
}

bool matches(const AppWithUpdate& row, Filter filter, const std::set<Uuid>& ignored) {
    const bool isIgnored = ignored.contains(row.installation.id);
    switch (filter) {
        case Filter::updates: return isUpdate(row, ignored);
        // The status decides here, not the lack of an update: a row whose check failed stays in
        // the library but is not listed as up to date.
        case Filter::upToDate: return !isIgnored && row.status() == AppStatus::upToDate;
        case Filter::library: return !isIgnored;
        case Filter::ignored: return isIgnored;
    }
    return false;
}

std::string statusText(AppStatus status) {
    switch (status) {
        case AppStatus::upToDate: return localized("Up to date");
        case AppStatus::updateAvailable: return localized("Update available");
        case AppStatus::incompatible: return localized("Incompatible");
        case AppStatus::error: return localized("Check failed");
        case AppStatus::unknown: return localized("Not checked");
    }
    return {};
}

}  // namespace

std::vector<SidebarEntry> sidebar(const std::vector<AppWithUpdate>& rows, const std::set<Uuid>& ignored) {
    std::vector<SidebarEntry> entries = {
        {Filter::updates, "arrow.down.circle", localized("App Updates"), 0},
        {Filter::upToDate, "checkmark.circle", localized("Up to Date"), 0},
        {Filter::library, "square.grid.2x2", localized("App Library"), 0},
        {Filter::ignored, "eye.slash", localized("Ignored"), 0},
    };
    for (SidebarEntry& entry : entries) {
        // Filters overlap: with 10 rows, 2 of them ignored, library counts 8 and ignored 2, while
        // updates and up to date count rows already in those 8.
        entry.count = std::count_if(rows.begin(), rows.end(),
                                    [&](const AppWithUpdate& row) { return matches(row, entry.filter, ignored); });
    }
    return entries;
}

std::vector<Row> rows(const std::vector<AppWithUpdate>& apps, Filter filter, const std::set<Uuid>& ignored) {
    std::vector<Row> result;
    for (const AppWithUpdate& app : apps) {
        if (!matches(app, filter, ignored)) continue;
        Row row;
        row.id = app.installation.id;
        row.name = app.installation.name;
        row.hasUpdate = isUpdate(app, ignored);
        row.detail = app.installation.currentVersion;
        // An update without update info shows the installed version alone.
        if (row.hasUpdate && app.updateInfo) row.detail += " \u2192 " + app.updateInfo->latestVersion;
        row.status = statusText(app.status());
        result.push_back(std::move(row));
    }
    std::sort(result.begin(), result.end(), [](const Row& a, const Row& b) {
        const std::string left = toLower(a.name);
        const std::string right = toLower(b.name);
        if (left != right) return left < right;
        // `std::sort` may reorder equal elements, so the identifier fixes the order of names such
        // as "Notes" and "notes".
        return a.id < b.id;
    });
    return result;
}

}  // namespace tandrel::MainWindowShellModel
