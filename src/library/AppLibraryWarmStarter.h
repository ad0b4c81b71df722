#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/Dates.h"
#include "base/MainExecutor.h"
#include "base/WorkerPool.h"
#include "base/Uuid.h"
#include "library/AppListPublishing.h"
#include "library/AppIconCache.h"
#include "library/AppLibraryCache.h"
#include "model/AppInstallation.h"
#include "model/AppWithUpdate.h"
#include "model/ArchitectureContext.h"

namespace tandrel {

// Fills the application list at launch from what the previous run left on disk, before the first
// scan has finished: the cached installations, each with its cached update candidate when that
// still holds for the bundle installed now (cached-candidate validation), otherwise without one.
// The rows are published only while the engine's list is still empty, so a finished scan wins.
namespace AppLibraryWarmStarter {

inline constexpr int kIconPrefetchConcurrency = 8;
// Rows validated at once when a pool is given (each reads its installed bundle).
inline constexpr std::size_t kRowValidationConcurrency = 8;
// The threads a pool of the warm start's own needs to run it as wide as it goes: both cache files
// decoded side by side, each on eight.
inline constexpr std::size_t kPoolThreads = 16;

struct Outcome {
    // In the order of the cached installations; empty once published (applyRows took them).
    std::vector<AppWithUpdate> rows;
    bool published = false;
};

// Reads both cache files, builds the rows (validation reads the installed bundles; none of this
// runs on the main thread), then on the main thread asks shouldApplyRows and, when it answers
// true, calls applyRows, in one stretch so no scan result can be published in between. Then
// starts the icon prefetch for every cached installation (published or not). With no cached
// installations nothing is published or prefetched. Blocks until done; never call it on the main
// thread. `now` gives the time candidates are validated at (seconds since 1970). With a pool, the
// rows are built side by side on it (the calling thread takes part, so it may be a task of the
// same pool).
Outcome warmStart(AppLibraryCache& libraryCache, const ArchitectureContext& context, MainExecutor& mainExecutor,
                  const std::function<bool()>& shouldApplyRows,
                  const std::function<void(std::vector<AppWithUpdate>)>& applyRows,
                  AppIconPrefetcher* iconPrefetcher = nullptr, const std::function<double()>& now = nowSince1970,
                  WorkerPool* pool = nullptr);

// The same with the engine reached through a weak reference: nothing is published once the engine
// is gone. The rows are prepared for the engine's list (appListPreparation) on the calling thread,
// so that publishing them on the main thread only puts them in place.
Outcome warmStart(AppLibraryCache& libraryCache, const ArchitectureContext& context, MainExecutor& mainExecutor,
                  std::weak_ptr<AppListPublishing> engine, AppIconPrefetcher* iconPrefetcher = nullptr,
                  const std::function<double()>& now = nowSince1970, WorkerPool* pool = nullptr);

// The candidate records by installation id, pointing into the snapshot (which must outlive the
// map); a later record of one installation replaces an earlier one.
std::map<Uuid, const CachedUpdateInfoRecord*> recordsByInstallationId(const UpdateInfoCacheSnapshot& snapshot);
// None without a snapshot.
std::map<Uuid, const CachedUpdateInfoRecord*> recordsByInstallationId(const std::optional<UpdateInfoCacheSnapshot>& snapshot);
// A temporary snapshot would leave the pointers dangling.
std::map<Uuid, const CachedUpdateInfoRecord*> recordsByInstallationId(UpdateInfoCacheSnapshot&&) = delete;
std::map<Uuid, const CachedUpdateInfoRecord*> recordsByInstallationId(std::optional<UpdateInfoCacheSnapshot>&&) = delete;

// One row: the cached candidate when validation does not invalidate it and it is not an App Store
// candidate of an avoided bundle, with origin cached; otherwise no candidate, origin live.
// Validation reads the installed bundle only when the installation carries no read memo or the
// bundle's stamps (folder and Info.plist: device, inode, size, times) moved since that read.
AppWithUpdate makeRow(const AppInstallation& installation, const std::optional<UpdateInfoCacheSnapshot>& snapshot,
                      const std::map<Uuid, const CachedUpdateInfoRecord*>& records, double now);

}  // namespace AppLibraryWarmStarter

}  // namespace tandrel
