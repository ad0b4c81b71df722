#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/detail/AppDetailEngine.h"
#include "base/Url.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// The proposal of a check to move an Intel-only installation to its arm64 build, and the
// rows that carry the user's answer to the engine. A row asking for the switch never reaches the
// engine unconfirmed: every single-application Update action goes through startAppUpdate
// (app/detail/AppUpdateAction.h), which opens this sheet for it.

// The payload's "archMigrationSelectedURL" / "archMigrationFallbackURL" as URLs; none without
// update information, without the key, or when the text does not parse.
std::optional<Url> archMigrationSelectedURL(const AppWithUpdate& row);
std::optional<Url> archMigrationFallbackURL(const AppWithUpdate& row);

// The row to install for "Install arm64 Build" (none without update information) and for "Keep
// Intel" (none also without a fallback URL): the approved update information ("archMigrationApproved"
// "true", the download pointed at the chosen build), origin live, availability evaluated afresh,
// no newer edition, the Cellar flag from the resolved location, the web site copied.
std::optional<AppWithUpdate> approvingArchMigration(const AppWithUpdate& row);
std::optional<AppWithUpdate> approvingArchMigrationFallback(const AppWithUpdate& row);

struct ArchitectureMigrationFactRow {
    std::string label;
    std::string value;

    bool operator==(const ArchitectureMigrationFactRow&) const = default;
};

// The confirmation sheet for one row, as it was when the user asked. `onConfirm` receives the row
// to install and always runs before `dismiss`; every button dismisses.
class ArchitectureMigrationConfirmationSheet {
public:
    ArchitectureMigrationConfirmationSheet(AppWithUpdate app, std::function<void(const AppWithUpdate&)> onConfirm,
                                           std::function<void()> dismiss);

    const AppWithUpdate& app() const { return app_; }
    static std::string title();  // "Switch to the Native arm64 Build?"
    std::string message() const;
    // "Installed" / "Intel", "Available" / "arm64", then "Native" and "Intel" with the
    // download file names when their URLs exist.
    std::vector<ArchitectureMigrationFactRow> facts() const;
    bool showsKeepIntel() const { return fallbackRow_.has_value(); }
    bool installAppleSiliconEnabled() const { return approvingArchMigration(app_).has_value(); }

    void notNow();
    void keepIntel();
    void installAppleSilicon();

private:
    AppWithUpdate app_;
    std::optional<AppWithUpdate> fallbackRow_;  // computed when the sheet is built
    std::function<void(const AppWithUpdate&)> onConfirm_;
    std::function<void()> dismiss_;
};

}  // namespace tandrel
