/*
 * Settles the list rows of applications that were updated on disk. Both entries go through
 * reloadAndReplace, which reads the bundle again and takes the old candidate off the row, and then
 * part on whether the version text moved. A moved version clears the suppression and asks for a
 * new check; an unmoved one goes to suppressRedetection, which either records the offered version
 * as done or asks for a scan. The engine is reached through functions_, where an empty closure
 * just skips its step.
 */
#include "engine/PostUpdateReconciler.h"

#include <algorithm>

#include "base/Log.h"
#include "base/MainExecutor.h"
#include "base/Text.h"
#include "model/HomebrewStatus.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

// Works in place on the main thread and hops there from any other. Either way the work is finished
// on return, which is what lets the closures below capture locals by reference.
template <class F>
auto onMain(MainExecutor& main, F work) {
    if (main.isMainThread()) return work();
    return main.invoke(std::move(work));
}

// Splits at dots and drops empty pieces, so "4..2." gives 4 and 2, and an empty text gives none.
// Without a further dot, end is the text's size and start moves one past it, which ends the loop.
std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Compares text, not version order: a downgrade counts as a change, and so does 4.2 becoming
// 4.2.0. Only surrounding whitespace is ignored.
bool versionChanged(const AppInstallation& before, const AppInstallation& after) {
    return trimWhitespace(before.currentVersion) != trimWhitespace(after.currentVersion);
}

// No candidate stays "no source", which the registry lookups receive as such; custom is the
// fallback for a provider that names no known source.
std::optional<AppSourceType> sourceOf(const std::optional<AppUpdateInfo>& info) {
    if (!info) return std::nullopt;
    return UpdateSourceAdapterRegistry::sourceType(info->providerIdentifier, AppSourceType::custom);
}

void logReconciler(const std::string& message) {
    writeLog(flattenNewlines(message), UpdateLogLevel::info, "PostUpdateReconciler");
}

}  // namespace

PostUpdateReconciler::PostUpdateReconciler(MainExecutor& main, PreferencesStore& preferencesStore, Functions functions)
    : main_(main), preferencesStore_(preferencesStore), functions_(std::move(functions)) {}

bool PostUpdateReconciler::caskRevisionPatternHolds(std::string_view installedVersion, std::string_view caskVersion) {
    const std::string_view cask = caskVersion.substr(0, caskVersion.find(','));
    const std::vector<std::string> installed = pieces(trimWhitespace(installedVersion));
    const std::vector<std::string> offered = pieces(cask);
    // The cask must have exactly one piece more, so 4.2 against 4.2.1.1056 fails. This test also
    // has to precede the comparison, which reads as many offered pieces as there are installed
    // ones. Pieces are compared as text: 4.02 does not match 4.2.
    if (offered.size() != installed.size() + 1) return false;
    return std::equal(installed.begin(), installed.end(), offered.begin());
}

std::vector<AppWithUpdate> PostUpdateReconciler::appsInScope(const std::vector<AppWithUpdate>& rows,
                                                             const CaskUpgradeScope& scope) {
    std::vector<AppWithUpdate> chosen;
    if (scope.kind == CaskUpgradeScope::Kind::none) return chosen;
    for (const AppWithUpdate& row : rows) {
        const std::optional<std::string> token = row.installation.homebrewStatus.caskToken();
        if (!token) continue;
        // The row's token is lowered before the lookup, so scope.tokens must hold lower-case
        // tokens. Rows without a cask token were dropped above, even for allCasks.
        if (scope.kind == CaskUpgradeScope::Kind::allCasks || scope.tokens.contains(toLower(*token)))
            chosen.push_back(row);
    }
    return chosen;
}

// Falls back to the installation the row already has. An unreadable bundle therefore looks like an
// unchanged version to the callers.
AppInstallation PostUpdateReconciler::reloadInstallation(const AppWithUpdate& row) const {
    if (functions_.reloadInstallation) {
        if (auto reloaded = functions_.reloadInstallation(row)) return *reloaded;
    }
    return row.installation;
}

