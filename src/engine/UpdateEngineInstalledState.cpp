// The engine's refresh of installed versions from disk and its operations on one row's candidate.
#include <algorithm>

#include "base/TaskGroup.h"
#include "engine/SingleAppUpdateRefreshCoordinator.h"
#include "engine/UpdateEngine.h"
#include "library/InstalledAppReload.h"
#include "library/AppBundleAccess.h"
#include "library/CellarRule.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

// The first row of the installation, or nullptr.
AppWithUpdate* findRow(std::vector<AppWithUpdate>& rows, const Uuid& id) {
    // Ids are compared, not addresses or paths, so a row taken from an older snapshot still finds
    // its successor in a newer list.
    const auto found = std::ranges::find_if(rows, [&](const AppWithUpdate& row) { return row.id() == id; });
    // The pointer goes into the caller's vector: finish writing and copying through it before the
    // vector is moved on to applyApps.
    return found == rows.end() ? nullptr : &*found;
}

const AppWithUpdate* findRow(const std::vector<AppWithUpdate>& rows, const Uuid& id) {
    const auto found = std::ranges::find_if(rows, [&](const AppWithUpdate& row) { return row.id() == id; });
    return found == rows.end() ? nullptr : &*found;
}

}  // namespace

// The engine is locked just for this call, and callers go on using the pointer without holding the
// engine, so the executor has to outlive it. A null result means the engine is already gone.
MainExecutor* UpdateEngine::mainExecutorOf(const std::weak_ptr<UpdateEngine>& engine) {
    const std::shared_ptr<UpdateEngine> alive = engine.lock();
    return alive ? &alive->main_ : nullptr;
}

// Runs `work` on a pool thread and then posts `done` to the main thread, so `done` sees what the
// work published. The task captures the executor's address rather than the engine; an empty `done`
// posts nothing.
void UpdateEngine::runDetached(std::function<void()> work, std::function<void()> done) {
    pool_.submit([main = &main_, work = std::move(work), done = std::move(done)] {
        work();
        if (done) main->post(done);
    });
}

AppWithUpdate UpdateEngine::rebuiltRow(AppInstallation installation, std::optional<AppUpdateInfo> info,
                                       UpdateInfoOrigin origin, std::optional<ResolvedWebsite> website,
                                       const std::set<std::string>& knownCaskRevisionBundleIDs) {
    // Without a candidate there is nothing that could be cached or stale, so whatever origin the
    // caller passed falls back to live.
    if (!info) origin = UpdateInfoOrigin::live();
    // Read before the installation is moved into make below; afterwards its location could be
    // empty.
    const bool cellar = isCellarApp(installation.installLocation);
    AppWithUpdate row =
        AppWithUpdate::make(std::move(installation), std::move(info), std::move(origin), cellar, knownCaskRevisionBundleIDs);
    // make does not take the website, so a rebuilt row would lose it unless it were put back here.
    row.resolvedWebsite = std::move(website);
    return row;
}

void UpdateEngine::refreshInstalledVersionsFromDisk(std::function<void()> done) {
    requireMainThread("refreshInstalledVersionsFromDisk");
    // The static overload gets a weak reference, so a queued refresh does not keep the engine
    // alive.
    runDetached([weak = weak_from_this()] { refreshInstalledVersionsFromDisk(weak); }, std::move(done));
}

// The date pass's readers at once: file-system look-ups, a few microseconds each.
constexpr std::size_t kDatePassConcurrency = 8;

