#include "engine/UpdateCheckCoordinator.h"

#include "base/Dates.h"
#include "base/TaskGroup.h"
#include "library/CellarRule.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"
#include "settings/UpdateHealthMonitor.h"

namespace tandrel::UpdateCheckCoordinator {

std::optional<AppUpdateInfo> checkUpdateForApp(const AppInstallation& installation, const ProviderCheckContext& context,
                                               Clock& clock, double timeoutSeconds, std::stop_token stop) {
    return checkApp(installation, context, clock, timeoutSeconds, std::move(stop)).info;
}

ProviderCheckResult checkApp(const AppInstallation& installation, const ProviderCheckContext& context, Clock& clock,
                             double timeoutSeconds, std::stop_token stop) {
    const auto interval = PerformanceSignposts::beginInterval("checkUpdateForApp");
    // The work may outlive this call after a time-out, so it owns copies of what it reads.
    std::optional<ProviderCheckResult> result = withCheckTimeout(
        clock, timeoutSeconds, stop,
        [](std::stop_token token, const AppInstallation& checked,
           const ProviderCheckContext& checkContext) -> std::optional<ProviderCheckResult> {
            auto answer = UpdateProviderChecker::checkProvidersReportingFailure(checked, checkContext, token);
            return ProviderCheckResult{std::move(answer.info), std::move(answer.failure)};
        },
        installation, context);

    if (result && result->info) {
        PerformanceSignposts::endInterval(interval);
        return std::move(*result);
    }
    if (!result) {
        if (const auto pin = context.registry->versionBranch(installation)) {
            writeLog("Version branch check timed out for " + installation.name + "; verification is unavailable",
                     UpdateLogLevel::warning, logCategory);
            UpdateHealthMonitor& monitor = *context.healthMonitor;
            monitor.record(UpdateHealthMetric::sourceCheckFailed, pin->providerIdentifier, "versionBranchCheckTimedOut",
                           nowSince1970());
            PerformanceSignposts::endInterval(interval);
            return {AppUpdateInfo::versionBranchUnavailable(installation, pin->providerIdentifier), std::nullopt};
        }
    }
    writeLog([&] { return "No update source found (or check timed out) for " + installation.name; }, UpdateLogLevel::debug,
             logCategory);
    PerformanceSignposts::endInterval(interval);
    if (result) return std::move(*result);
    // A check the time-out ended asked its sources and heard nothing: a failed check, not "no
    // update". A check its caller stopped says nothing at all.
    if (stop.stop_requested()) return {};
    return {std::nullopt, CandidateRefreshFailure{CandidateRefreshFailureKind::timedOut,
                                                  std::string(checkTimedOutDetail), std::nullopt}};
}

AppWithUpdate rebuiltRow(const AppWithUpdate& row, AppInstallation installation, std::optional<AppUpdateInfo> fresh,
                         const std::set<std::string>& knownCaskRevisionBundleIDs,
                         std::optional<CandidateRefreshFailure> failure) {
    const bool isFresh = fresh.has_value();
    std::optional<AppUpdateInfo> info = isFresh ? std::move(fresh) : row.updateInfo.optional();
    UpdateInfoOrigin origin = (isFresh || !info) ? UpdateInfoOrigin::live() : row.updateInfoOrigin;
    const bool cellar = isCellarApp(installation.installLocation);
    const bool hasCandidate = info.has_value();
    AppWithUpdate rebuilt = AppWithUpdate::make(std::move(installation), std::move(info), std::move(origin), cellar,
                                                knownCaskRevisionBundleIDs);
    if (!hasCandidate) rebuilt.checkFailure = std::move(failure);
    return rebuilt;
}

std::vector<AppWithUpdate> runCheckWorkers(std::size_t workerCount, const std::vector<const AppWithUpdate*>& rows,
                                           const ProviderCheckContext& context,
                                           const std::set<std::string>& knownCaskRevisionBundleIDs, Clock& clock,
                                           WorkerPool& pool, double timeoutSeconds, std::stop_token stop,
                                           const std::function<void(AppWithUpdate)>& handOff) {
    if (workerCount == 0 || rows.empty()) return {};

    // Each checked row is written to its own place in the list returned, and the places of rows a
    // stop left unchecked are closed up at the end: one list of the run's rows, never a list of
    // results beside a copy of it (at a run's end both would be alive at once). Rows handed off
    // are not kept at all.
    std::vector<AppWithUpdate> checked(handOff ? 0 : rows.size());
    std::vector<char> filled(checked.size(), 0);  // one byte per row: each written by its own task
    TaskGroup workers(pool, workerCount);
    workers.forEach(
        rows.size(),
        [&](std::size_t index, std::stop_token token) {
            const AppWithUpdate& row = *rows[index];
            AppInstallation installation = row.installation;
            if (!installation.identity)
                installation = AppInstallation::withIdentity(installation, AppInstallation::resolvedIdentity(installation));
            ProviderCheckResult fresh = checkApp(installation, context, clock, timeoutSeconds, token);
            AppWithUpdate rebuilt = rebuiltRow(row, std::move(installation), std::move(fresh.info),
                                               knownCaskRevisionBundleIDs, std::move(fresh.failure));
            if (handOff) {
                handOff(std::move(rebuilt));
                return;
            }
            checked[index] = std::move(rebuilt);
            filled[index] = 1;
        },
        std::move(stop));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < checked.size(); ++i) {
        if (!filled[i]) continue;
        if (kept != i) checked[kept] = std::move(checked[i]);
        ++kept;
    }
    checked.erase(checked.begin() + static_cast<std::ptrdiff_t>(kept), checked.end());
    return checked;
}

}  // namespace tandrel::UpdateCheckCoordinator
