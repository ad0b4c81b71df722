#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Uuid.h"
#include "base/WorkerPool.h"
#include "library/AppDiscoveryService.h"
#include "library/AppIconCache.h"
#include "library/AppLibraryCache.h"
#include "library/WebsiteResolutionService.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// Finds a web site for a row's installation and update information; may block; never fails.
using AppWebsiteResolver =
    std::function<std::optional<ResolvedWebsite>(const AppInstallation&, const std::optional<AppUpdateInfo>&)>;

struct AppScanResult {
    std::vector<AppWithUpdate> rows;  // one per discovered installation, in discovery's order
    // Whether the rows' Homebrew statuses were taken from the current rows while the cask index was
    // still loading (AppDiscoveryService::discover): they are to be checked once it has loaded.
    bool homebrewOwnershipCarried = false;
};

// What one scan needs besides its inputs. The cache, pool and prefetcher must outlive every
// scan's background work: the installation save runs on the pool after the scan returns.
struct AppScanServices {
    AppDiscoveryService& discoveryService;
    AppLibraryCache& libraryCache;
    AppWebsiteResolver websiteResolver;
    WorkerPool& pool;
    AppIconPrefetcher* iconPrefetcher = nullptr;  // none: no prefetch
};

// A library scan, end to end: configures discovery with the folders and exclusions, finds the
// installed applications, builds one row per installation (carrying over the update information
// the current list holds for it while it comes from the same kind of source), saves the
// installations to the installation cache in the background and starts the icon prefetch.
// Keeps no state between runs; blocks while it runs (never call it on the main thread).
namespace AppScanPipeline {

inline constexpr std::size_t kRowBuildConcurrency = 8;
inline constexpr int kIconPrefetchConcurrency = 8;

AppScanResult run(const std::vector<std::filesystem::path>& scanPaths, const std::set<std::string>& excludedPaths,
                  const std::vector<AppWithUpdate>& currentRows,
                  const std::set<std::string>& brewCaskRevisionBundleIDs, const AppScanServices& services,
                  std::stop_token stop = {});

// The rows of one run; the first current row of an installation id is the one carried from.
std::vector<AppWithUpdate> buildRows(const std::vector<AppInstallation>& installations,
                                     const std::vector<AppWithUpdate>& currentRows,
                                     const std::set<std::string>& brewCaskRevisionBundleIDs,
                                     const AppWebsiteResolver& websiteResolver, WorkerPool& pool,
                                     std::stop_token stop = {});

AppWithUpdate makeRow(const AppInstallation& installation, const std::map<Uuid, const AppWithUpdate*>& existingRowsById,
                      const std::set<std::string>& brewCaskRevisionBundleIDs, const AppWebsiteResolver& websiteResolver);

// The scanned rows with the update information carried again, row by row, from `currentRows` as
// they are now (the first current row of an installation id): a scan takes its current rows when it
// starts, and rows published while it ran (the saved rows of the last run, results of a check) are
// newer than that. A row whose carried information and origin do not change is kept as it is; a
// rebuilt row keeps its web site, or takes the current row's when it has none.
std::vector<AppWithUpdate> carryForward(std::vector<AppWithUpdate> rows, const std::vector<AppWithUpdate>& currentRows,
                                        const std::set<std::string>& brewCaskRevisionBundleIDs);

// The update information when its provider names the same kind of source as the installation's
// (the installation's unknown identifiers count as unknown, the candidate's as custom); else none.
std::optional<AppUpdateInfo> carriedUpdateInfo(const AppInstallation& installation,
                                               const std::optional<AppUpdateInfo>& updateInfo);

// The resolver that asks the given website resolution service.
AppWebsiteResolver websiteResolver(WebsiteResolutionService& service);

}  // namespace AppScanPipeline

}  // namespace tandrel
