#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "homebrew/BrewJobHistoryRecorder.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

class MainExecutor;
class PreferencesStore;

// Brings the application list up to date after an application changed on disk: the installation
// read again, the row replaced without its old candidate, the Homebrew outdated casks reconciled,
// a fresh check of the new version; and when a successful update left the version unchanged, the
// offered version is suppressed so it is not offered again and again.
//
// Both entries block their (worker) caller; the closures reach the engine (each does nothing, or
// answers empty, once the engine is gone) and the two sets of the preferences store are changed
// on the main thread.
class PostUpdateReconciler {
public:
    struct Functions {
        std::function<std::vector<AppWithUpdate>()> currentApps;
        std::function<void(std::vector<AppWithUpdate>)> applyApps;
        std::function<void()> scanForApps;
        std::function<void(const AppInstallation&)> checkUpdateForApp;
        // token, installed version, force: the outdated-cask rows of the token it reaches.
        std::function<void(const std::string&, const std::string&, bool)> reconcileCask;
        std::function<void()> invalidateMasOutdated;
        // The row's installation read again from disk; none when it cannot be read.
        std::function<std::optional<AppInstallation>(const AppWithUpdate&)> reloadInstallation;
    };

    PostUpdateReconciler(MainExecutor& main, PreferencesStore& preferencesStore, Functions functions);

    // After one completed update of the row (as it was when the update started).
    void reconcileAppEntry(const AppWithUpdate& row, bool brewCommandSucceeded);
    // After a Homebrew job that upgraded casks: the applications of those casks.
    void reconcile(const CaskUpgradeScope& scope);

    // Installed 4.2 with cask 4.2.1056,a1b2 holds the pattern; 4.2 with 4.3.1056 or 4.2 does not.
    static bool caskRevisionPatternHolds(std::string_view installedVersion, std::string_view caskVersion);
    static std::vector<AppWithUpdate> appsInScope(const std::vector<AppWithUpdate>& rows,
                                                  const CaskUpgradeScope& scope);

private:
    AppInstallation reloadInstallation(const AppWithUpdate& row) const;
    void replaceAppEntry(const AppInstallation& installation, const std::optional<AppUpdateInfo>& info);
    void reconcileHomebrewCask(const AppWithUpdate& row, const AppInstallation& installation, std::optional<bool> force);
    void clearRedetectionState(const AppInstallation& installation);
    void suppressRedetection(const AppWithUpdate& row, const AppInstallation& installation, bool brewCommandSucceeded);
    void learnCaskRevisionPattern(const std::string& bundleIdentifier, const std::string& name,
                                  const std::string& installedVersion, const std::string& caskVersion);
    // The common steps; false when the edition rule ended the row's reconciliation.
    bool reloadAndReplace(const AppWithUpdate& row, std::optional<bool> force, AppInstallation& reloaded);

    MainExecutor& main_;
    PreferencesStore& preferencesStore_;
    Functions functions_;
};

}  // namespace tandrel
