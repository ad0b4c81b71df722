#include "library/AppScanPipeline.h"

#include <unordered_set>

#include "base/TaskGroup.h"
#include "library/CellarRule.h"
#include "model/AppSourceType.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"

namespace tandrel {

namespace AppScanPipeline {

namespace {

constexpr std::string_view kCategory = "UpdateEngine";

std::string quotedPathList(const std::vector<std::filesystem::path>& paths) {
    std::string text = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + paths[i].string() + "\"";
    }
    return text + "]";
}

}  // namespace

std::optional<AppUpdateInfo> carriedUpdateInfo(const AppInstallation& installation,
                                               const std::optional<AppUpdateInfo>& updateInfo) {
    if (!updateInfo) return std::nullopt;
    const AppSourceType installed =
        UpdateSourceAdapterRegistry::sourceType(installation.providerIdentifier, AppSourceType::unknown);
    const AppSourceType candidate =
        UpdateSourceAdapterRegistry::sourceType(updateInfo->providerIdentifier, AppSourceType::custom);
    if (installed != candidate) return std::nullopt;
    return updateInfo;
}

AppWithUpdate makeRow(const AppInstallation& installation, const std::map<Uuid, const AppWithUpdate*>& existingRowsById,
                      const std::set<std::string>& brewCaskRevisionBundleIDs, const AppWebsiteResolver& websiteResolver) {
    const AppWithUpdate* existing = nullptr;
    if (auto found = existingRowsById.find(installation.id); found != existingRowsById.end()) existing = found->second;
    std::optional<AppUpdateInfo> info =
        carriedUpdateInfo(installation, existing ? existing->updateInfo.optional() : std::optional<AppUpdateInfo>{});
    // Carried information keeps its origin, so cached and stale rows stay cached and stale.
    UpdateInfoOrigin origin = info ? existing->updateInfoOrigin : UpdateInfoOrigin::live();

    AppWithUpdate row = AppWithUpdate::make(installation, info, std::move(origin),
                                            isCellarApp(installation.installLocation), brewCaskRevisionBundleIDs);
    if (row.updateInfo) row.updateInfo = existing->updateInfo;  // shared, not held twice
    // A bundle read as it was, with the same information: the web site it was given still holds
    // (it is found from just these), so nothing is resolved or looked up in the catalogue again.
    if (existing && existing->resolvedWebsite && existing->installation == installation &&
        row.updateInfo == existing->updateInfo) {
        row.resolvedWebsite = existing->resolvedWebsite;
    } else if (websiteResolver) {
        row.resolvedWebsite = websiteResolver(installation, info);
    }
    return row;
}

std::vector<AppWithUpdate> carryForward(std::vector<AppWithUpdate> rows, const std::vector<AppWithUpdate>& currentRows,
                                        const std::set<std::string>& brewCaskRevisionBundleIDs) {
    std::map<Uuid, const AppWithUpdate*> currentById;
    for (const auto& row : currentRows) currentById.emplace(row.installation.id, &row);
    for (AppWithUpdate& row : rows) {
        const auto found = currentById.find(row.installation.id);
        const AppWithUpdate* current = found == currentById.end() ? nullptr : found->second;
        std::optional<AppUpdateInfo> info =
            carriedUpdateInfo(row.installation, current ? current->updateInfo.optional() : std::optional<AppUpdateInfo>{});
        UpdateInfoOrigin origin = info ? current->updateInfoOrigin : UpdateInfoOrigin::live();
        if (row.updateInfo == info && row.updateInfoOrigin == origin) {
            if (row.updateInfo) row.updateInfo = current->updateInfo;  // the same, held once
            continue;
        }
        SharedOptional<ResolvedWebsite> website = row.resolvedWebsite;
        if (!website && current) website = current->resolvedWebsite;
        const bool cellar = row.isCellarApp;
        row = AppWithUpdate::make(std::move(row.installation), std::move(info), std::move(origin), cellar,
                                  brewCaskRevisionBundleIDs);
        row.resolvedWebsite = std::move(website);
        if (row.updateInfo) row.updateInfo = current->updateInfo;  // shared, not held twice
    }
    return rows;
}

std::vector<AppWithUpdate> buildRows(const std::vector<AppInstallation>& installations,
                                     const std::vector<AppWithUpdate>& currentRows,
                                     const std::set<std::string>& brewCaskRevisionBundleIDs,
                                     const AppWebsiteResolver& websiteResolver, WorkerPool& pool,
                                     std::stop_token stop) {
    std::map<Uuid, const AppWithUpdate*> existingRowsById;
    for (const auto& row : currentRows) existingRowsById.emplace(row.installation.id, &row);

    TaskGroup group(pool, kRowBuildConcurrency);
    auto built = group.map(installations, [&](const AppInstallation& installation) {
        return makeRow(installation, existingRowsById, brewCaskRevisionBundleIDs, websiteResolver);
    }, std::move(stop));
    std::vector<AppWithUpdate> rows;
    rows.reserve(built.size());
    for (auto& row : built)
        if (row) rows.push_back(std::move(*row));
    return rows;
}

AppScanResult run(const std::vector<std::filesystem::path>& scanPaths, const std::set<std::string>& excludedPaths,
                  const std::vector<AppWithUpdate>& currentRows,
                  const std::set<std::string>& brewCaskRevisionBundleIDs, const AppScanServices& services,
                  std::stop_token stop) {
    writeLog("Starting app scan...", UpdateLogLevel::info, kCategory);
    writeLog([&] { return "Scan paths: " + quotedPathList(scanPaths); }, UpdateLogLevel::debug, kCategory);

    auto configure = PerformanceSignposts::beginInterval("scanForApps.configureDiscovery");
    services.discoveryService.setScanPaths(scanPaths);
    services.discoveryService.setExcludedPaths(excludedPaths);
    PerformanceSignposts::endInterval(configure);

    auto discovery = PerformanceSignposts::beginInterval("scanForApps.discovery");
    // What the rows shown now were read from: a bundle whose memo still holds is read without
    // its tool.
    AppDiscoveryService::EarlierReads earlier;
    earlier.reserve(currentRows.size());
    for (const AppWithUpdate& row : currentRows)
        earlier.emplace(row.installation.installLocation.native(), &row.installation);
    bool ownershipCarried = false;
    std::vector<AppInstallation> installations = services.discoveryService.discover(stop, earlier, &ownershipCarried);
    PerformanceSignposts::endInterval(discovery);
    writeLog([&] { return "Total discovered: " + std::to_string(installations.size()) + " apps"; }, UpdateLogLevel::debug, kCategory);

    std::vector<AppWithUpdate> rows =
        buildRows(installations, currentRows, brewCaskRevisionBundleIDs, services.websiteResolver, services.pool, stop);

    if (services.iconPrefetcher != nullptr) {
        std::vector<std::filesystem::path> bundles;
        bundles.reserve(installations.size());
        for (const auto& installation : installations) bundles.push_back(installation.installLocation);
        services.iconPrefetcher->prefetch(bundles, kIconPrefetchConcurrency);
    }

    // A scan the program's end cut short saves what it read as far as it got, and keeps what the
    // rows shown before it knew of every bundle it did not reach: a later launch starts from no
    // less than this one did.
    if (stop.stop_requested()) {
        std::unordered_set<std::string> read;
        read.reserve(installations.size());
        for (const AppInstallation& installation : installations) read.insert(installation.installLocation.native());
        for (const AppWithUpdate& row : currentRows)
            if (!read.contains(row.installation.installLocation.native())) installations.push_back(row.installation);
        writeLog("The scan was cut short after " + std::to_string(read.size()) + " apps", UpdateLogLevel::info, kCategory);
    }

    // Each saved installation keeps the web site its row was given (shared with the row), so that
    // the next launch's rows carry it and its scan does not resolve it again.
    std::vector<SharedOptional<ResolvedWebsite>> websites(installations.size());
    {
        std::unordered_map<Uuid, const SharedOptional<ResolvedWebsite>*> websiteOf;
        websiteOf.reserve(rows.size() + currentRows.size());
        for (const AppWithUpdate& row : rows) websiteOf.emplace(row.installation.id, &row.resolvedWebsite);
        for (const AppWithUpdate& row : currentRows) websiteOf.emplace(row.installation.id, &row.resolvedWebsite);
        for (std::size_t i = 0; i < installations.size(); ++i)
            if (const auto found = websiteOf.find(installations[i].id); found != websiteOf.end())
                websites[i] = *found->second;
    }

    // Saved in the background; the scan neither waits for the save nor sees its outcome. The save
    // takes the discovered installations themselves (the rows hold their own), so that no third
    // set of them is alive while it runs.
    services.pool.submit([&cache = services.libraryCache, saved = std::move(installations),
                          websites = std::move(websites)] { cache.saveInstallations(saved, websites); });

    writeLog("Discovered " + std::to_string(rows.size()) + " apps", UpdateLogLevel::info, kCategory);
    return AppScanResult{std::move(rows), ownershipCarried};
}

AppWebsiteResolver websiteResolver(WebsiteResolutionService& service) {
    return [&service](const AppInstallation& installation, const std::optional<AppUpdateInfo>& info) {
        return service.resolve(installation, info);
    };
}

}  // namespace AppScanPipeline

}  // namespace tandrel