// True means that a full re-read would change nothing. False is the cautious answer, also given
// for an empty list, a vanished engine or a list that changed during the pass; the caller then
// does the whole re-read. It works in two steps: compare dates for all rows, then really re-read
// the few that look different. With 200 rows and 3 touched bundles, 3 rows are copied and read.
bool UpdateEngine::everyBundleAsLastRead(const std::weak_ptr<UpdateEngine>& engine, MainExecutor& main) {
    // The rows' locations and recorded dates, rather than a copy of the rows.
    struct Stamp {
        Uuid id;
        std::filesystem::path location;
        double modified = 0;
        std::optional<BundleReadMemo> memo;
    };
    // Filled in by the closure on the main thread. It stays null when the closure did not run, and
    // the return after it comes before the first use.
    WorkerPool* pool = nullptr;
    // Two layers: the outer optional is empty when the closure could not run on the engine, the
    // inner one when the list has no rows.
    const std::optional<std::optional<std::vector<Stamp>>> stamps =
        onMain(main, engine, [&pool](UpdateEngine& e) -> std::optional<std::vector<Stamp>> {
            pool = &e.workerPool();
            const std::vector<AppWithUpdate>& rows = e.appState_->unfilteredApps();
            if (rows.empty()) return std::nullopt;  // the re-read then fills the unfiltered rows
            std::vector<Stamp> taken;
            taken.reserve(rows.size());
            for (const AppWithUpdate& row : rows)
                taken.push_back({row.id(), row.installation.installLocation, row.installation.lastModifiedDate,
                                 row.installation.readMemo.memo});
            return taken;
        });
    if (!stamps || !*stamps) return false;

    // The re-read reads a bundle again only when it is no longer as it was last read, by the same
    // test: the others come back as they were. The bundles are looked at side by side: the first
    // requests wait for this pass.
    const AppBundleAccess& access = AppBundleAccess::standard();
    const std::vector<Stamp>& taken = **stamps;
    // Workers write neighbouring elements at the same time. Separate chars allow that without a
    // lock, whereas vector<bool> packs several flags into one byte and the writes would race.
    std::vector<char> moved(taken.size(), 0);
    // The loop after this reads every flag, so it depends on forEach returning once all indexes
    // are done. Each index writes its own element and only reads the stamps.
    TaskGroup(*pool, kDatePassConcurrency).forEach(taken.size(), [&](std::size_t index) {
        const Stamp& stamp = taken[index];
        moved[index] = !bundleAsLastRead(stamp.location, stamp.modified, stamp.memo, access);
    });
    std::vector<Uuid> suspects;
    for (std::size_t index = 0; index < taken.size(); ++index)
        if (moved[index]) suspects.push_back(taken[index].id);
    // A differing date is only a suspicion: a bundle can be touched without its installed version
    // changing, hence the second step for the rest.
    if (suspects.empty()) return true;

    // Those rows alone read again: when none of them differs, the whole re-read changes nothing.
    const std::optional<std::optional<std::vector<AppWithUpdate>>> suspectRows =
        onMain(main, engine, [&](UpdateEngine& e) -> std::optional<std::vector<AppWithUpdate>> {
            const std::vector<AppWithUpdate>& rows = e.appState_->unfilteredApps();
            std::vector<AppWithUpdate> taken;
            for (const Uuid& id : suspects) {
                // The main thread was free while the dates were compared, so the position is
                // checked against the list as it is now. If a suspect's position is 5 and the list
                // has shrunk to 4 rows, or another row stands there, the pass gives up and the
                // full re-read decides.
                const auto at = e.unfilteredPositions_.find(id);
                if (at == e.unfilteredPositions_.end() || at->second >= rows.size() || rows[at->second].id() != id)
                    return std::nullopt;  // the list changed meanwhile
                taken.push_back(rows[at->second]);
            }
            return taken;
        });
    if (!suspectRows || !*suspectRows) return false;
    // Only the flag is used and the rows read here are dropped. When something did change, the
    // caller reads again from a fresh snapshot and publishes that.
    return !LaunchRefreshCoordinator::reloadInstalledApps(**suspectRows, false, access).changed;
}