void PostUpdateReconciler::replaceAppEntry(const AppInstallation& installation, const std::optional<AppUpdateInfo>& info) {
    std::error_code error;
    // Resolving links finds an application that is only linked from elsewhere into the Cellar. The
    // error-code form does not throw for a missing path; the path as given is searched instead.
    const std::filesystem::path resolved = std::filesystem::canonical(installation.installLocation, error);
    const bool cellar = (error ? installation.installLocation : resolved).string().find("/Cellar/") != std::string::npos;
    AppWithUpdate replaced = AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), cellar, {});
    // The list is read and written back in one stretch on the main thread: reconciliations of an
    // Update All run side by side, and one written between another's read and write would be lost.
    onMain(main_, [&] {
        std::vector<AppWithUpdate> rows = functions_.currentApps ? functions_.currentApps() : std::vector<AppWithUpdate>{};
        const auto found =
            std::ranges::find_if(rows, [&](const AppWithUpdate& row) { return row.installation.id == installation.id; });
        // The row may have left the list in the meantime; it is not added again.
        if (found == rows.end()) return;
        // The website was resolved for the old row and is not among the values the new one is made
        // from, so it is carried over before the row is overwritten.
        replaced.resolvedWebsite = found->resolvedWebsite;
        *found = std::move(replaced);
        if (functions_.applyApps) functions_.applyApps(std::move(rows));
    });
}

void PostUpdateReconciler::reconcileHomebrewCask(const AppWithUpdate& row, const AppInstallation& installation,
                                                 std::optional<bool> force) {
    const std::optional<std::string> token = installation.homebrewStatus.caskToken();
    if (!token) return;
    // Without an explicit force, the source of the old candidate decides. It is taken from the
    // caller's copy of the row, because the list entry has already lost its candidate.
    const bool forced = force.value_or(UpdateSourceAdapterRegistry::reconcilesHomebrewCaskState(sourceOf(row.updateInfo)));
    if (functions_.reconcileCask) functions_.reconcileCask(*token, installation.currentVersion, forced);
}

void PostUpdateReconciler::clearRedetectionState(const AppInstallation& installation) {
    // The separator belongs to the prefix: without it, clearing org.demo would also clear the keys
    // of org.demo2. Keys of every offered version go, as does the learned cask pattern.
    const std::string prefix = installation.bundleIdentifier + "::";
    onMain(main_, [&] {
        // The set is copied, changed and stored inside one main-thread closure, so a change made
        // there by another reconciliation cannot fall between the read and the write.
        std::set<std::string> keys = preferencesStore_.settings().completedLauncherUpdates;
        std::erase_if(keys, [&](const std::string& key) { return key.starts_with(prefix); });
        preferencesStore_.setCompletedLauncherUpdates(std::move(keys));
        std::set<std::string> revisions = preferencesStore_.settings().brewCaskRevisionBundleIDs;
        revisions.erase(installation.bundleIdentifier);
        preferencesStore_.setBrewCaskRevisionBundleIDs(std::move(revisions));
    });
}

void PostUpdateReconciler::learnCaskRevisionPattern(const std::string& bundleIdentifier, const std::string& name,
                                                    const std::string& installedVersion, const std::string& caskVersion) {
    if (!caskRevisionPatternHolds(installedVersion, caskVersion)) return;
    onMain(main_, [&] {
        std::set<std::string> revisions = preferencesStore_.settings().brewCaskRevisionBundleIDs;
        revisions.insert(bundleIdentifier);
        preferencesStore_.setBrewCaskRevisionBundleIDs(std::move(revisions));
    });
    logReconciler("Learned cask-revision pattern for " + name + " (" + bundleIdentifier + ")");
}

