#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/WorkerPool.h"
#include "library/AppBundleAccess.h"
#include "library/AppLibraryCache.h"
#include "model/CachedUpdateInfoRecord.h"
#include "model/AppWithUpdate.h"
#include "model/ArchitectureContext.h"

namespace tandrel {

// The work the launch sequence asks for, in the order it names it. Every action blocks until its
// work is done, is called on a worker thread (actions that touch main-thread state hop there
// themselves) and never fails; an empty action does nothing.
struct LaunchRefreshCoordinatorActions {
    std::function<void()> scanForApps;
    std::function<void()> checkForUpdates;
    std::function<void(const std::string& reason, bool force)> scheduleUpdateCheck;
    std::function<void()> preloadCaskIndex;
    std::function<void()> preloadInstalledPackages;
    std::function<void()> refreshHomebrewInventory;
    std::function<void()> preloadOutdatedFormulae;
    std::function<void()> preloadOutdatedCasks;
    std::function<std::string()> performanceReportAndReset;
    std::function<void(const std::string& report)> printPerformanceReport;
};

// What a re-read of installed applications found.
struct InstalledAppsReload {
    std::vector<AppWithUpdate> rows;
    bool changed = false;  // at least one row was read again with a difference
    // Bundle identifiers whose installed version differs between the rows given and the rows read.
    std::set<std::string> changedBundleIdentifiers;
};

// The launch sequence after a cold start, and the engine's list operations that work off the main
// thread: the re-read of installed applications and the write of the update-information cache.
// Holds no state.
namespace LaunchRefreshCoordinator {

inline constexpr const char* launchCheckReason = "launch.postScan";
inline constexpr const char* homebrewCheckReason = "brew.refresh";

// The scan and the cask-index preload side by side, both awaited; then the first check (run
// directly in perfMode, otherwise requested with "launch.postScan", forced); then, with
// homebrewPreloads, two background tasks on `pool` that nobody waits for: the installed-package
// preload, and the inventory refresh followed by an unforced "brew.refresh" request and the
// outdated formulae and casks. Blocks until the first check is requested (or has run); call it on
// a worker thread, never on the main thread.
void run(bool perfMode, bool homebrewPreloads, const LaunchRefreshCoordinatorActions& actions, WorkerPool& pool);

// Writes the update information of the rows (updateInfoCacheRecords) to the cache. Blocks; never
// fails towards the caller.
void persistUpdateInfo(const std::vector<AppWithUpdate>& rows, AppLibraryCache& cache,
                       const ArchitectureContext& architectureContext);

// What the update-information cache is to hold for the rows.
struct UpdateInfoCacheContents {
    // Made from the rows as they are walked (a live row's record is made for its visit only), so
    // no list of records is held beside the rows; refers to the rows, which must outlive it.
    UpdateInfoRecordStream records;
    // The earliest creation and expiry of the records taken over from the saved file; none when
    // every record is new.
    std::optional<UpdateInfoCacheStamps> carried;
};

// The cache records of the rows, in row order: rows with update information from a live check,
// and rows still showing a saved record (one the last run did not reach), taken over unchanged
// unless a live record of the same candidate is there; never an App Store candidate of an avoided
// bundle from a source whose cache policy skips those.
UpdateInfoCacheContents updateInfoCacheRecords(const std::vector<AppWithUpdate>& rows);

// Reads the rows' bundles again (every one with `force`, else only those whose modification date
// moved) and reports the changed versions. Blocks; never call it on the main thread.
InstalledAppsReload reloadInstalledApps(const std::vector<AppWithUpdate>& rows, bool force,
                                        const AppBundleAccess& access = AppBundleAccess::standard());

// The bundle identifiers of new rows whose current version differs (as text) from the first old
// row of that identifier; identifiers only in the new rows are not reported.
std::set<std::string> changedVersionBundleIdentifiers(const std::vector<AppWithUpdate>& oldRows,
                                                      const std::vector<AppWithUpdate>& newRows);

}  // namespace LaunchRefreshCoordinator

}  // namespace tandrel