// Does its disk reads on the calling thread and visits the main thread just to take the rows and
// to publish the result. It returns after publishing, which invalidateCachedCandidate relies on.
void UpdateEngine::refreshInstalledVersionsFromDisk(const std::weak_ptr<UpdateEngine>& engine) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    auto interval = PerformanceSignposts::beginInterval("refreshInstalledVersionsFromDisk");
    // Most runs find every bundle as the last read left it, and then the re-read changes nothing:
    // a pass over the bundles' dates shows that without copying or rebuilding every row.
    if (everyBundleAsLastRead(engine, *main)) {
        PerformanceSignposts::endInterval(interval);
        return;
    }

    struct Taken {
        // Lets the end tell "nothing changed" from "nothing changed, but the unfiltered list still
        // has to be filled".
        bool listWasEmpty = false;
        std::vector<AppWithUpdate> snapshot;
        PreferencesStore* preferences = nullptr;
    };
    // The flag and the snapshot are taken in one stretch on the main thread, so they describe the
    // same state of the list.
    const std::optional<Taken> taken = onMain(*main, engine, [](UpdateEngine& e) {
        return Taken{e.appState_->unfilteredApps().empty(), e.currentAppsSnapshot(), &e.preferencesStore_};
    });
    if (!taken) {
        PerformanceSignposts::endInterval(interval);
        return;
    }

    InstalledAppsReload reloaded = LaunchRefreshCoordinator::reloadInstalledApps(taken->snapshot, false);

    // The closure refers to locals of this function, which is sound because invoke waits for it.
    // Skipped versions are cleared before the rows are applied, so applying them already sees the
    // settings without those entries.
    main->invoke([&] {
        if (reloaded.changed) {
            // The settings store outlives the engine: the skipped versions go even when it is gone.
            for (const std::string& bundleIdentifier : reloaded.changedBundleIdentifiers)
                taken->preferences->clearSkippedVersions(bundleIdentifier);
            if (auto alive = engine.lock()) alive->applyApps(std::move(reloaded.rows));
        } else if (taken->listWasEmpty) {
            // The bundles gave the same rows as the snapshot, so there is no change to apply; this
            // just gives the empty unfiltered list its rows.
            if (auto alive = engine.lock()) alive->setUnfilteredApps(annotateNewerInstalledEditions(reloaded.rows));
        }
    });
    PerformanceSignposts::endInterval(interval);
}

// Re-reads one bundle, publishes its row with the candidate it already had, and then has that
// candidate refreshed against the new installation. An unreadable bundle, a vanished engine or a
// row no longer listed ends in sourceUnavailable, before the candidate refresh starts.
CachedCandidateRefreshOutcome UpdateEngine::refreshChangedInstalledState(const std::weak_ptr<UpdateEngine>& engine,
                                                                         const AppWithUpdate& row,
                                                                         std::stop_token stop) {
    static constexpr const char* unreadable = "The installed application could not be read from disk.";
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return CachedCandidateRefreshOutcome::sourceUnavailable(unreadable);

    const AppBundleAccess& access = AppBundleAccess::standard();
    InstalledAppsReload reloaded = LaunchRefreshCoordinator::reloadInstalledApps({row}, true, access);
    // The re-read keeps a row whose bundle is gone or broken; such a row was not read.
    if (reloaded.rows.empty() || !access.readInfoPlist(row.installation.installLocation / "Contents/Info.plist"))
        return CachedCandidateRefreshOutcome::sourceUnavailable(unreadable);

    const std::optional<std::optional<AppWithUpdate>> published = onMain(*main, engine, [&](UpdateEngine& e) {
        std::vector<AppWithUpdate> rows = e.currentAppsSnapshot();
        // The new row is put together from three places: the installation just read from disk, the
        // candidate from the caller's row, and the website from the row listed now, which may have
        // been resolved since the caller took its copy.
        AppWithUpdate* current = findRow(rows, row.id());
        // The type is spelled out because both returns of the lambda must deduce the same
        // optional.
        if (!current) return std::optional<AppWithUpdate>{};
        *current = rebuiltRow(reloaded.rows.front().installation, row.updateInfo, UpdateInfoOrigin::live(),
                              current->resolvedWebsite, e.preferencesStore_.settings().brewCaskRevisionBundleIDs);
        // Copied before the vector is moved away, since `current` points into it.
        AppWithUpdate rebuilt = *current;
        e.applyApps(std::move(rows));
        return std::optional(std::move(rebuilt));
    });
    if (!published || !*published)
        return CachedCandidateRefreshOutcome::sourceUnavailable(
            "The app library changed while the installed application was refreshed.");
    return SingleAppUpdateRefreshCoordinator::refreshCachedCandidate(engine, **published, std::nullopt, stop);
}

// Keeps the candidate on show but records why it could not be refreshed. Rows without a candidate,
// with a live one or no longer in the list are left alone.
void UpdateEngine::markCachedCandidateStale(const AppWithUpdate& row, const CandidateRefreshFailure& failure) {
    requireMainThread("markCachedCandidateStale");
    if (!row.updateInfo) return;
    const CachedUpdateInfoProvenance* provenance = nullptr;
    if (const auto* cached = std::get_if<UpdateInfoOrigin::Cached>(&row.updateInfoOrigin.value)) {
        provenance = &*cached->provenance;
    } else if (const auto* stale = std::get_if<UpdateInfoOrigin::Stale>(&row.updateInfoOrigin.value)) {
        // A candidate that is already stale keeps its first provenance and gets the new failure:
        // stale after failure A, then marked with B, it carries B and the same provenance.
        provenance = &*stale->provenance;
    } else {
        return;  // a live candidate is not stale
    }
    std::vector<AppWithUpdate> rows = currentAppsSnapshot();
    AppWithUpdate* current = findRow(rows, row.id());
    if (!current) return;
    *current = rebuiltRow(current->installation, row.updateInfo, UpdateInfoOrigin::stale(*provenance, failure),
                          current->resolvedWebsite, preferencesStore_.settings().brewCaskRevisionBundleIDs);
    applyApps(std::move(rows));
}

