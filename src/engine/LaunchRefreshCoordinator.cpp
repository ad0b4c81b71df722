#include "engine/LaunchRefreshCoordinator.h"

#include <future>
#include <map>

#include "library/InstalledAppReload.h"
#include "model/AppInstallation.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "base/Log.h"
#include "base/SlicedRelease.h"
#include "settings/PerformanceSignposts.h"

namespace tandrel {
namespace LaunchRefreshCoordinator {

namespace {

void call(const std::function<void()>& action) {
    if (action) action();
}

}  // namespace

void run(bool perfMode, bool homebrewPreloads, const LaunchRefreshCoordinatorActions& actions, WorkerPool& pool) {
    if (perfMode) PerformanceSignposts::event("perfMode.start");

    // The cask index loads while the scan runs; both have ended before anything else starts.
    std::future<void> caskIndex = pool.async([preload = actions.preloadCaskIndex] { call(preload); });
    call(actions.scanForApps);
    if (caskIndex.valid()) {
        try {
            caskIndex.get();
        } catch (const std::future_error&) {
            // The pool is shutting down: the preload never ran.
        }
    }

    if (perfMode) {
        call(actions.checkForUpdates);
    } else if (actions.scheduleUpdateCheck) {
        actions.scheduleUpdateCheck(launchCheckReason, true);
    }

    if (homebrewPreloads) {
        // Each task holds its own copy of the actions; nothing waits for either.
        pool.submit([actions] { call(actions.preloadInstalledPackages); });
        pool.submit([actions] {
            call(actions.refreshHomebrewInventory);
            if (actions.scheduleUpdateCheck) actions.scheduleUpdateCheck(homebrewCheckReason, false);
            call(actions.preloadOutdatedFormulae);
            call(actions.preloadOutdatedCasks);
        });
    }

    if (perfMode) {
        const std::string report = actions.performanceReportAndReset ? actions.performanceReportAndReset() : "";
        if (!report.empty() && actions.printPerformanceReport) actions.printPerformanceReport(report);
        PerformanceSignposts::event("perfMode.end");
    }
}

void persistUpdateInfo(const std::vector<AppWithUpdate>& rows, AppLibraryCache& cache,
                       const ArchitectureContext& architectureContext) {
    std::vector<CachedUpdateInfoRecord> records = updateInfoCacheRecords(rows);
    cache.saveUpdateInfo(records, architectureContext);
    // A record per checked application: freed as a check run's rows are.
    releaseInSlices(records);
}

std::vector<CachedUpdateInfoRecord> updateInfoCacheRecords(const std::vector<AppWithUpdate>& rows) {
    std::vector<CachedUpdateInfoRecord> records;
    for (const AppWithUpdate& row : rows) {
        if (!row.updateInfo || !std::holds_alternative<UpdateInfoOrigin::Live>(row.updateInfoOrigin.value)) continue;
        const AppSourceType type =
            UpdateSourceAdapterRegistry::sourceType(row.updateInfo->providerIdentifier, AppSourceType::custom);
        const UpdateSourceAdapterDescriptor* descriptor = UpdateSourceAdapterRegistry::descriptor(type);
        if (descriptor && descriptor->cachePolicy == UpdateSourceCachePolicy::skipAvoidedAppStoreBundle &&
            isAvoidedAppStoreBundle(row.installation.bundleIdentifier))
            continue;
        records.push_back(CachedUpdateInfoRecord::make(*row.updateInfo, row.installation));
    }
    return records;
}

InstalledAppsReload reloadInstalledApps(const std::vector<AppWithUpdate>& rows, bool force,
                                        const AppBundleAccess& access) {
    InstalledAppReloadResult reloaded = reloadInstalledApp(rows, force, access);
    InstalledAppsReload result;
    result.changedBundleIdentifiers = changedVersionBundleIdentifiers(rows, reloaded.rows);
    result.rows = std::move(reloaded.rows);
    result.changed = reloaded.changed;
    return result;
}

std::set<std::string> changedVersionBundleIdentifiers(const std::vector<AppWithUpdate>& oldRows,
                                                      const std::vector<AppWithUpdate>& newRows) {
    std::map<std::string, std::string> versions;
    for (const AppWithUpdate& row : oldRows)
        versions.emplace(row.installation.bundleIdentifier, row.installation.currentVersion);
    std::set<std::string> changed;
    for (const AppWithUpdate& row : newRows) {
        const auto found = versions.find(row.installation.bundleIdentifier);
        if (found != versions.end() && found->second != row.installation.currentVersion)
            changed.insert(row.installation.bundleIdentifier);
    }
    return changed;
}

}  // namespace LaunchRefreshCoordinator
}  // namespace tandrel
