#include "engine/UpdateResultMerger.h"

#include "library/CellarRule.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "base/Log.h"

namespace tandrel::UpdateResultMerger {

namespace {

std::optional<ResolvedWebsite> websiteOf(const Uuid& id, const std::map<Uuid, ResolvedWebsite>& websites) {
    const auto found = websites.find(id);
    if (found == websites.end()) return std::nullopt;
    return found->second;
}

AppWithUpdate rowWithoutInformation(AppInstallation installation, std::optional<ResolvedWebsite> website,
                                    const std::set<std::string>& known, std::optional<bool> knownCellar = std::nullopt) {
    const bool cellar = knownCellar ? *knownCellar : isCellarApp(installation.installLocation);
    AppWithUpdate row = AppWithUpdate::make(std::move(installation), std::nullopt, UpdateInfoOrigin::live(), cellar, known);
    row.resolvedWebsite = std::move(website);
    return row;
}

// The row of an application the run found information for, rebuilt around it.
AppWithUpdate rowWithInformation(AppInstallation installation, const AppWithUpdate& fresh,
                                 const std::set<std::string>& known, bool logSourceTypeChanges,
                                 std::optional<bool> knownCellar = std::nullopt) {
    const AppUpdateInfo& info = *fresh.updateInfo;
    const AppSourceType oldType =
        UpdateSourceAdapterRegistry::sourceType(installation.providerIdentifier, AppSourceType::unknown);
    const AppSourceType newType = UpdateSourceAdapterRegistry::sourceType(info.providerIdentifier, AppSourceType::custom);
    if (oldType != newType) {
        if (logSourceTypeChanges)
            writeLog("Source type updated for " + installation.name + ": " + std::string(rawValue(oldType)) + " -> " +
                         std::string(rawValue(newType)),
                     UpdateLogLevel::info, logCategory);
        if (auto assigned = UpdateSourceAdapterRegistry::assignedProviderIdentifier(newType))
            installation.providerIdentifier = std::move(assigned);
    }
    const bool cellar = knownCellar ? *knownCellar : isCellarApp(installation.installLocation);
    AppWithUpdate rebuilt = AppWithUpdate::make(std::move(installation), info, fresh.updateInfoOrigin, cellar, known);
    // The candidate itself is shared with the result rather than held twice.
    rebuilt.updateInfo = fresh.updateInfo;
    return rebuilt;
}

}  // namespace

AppWithUpdate mergeRow(AppWithUpdate current, const AppWithUpdate& checked,
                       const std::set<std::string>& knownCaskRevisionBundleIDs, bool logSourceTypeChanges) {
    // The installation is the row's own, so its place under a Cellar is the one the row was made
    // with: resolving the location again would ask the disk once per row, on the window's thread.
    if (checked.updateInfo) {
        AppWithUpdate rebuilt = rowWithInformation(std::move(current.installation), checked, knownCaskRevisionBundleIDs,
                                                   logSourceTypeChanges, current.isCellarApp);
        rebuilt.resolvedWebsite = std::move(current.resolvedWebsite);
        return rebuilt;
    }
    AppWithUpdate cleared = rowWithoutInformation(std::move(current.installation), current.resolvedWebsite.optional(),
                                                  knownCaskRevisionBundleIDs, current.isCellarApp);
    cleared.checkFailure = checked.checkFailure;
    return cleared;
}

std::vector<AppWithUpdate> merge(std::vector<AppWithUpdate> current, std::vector<AppWithUpdate> results,
                                 const std::vector<AppWithUpdate>& ignored, const std::vector<AppWithUpdate>& skipped,
                                 const std::set<Uuid>& toCheckIds, const std::map<Uuid, ResolvedWebsite>& websites,
                                 const std::set<std::string>& knownCaskRevisionBundleIDs, bool logSourceTypeChanges) {
    // The rows the run saw, with their websites: results take the map's (or none), ignored rows
    // keep theirs unless the map has one, skipped rows are rebuilt without information.
    std::vector<AppWithUpdate> combined = std::move(results);
    for (AppWithUpdate& row : combined) row.resolvedWebsite = websiteOf(row.id(), websites);
    combined.reserve(combined.size() + ignored.size() + skipped.size());
    for (AppWithUpdate row : ignored) {
        if (auto website = websiteOf(row.id(), websites)) row.resolvedWebsite = std::move(website);
        combined.push_back(std::move(row));
    }
    for (const AppWithUpdate& row : skipped)
        combined.push_back(rowWithoutInformation(row.installation, websiteOf(row.id(), websites), knownCaskRevisionBundleIDs));

    std::map<Uuid, const AppWithUpdate*> withInformation;
    std::map<Uuid, const CandidateRefreshFailure*> failedChecks;
    for (const AppWithUpdate& row : combined) {
        if (row.updateInfo) withInformation.emplace(row.id(), &row);
        else if (row.checkFailure) failedChecks.emplace(row.id(), &*row.checkFailure);
    }

    std::vector<AppWithUpdate> merged;
    merged.reserve(current.size());
    for (AppWithUpdate& cur : current) {
        const auto found = withInformation.find(cur.id());
        if (found == withInformation.end()) {
            if (!toCheckIds.contains(cur.id())) {
                merged.push_back(std::move(cur));
                continue;
            }
            AppWithUpdate checked = rowWithoutInformation(std::move(cur.installation), cur.resolvedWebsite.optional(),
                                                          knownCaskRevisionBundleIDs);
            // A check in which every source failed says so instead of passing for "no update".
            if (const auto failed = failedChecks.find(checked.id()); failed != failedChecks.end())
                checked.checkFailure = *failed->second;
            merged.push_back(std::move(checked));
            continue;
        }
        const AppWithUpdate& fresh = *found->second;
        AppWithUpdate rebuilt =
            rowWithInformation(std::move(cur.installation), fresh, knownCaskRevisionBundleIDs, logSourceTypeChanges);
        // The website of the first combined row of this application (the one found above).
        rebuilt.resolvedWebsite = fresh.resolvedWebsite;
        merged.push_back(std::move(rebuilt));
    }
    return merged;
}

}  // namespace tandrel::UpdateResultMerger
