/*
 * Drives the work of a program launch through injected actions, and prepares the rows' update
 * information for the cache. The launch run scans first, then checks for updates or schedules a
 * check, and leaves the Homebrew preloads to the pool. Saving makes one pass over the rows to
 * count records and merge time stamps, and a second, made by the cache's visitor, to hand the
 * records out one at a time; both passes must select the same rows. The reload helper compares
 * versions before and after to tell which applications changed.
 */
#include "engine/LaunchRefreshCoordinator.h"

#include <future>
#include <algorithm>
#include <map>
#include <set>

#include "library/InstalledAppReload.h"
#include "model/AppInstallation.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"

namespace tandrel {
namespace LaunchRefreshCoordinator {

namespace {

// Actions are optional: an empty std::function would throw bad_function_call if invoked, so it is
// skipped.
void call(const std::function<void()>& action) {
    if (action) action();
}

}  // namespace

void run(bool perfMode, bool homebrewPreloads, const LaunchRefreshCoordinatorActions& actions, WorkerPool& pool) {
    if (perfMode) PerformanceSignposts::event("perfMode.start");

    // The cask index loads while the scan runs; both have ended before anything else starts.
    std::future<void> caskIndex = pool.async([preload = actions.preloadCaskIndex] { call(preload); });
    // The scan runs on the calling thread, so run blocks at least until it ends.
    call(actions.scanForApps);
    // get() on a future without shared state is undefined, hence the check. Only future_error is
    // swallowed; any other exception from get() leaves run before a check is made.
    if (caskIndex.valid()) {
        try {
            caskIndex.get();
        } catch (const std::future_error&) {
            // The pool is shutting down: the preload never ran.
        }
    }

    // Performance mode checks directly, so that the check precedes the report below; a normal
    // launch only hands over a request.
    if (perfMode) {
        call(actions.checkForUpdates);
    } else if (actions.scheduleUpdateCheck) {
        actions.scheduleUpdateCheck(launchCheckReason, true);
    }

    if (homebrewPreloads) {
        // Each task holds its own copy of the actions; nothing waits for either.
        pool.submit([actions] { call(actions.preloadInstalledPackages); });
        // One task keeps these steps in order: the inventory is refreshed before the Homebrew
        // check is requested, and the outdated lists load last.
        pool.submit([actions] {
            call(actions.refreshHomebrewInventory);
            if (actions.scheduleUpdateCheck) actions.scheduleUpdateCheck(homebrewCheckReason, false);
            call(actions.preloadOutdatedFormulae);
            call(actions.preloadOutdatedCasks);
        });
    }

    // The report is taken without waiting for the Homebrew tasks submitted above, which may still
    // be running.
    if (perfMode) {
        const std::string report = actions.performanceReportAndReset ? actions.performanceReportAndReset() : "";
        if (!report.empty() && actions.printPerformanceReport) actions.printPerformanceReport(report);
        PerformanceSignposts::event("perfMode.end");
    }
}

void persistUpdateInfo(const std::vector<AppWithUpdate>& rows, AppLibraryCache& cache,
                       const ArchitectureContext& architectureContext) {
    const UpdateInfoCacheContents contents = updateInfoCacheRecords(rows);
    cache.saveStreamedUpdateInfo(contents.records, architectureContext, contents.carried);
}

namespace {

// A row without update information is never cachable, so callers may dereference updateInfo once
// this returns true. An unrecognised provider is treated as custom, and a type without a
// descriptor is not excluded.
bool cachable(const AppWithUpdate& row) {
    if (!row.updateInfo) return false;
    const AppSourceType type =
        UpdateSourceAdapterRegistry::sourceType(row.updateInfo->providerIdentifier, AppSourceType::custom);
    const UpdateSourceAdapterDescriptor* descriptor = UpdateSourceAdapterRegistry::descriptor(type);
    return !(descriptor && descriptor->cachePolicy == UpdateSourceCachePolicy::skipAvoidedAppStoreBundle &&
             isAvoidedAppStoreBundle(row.installation.bundleIdentifier));
}

bool live(const AppWithUpdate& row) { return std::holds_alternative<UpdateInfoOrigin::Live>(row.updateInfoOrigin.value); }

// The saved record a row still shows, unless a live record of the same candidate replaces it.
const CachedUpdateInfoProvenance* carriedOver(const AppWithUpdate& row, const std::set<Uuid>& liveIds) {
    const auto* cached = std::get_if<UpdateInfoOrigin::Cached>(&row.updateInfoOrigin.value);
    if (!cached || liveIds.contains(cached->provenance->record.updateInfo.id)) return nullptr;
    return &*cached->provenance;
}

}  // namespace

UpdateInfoCacheContents updateInfoCacheRecords(const std::vector<AppWithUpdate>& rows) {
    // Shared ownership lets the stream callback below keep the set alive after this function has
    // returned.
    auto liveIds = std::make_shared<std::set<Uuid>>();
    for (const AppWithUpdate& row : rows)
        if (live(row) && cachable(row)) liveIds->insert(row.updateInfo->id);

    // A row the run did not reach still shows its saved record: that is written back as it was
    // read (unless a live record of the same candidate replaces it), so a run that stopped
    // part-way loses nothing it did not replace.
    UpdateInfoCacheContents contents;
    // The count is fixed here, before a record is produced, so this loop must apply the same tests
    // as the callback below.
    for (const AppWithUpdate& row : rows) {
        if (!cachable(row)) continue;
        if (live(row)) {
            ++contents.records.count;
            continue;
        }
        const CachedUpdateInfoProvenance* provenance = carriedOver(row, *liveIds);
        if (!provenance) continue;
        ++contents.records.count;
        if (!contents.carried) {
            contents.carried = UpdateInfoCacheStamps{provenance->createdAt, provenance->expiresAt};
        } else {
            // All carried records share one pair of stamps, so the earliest of each wins and none
            // gains lifetime by being rewritten. Stamps 100 to 700 and 200 to 500 merge into 100
            // to 500.
            contents.carried->createdAt = std::min(contents.carried->createdAt, provenance->createdAt);
            contents.carried->expiresAt = std::min(contents.carried->expiresAt, provenance->expiresAt);
        }
    }
    // The rows are captured by reference: they must outlive the returned contents and stay
    // unchanged until the stream is read, or the records would no longer match the count. A
    // visitor returning false ends the pass early.
    contents.records.each = [&rows, liveIds](const UpdateInfoRecordStream::Visit& visit) {
        for (const AppWithUpdate& row : rows) {
            if (!cachable(row)) continue;
            if (live(row)) {
                if (!visit(CachedUpdateInfoRecord::make(*row.updateInfo, row.installation))) return;
            } else if (const CachedUpdateInfoProvenance* provenance = carriedOver(row, *liveIds)) {
                if (!visit(provenance->record)) return;
            }
        }
    };
    return contents;
}

InstalledAppsReload reloadInstalledApps(const std::vector<AppWithUpdate>& rows, bool force,
                                        const AppBundleAccess& access) {
    InstalledAppReloadResult reloaded = reloadInstalledApp(rows, force, access);
    InstalledAppsReload result;
    // Compared before the move on the next line, which would leave reloaded.rows without
    // dependable contents.
    result.changedBundleIdentifiers = changedVersionBundleIdentifiers(rows, reloaded.rows);
    result.rows = std::move(reloaded.rows);
    result.changed = reloaded.changed;
    return result;
}

std::set<std::string> changedVersionBundleIdentifiers(const std::vector<AppWithUpdate>& oldRows,
                                                      const std::vector<AppWithUpdate>& newRows) {
    std::map<std::string, std::string> versions;
    // emplace keeps the first entry, so when several old rows share a bundle identifier, the first
    // one's version is the reference.
    for (const AppWithUpdate& row : oldRows)
        versions.emplace(row.installation.bundleIdentifier, row.installation.currentVersion);
    std::set<std::string> changed;
    for (const AppWithUpdate& row : newRows) {
        const auto found = versions.find(row.installation.bundleIdentifier);
        // Only identifiers present on both sides can count as changed: 1.0 becoming 1.1 is
        // reported, while a newly found or removed application is not.
        if (found != versions.end() && found->second != row.installation.currentVersion)
            changed.insert(row.installation.bundleIdentifier);
    }
    return changed;
}

}  // namespace LaunchRefreshCoordinator
}  // namespace tandrel