// Expects the version to be unchanged and the row's candidate to be removed already. One policy
// suppresses regardless of brewCommandSucceeded, the other only when it is true; without a
// candidate, or under another policy, a scan is requested instead.
void PostUpdateReconciler::suppressRedetection(const AppWithUpdate& row, const AppInstallation& installation,
                                               bool brewCommandSucceeded) {
    const std::optional<AppUpdateInfo>& info = row.updateInfo;
    const std::optional<AppSourceType> source = sourceOf(info);
    const UpdateSourceUnchangedVersionPolicy policy = UpdateSourceAdapterRegistry::unchangedVersionPolicy(source);
    const bool suppress =
        info && (policy == UpdateSourceUnchangedVersionPolicy::suppressAfterInstallerSuccess ||
                 (policy == UpdateSourceUnchangedVersionPolicy::suppressAfterSuccessfulBrewCommand && brewCommandSucceeded));
    if (!suppress) {
        if (functions_.scanForApps) functions_.scanForApps();
        return;
    }
    // The offered version is part of the key, so org.demo::4.3 does not cover a later 4.4. The
    // format must stay in step with the prefix in clearRedetectionState.
    const std::string key = installation.bundleIdentifier + "::" + info->latestVersion;
    onMain(main_, [&] {
        std::set<std::string> keys = preferencesStore_.settings().completedLauncherUpdates;
        keys.insert(key);
        preferencesStore_.setCompletedLauncherUpdates(std::move(keys));
    });
    if (UpdateSourceAdapterRegistry::learnsCaskRevisionPattern(source))
        learnCaskRevisionPattern(installation.bundleIdentifier, installation.name, installation.currentVersion,
                                 info->latestVersion);
    // The row gets a candidate whose latest version is the installed one, so it offers nothing
    // newer while provider and payload stay known.
    AppUpdateInfo settled;
    settled.id = Uuid::random();
    settled.appInstallationId = info->appInstallationId;
    settled.providerIdentifier = info->providerIdentifier;
    settled.actionPayload = info->actionPayload;
    settled.latestVersion = installation.currentVersion;
    settled.isPreRelease = false;
    settled.stability = UpdateStability::stable;
    replaceAppEntry(installation, settled);
    logReconciler("Version unchanged after update for " + installation.name + "; suppressing re-detection (key=" + key + ")");
}

bool PostUpdateReconciler::reloadAndReplace(const AppWithUpdate& row, std::optional<bool> force,
                                            AppInstallation& reloaded) {
    reloaded = reloadInstallation(row);
    // Only a scan can find the second bundle. The false result keeps the callers from suppressing
    // an offer because the old bundle did not move.
    if (AppInstallation::editionVersion(row.installation) && !versionChanged(row.installation, reloaded)) {
        // The new edition went in beside the old bundle, which kept its version.
        if (functions_.scanForApps) functions_.scanForApps();
        return false;
    }
    replaceAppEntry(reloaded, std::nullopt);
    reconcileHomebrewCask(row, reloaded, force);
    return true;
}

void PostUpdateReconciler::reconcileAppEntry(const AppWithUpdate& row, bool brewCommandSucceeded) {
    AppInstallation reloaded;
    if (!reloadAndReplace(row, std::nullopt, reloaded)) return;
    if (versionChanged(row.installation, reloaded)) {
        clearRedetectionState(reloaded);
        // Dropped ahead of the check, so that the check does not start from the earlier outdated
        // list.
        if (functions_.invalidateMasOutdated) functions_.invalidateMasOutdated();
        if (functions_.checkUpdateForApp) functions_.checkUpdateForApp(reloaded);
        return;
    }
    suppressRedetection(row, reloaded, brewCommandSucceeded);
}

// Walks a copy of the list taken at the start. Each row is replaced by identifier in the then
// current list, so the copy is never written back over newer rows.
void PostUpdateReconciler::reconcile(const CaskUpgradeScope& scope) {
    const std::vector<AppWithUpdate> rows =
        appsInScope(functions_.currentApps ? functions_.currentApps() : std::vector<AppWithUpdate>{}, scope);
    for (const AppWithUpdate& row : rows) {
        AppInstallation reloaded;
        if (!reloadAndReplace(row, true, reloaded)) continue;
        if (versionChanged(row.installation, reloaded)) {
            clearRedetectionState(reloaded);
            if (functions_.checkUpdateForApp) functions_.checkUpdateForApp(reloaded);
        } else if (row.updateInfo) {
            // An unchanged cask without a candidate needs nothing more. Calling this for it would
            // request a scan for each such row.
            suppressRedetection(row, reloaded, true);
        }
    }
}

}  // namespace tandrel
