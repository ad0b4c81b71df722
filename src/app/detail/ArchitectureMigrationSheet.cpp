/*
 * Turns a row with a pending architecture switch into the row to install, and runs the sheet that
 * asks for the choice. Both answers go through one helper that builds a fresh row with the
 * approval recorded in its update information. The sheet keeps its own copy of the row, so later
 * changes in the engine's list do not alter what it shows or confirms.
 */
#include "app/detail/ArchitectureMigrationSheet.h"

#include "library/CellarRule.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

std::optional<AppWithUpdate> approvedRow(const AppWithUpdate& row, AppUpdateInfo::MigrationChoice choice) {
    if (!row.updateInfo) return std::nullopt;
    // Keeping the Intel build needs a download for it, so without a fallback URL there is no row
    // to confirm.
    if (choice == AppUpdateInfo::MigrationChoice::fallback && !archMigrationFallbackURL(row)) return std::nullopt;
    // The row is rebuilt through `make` instead of copied, so values derived from the update
    // information match the approved choice.
    AppWithUpdate approved = AppWithUpdate::make(row.installation, row.updateInfo->approvingArchMigration(choice),
                                                 UpdateInfoOrigin::live(), isCellarApp(row.installation.installLocation),
                                                 {});
    // `make` is not given the web site, so it has to be carried over afterwards.
    approved.resolvedWebsite = row.resolvedWebsite;
    return approved;
}

}  // namespace

std::optional<Url> archMigrationSelectedURL(const AppWithUpdate& row) {
    return row.updateInfo ? row.updateInfo->archMigrationSelectedURL() : std::nullopt;
}

std::optional<Url> archMigrationFallbackURL(const AppWithUpdate& row) {
    return row.updateInfo ? row.updateInfo->archMigrationFallbackURL() : std::nullopt;
}

std::optional<AppWithUpdate> approvingArchMigration(const AppWithUpdate& row) {
    return approvedRow(row, AppUpdateInfo::MigrationChoice::selected);
}

std::optional<AppWithUpdate> approvingArchMigrationFallback(const AppWithUpdate& row) {
    return approvedRow(row, AppUpdateInfo::MigrationChoice::fallback);
}

ArchitectureMigrationConfirmationSheet::ArchitectureMigrationConfirmationSheet(
    AppWithUpdate app, std::function<void(const AppWithUpdate&)> onConfirm, std::function<void()> dismiss)
    : app_(std::move(app)), onConfirm_(std::move(onConfirm)), dismiss_(std::move(dismiss)) {
    // Reads the member, because the parameter has already been moved from.
    fallbackRow_ = approvingArchMigrationFallback(app_);
}

std::string ArchitectureMigrationConfirmationSheet::title() { return localized("Switch to the Native arm64 Build?"); }

std::string ArchitectureMigrationConfirmationSheet::message() const {
    std::string text = localized(
        "This computer can run a faster native build of %@. Tandrel will only download the arm64 version if you "
        "confirm this switch.");
    if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, app_.installation.name);
    return text;
}

std::vector<ArchitectureMigrationFactRow> ArchitectureMigrationConfirmationSheet::facts() const {
    // These two rows are fixed; the file names below add up to two more.
    std::vector<ArchitectureMigrationFactRow> rows = {{"Installed", "Intel"}, {"Available", "arm64"}};
    if (const auto selected = archMigrationSelectedURL(app_)) rows.push_back({"Native", selected->lastPathComponent()});
    if (const auto fallback = archMigrationFallbackURL(app_)) rows.push_back({"Intel", fallback->lastPathComponent()});
    return rows;
}

void ArchitectureMigrationConfirmationSheet::notNow() {
    if (dismiss_) dismiss_();
}

void ArchitectureMigrationConfirmationSheet::keepIntel() {
    // Without a fallback row the button only dismisses.
    if (fallbackRow_ && onConfirm_) onConfirm_(*fallbackRow_);
    if (dismiss_) dismiss_();
}

void ArchitectureMigrationConfirmationSheet::installAppleSilicon() {
    // The approved row is built on the press, unlike the Intel one, which is ready from
    // construction.
    if (const auto approved = approvingArchMigration(app_); approved && onConfirm_) onConfirm_(*approved);
    if (dismiss_) dismiss_();
}

}  // namespace tandrel