// With dropOnly the candidate is just removed. Otherwise the installed versions are read again,
// the candidate is removed, and a new update check runs for the installation found.
void UpdateEngine::invalidateCachedCandidate(const std::weak_ptr<UpdateEngine>& engine, const AppWithUpdate& row,
                                             bool dropOnly, std::stop_token stop) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    if (dropOnly) {
        onMain(*main, engine, [&](UpdateEngine& e) { e.replaceUpdateInfo(row, std::nullopt); });
        return;
    }
    // Has to come first: the installation picked up below is then the one on disk, not the one the
    // discarded candidate was compared with.
    refreshInstalledVersionsFromDisk(engine);
    // Dropping the candidate and reading the installation share one stretch on the main thread, so
    // no other change to the list comes between them.
    const std::optional<std::optional<AppInstallation>> installation = onMain(*main, engine, [&](UpdateEngine& e) {
        e.replaceUpdateInfo(row, std::nullopt);
        std::vector<AppWithUpdate> rows = e.currentAppsSnapshot();
        const AppWithUpdate* current = findRow(rows, row.id());
        return current ? std::optional(current->installation) : std::nullopt;
    });
    if (installation && *installation) SingleAppUpdateRefreshCoordinator::refreshUpdate(engine, **installation, stop);
}

// Sets or, with nullopt, removes the candidate of one row, then applies and saves the whole list.
// The result is nullopt when the row was not listed before or is missing from the applied rows.
std::optional<AppWithUpdate> UpdateEngine::replaceUpdateInfo(const AppWithUpdate& row, std::optional<AppUpdateInfo> info) {
    requireMainThread("replaceUpdateInfo");
    std::vector<AppWithUpdate> rows = currentAppsSnapshot();
    AppWithUpdate* current = findRow(rows, row.id());
    if (!current) return std::nullopt;
    *current = rebuiltRow(current->installation, std::move(info), UpdateInfoOrigin::live(), current->resolvedWebsite,
                          preferencesStore_.settings().brewCaskRevisionBundleIDs);
    const auto applied = applyAppsReturningRows(std::move(rows));
    persistUpdateInfo(applied);
    // Looked up in the applied rows rather than in the rows sent, so the caller gets the row as it
    // came out of applying.
    const AppWithUpdate* shown = findRow(*applied, row.id());
    return shown ? std::optional(*shown) : std::nullopt;
}

void UpdateEngine::persistUpdateInfo(std::vector<AppWithUpdate> rows) const {
    persistUpdateInfo(std::make_shared<const std::vector<AppWithUpdate>>(std::move(rows)));
}

// Both overloads end here, so a save takes the same route as one made by a run through
// updateInfoWriter.
void UpdateEngine::persistUpdateInfo(std::shared_ptr<const std::vector<AppWithUpdate>> rows) const {
    updateInfoWriter()(std::move(rows));
}

std::function<void(std::shared_ptr<const std::vector<AppWithUpdate>>)> UpdateEngine::updateInfoWriter() const {
    // What it holds outlives the engine's runs (the pool is the program's), so a run's thread may
    // call it without the engine.
    return [hook = hooks_.persistUpdateInfo, cache = libraryCache_, context = architectureContext_,
            pool = &pool_](std::shared_ptr<const std::vector<AppWithUpdate>> rows) {
        // A hook replaces the cache write completely and runs at once on the calling thread, not
        // on the pool.
        if (hook) {
            hook(*rows);
            return;
        }
        // Without a library cache there is nowhere to save to, and the call does nothing.
        if (!cache) return;
        // The rows are shared, never changed: the write reads them on a worker without a copy.
        pool->submit([cache, context, rows = std::move(rows)] {
            LaunchRefreshCoordinator::persistUpdateInfo(*rows, *cache, context);
        });
    };
}

}  // namespace tandrel
