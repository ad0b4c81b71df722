/*
 * Refreshes one application's update information in three stages: state is taken from the engine
 * on the main thread, the source is asked away from it, and the answer is applied on the main
 * thread again. The engine is locked anew for the last stage, since it may be gone by then. The
 * checking mark set in the first stage is cleared at the end of the last one, so no path may
 * return in between. refreshUpdate exchanges the row in the engine's current list itself, while
 * refreshCachedCandidate asks only the candidate's own source and goes through replaceUpdateInfo.
 */
#include "engine/SingleAppUpdateRefreshCoordinator.h"

#include <algorithm>

#include "engine/UpdateCheckCoordinator.h"
#include "engine/UpdateEngine.h"
#include "base/Dates.h"
#include "settings/UpdateHealthMonitor.h"

namespace tandrel {
namespace SingleAppUpdateRefreshCoordinator {

namespace {

// Used when the engine is gone or replaceUpdateInfo gives back no row, even if the source itself
// answered.
constexpr const char* libraryChanged = "The app library changed while the source was refreshed.";

// The pointer leads into `rows` and holds only while that vector lives unchanged; nullptr when no
// row has the id.
const AppWithUpdate* findRow(const std::vector<AppWithUpdate>& rows, const Uuid& id) {
    const auto found = std::ranges::find_if(rows, [&](const AppWithUpdate& row) { return row.id() == id; });
    return found == rows.end() ? nullptr : &*found;
}

}  // namespace

std::optional<AppUpdateInfo> refreshUpdate(const std::weak_ptr<UpdateEngine>& engine,
                                           const AppInstallation& installation, std::stop_token stop) {
    MainExecutor* main = UpdateEngine::mainExecutorOf(engine);
    if (!main) return std::nullopt;
    UpdateEngine::ensureProvidersReady(engine, stop);

    // What the later stages need, gathered in one visit to the main thread so that the check
    // itself does not have to reach into the engine.
    struct Taken {
        ProviderCheckContext context;
        Clock* clock = nullptr;
        std::shared_ptr<UpdateEngineAppState> appState;  // balances the mark even once the engine is gone
        AppInstallation checked;
    };
    std::optional<Taken> taken = UpdateEngine::onMain(*main, engine, [&](UpdateEngine& e) {
        Taken t{e.providerCheckContext(), &e.clock(), e.appState(), installation};
        e.markChecking({installation.id});
        // Prefers the installation the engine holds now over the caller's, which may be older:
        // first from the unfiltered rows, then from the shown ones. With neither, the caller's
        // copy set above stays.
        if (const AppWithUpdate* row = findRow(e.appState()->unfilteredApps(), installation.id)) {
            t.checked = row->installation;
        } else if (const AppWithUpdate* shown = findRow(e.apps(), installation.id)) {
            t.checked = shown->installation;
        }
        return t;
    });
    // Nothing was taken, so the refresh ends before the source is asked.
    if (!taken) return std::nullopt;
    // A copy with its identity built from the bundle; the row keeps its own installation.
    if (!taken->checked.identity)
        taken->checked = AppInstallation::withIdentity(taken->checked, AppInstallation::resolvedIdentity(taken->checked));

    // Runs on the calling thread, which leaves the main thread free while the source is slow.
    const UpdateCheckCoordinator::ProviderCheckResult checked = UpdateCheckCoordinator::checkApp(
        taken->checked, taken->context, *taken->clock, UpdateCheckCoordinator::checkTimeoutSeconds, stop);
    const std::optional<AppUpdateInfo>& answer = checked.info;

    // Stays the source's own answer when the engine is gone or the row is no longer listed. The
    // block below writes it by reference, so it must have run before the return.
    std::optional<AppUpdateInfo> result = answer;
    main->invoke([&] {
        const std::shared_ptr<UpdateEngine> e = engine.lock();
        // Only this row changes: the list is the engine's now, so whatever a check run or a scan
        // published while this check ran stays.
        std::vector<AppWithUpdate> list = e ? e->currentAppsSnapshot() : std::vector<AppWithUpdate>{};
        const auto found =
            std::ranges::find_if(list, [&](const AppWithUpdate& row) { return row.id() == installation.id; });
        // An empty answer does not clear the row: the information it already has is passed in
        // again, so a failed check leaves a known update standing. The failure is noted only when
        // the row ends up with no information.
        if (e && found != list.end()) {
            *found = e->filterEngine().rowWithUpdateInfo(*found, answer ? answer : found->updateInfo.optional());
            // A check that reached no source says so, as a check run's row does, rather than
            // passing for "no update".
            if (!found->updateInfo) found->checkFailure = checked.failure;
            // The list is moved away here, so `found` must not be used afterwards. Saving and the
            // result both go by the rows the engine hands back, and a row missing from them gives
            // nullopt.
            const auto applied = e->applyAppsReturningRows(std::move(list));
            e->persistUpdateInfo(applied);
            const AppWithUpdate* shown = findRow(*applied, installation.id);
            result = shown ? shown->updateInfo : std::nullopt;
        }
        // Outside the condition above, so the mark is cleared even when nothing was applied.
        UpdateEngine::unmarkChecking({installation.id}, *taken->appState, engine);
    });
    return result;
}

// The returns before the source is asked record no health event; after that, exactly one is
// recorded, whatever the outcome.
CachedCandidateRefreshOutcome refreshCachedCandidate(const std::weak_ptr<UpdateEngine>& engine,
                                                     const AppWithUpdate& row,
                                                     const std::optional<ConditionalRequestEvidence>& evidence,
                                                     std::stop_token stop) {
    // The candidate is checked only with the source that produced it, so without an identifier
    // there is nobody to ask.
    if (!row.updateInfo || !row.updateInfo->providerIdentifier)
        return CachedCandidateRefreshOutcome::sourceUnavailable("The cached candidate has no source identifier.");
    const std::string providerID = *row.updateInfo->providerIdentifier;
    MainExecutor* main = UpdateEngine::mainExecutorOf(engine);
    if (!main) return CachedCandidateRefreshOutcome::sourceUnavailable(libraryChanged);
    UpdateEngine::ensureProvidersReady(engine, stop);

    struct Taken {
        ProviderCheckContext context;
        Clock* clock = nullptr;
        std::shared_ptr<UpdateEngineAppState> appState;
        double now = 0;
    };
    const std::optional<Taken> taken = UpdateEngine::onMain(*main, engine, [&](UpdateEngine& e) {
        e.markChecking({row.id()});
        return Taken{e.providerCheckContext(), &e.clock(), e.appState(), 0};
    });
    if (!taken) return CachedCandidateRefreshOutcome::sourceUnavailable(libraryChanged);

    // A source that answers after the limit still runs on the time-out's thread once this call
    // has returned (and the caller's row, evidence and this frame are gone): it owns copies of
    // everything it reads.
    const std::optional<TargetedUpdateRefreshOutcome> answered = UpdateCheckCoordinator::withCheckTimeout(
        *taken->clock, UpdateCheckCoordinator::checkTimeoutSeconds, stop,
        [](std::stop_token operationStop, const AppInstallation& installation, const std::string& provider,
           const std::optional<ConditionalRequestEvidence>& conditional,
           const ProviderCheckContext& context) -> std::optional<TargetedUpdateRefreshOutcome> {
            return UpdateProviderChecker::refreshCandidate(installation, provider, conditional, context, operationStop);
        },
        row.installation, providerID, evidence, taken->context);
    // An empty answer becomes an ordinary timedOut failure, so the block below handles a single
    // outcome type and the time-out counts against the source in the health record.
    const TargetedUpdateRefreshOutcome outcome =
        answered ? *answered
                 : TargetedUpdateRefreshOutcome::unavailable(
                       CandidateRefreshFailure{CandidateRefreshFailureKind::timedOut,
                                               "The source did not respond before the refresh timed out.", {}});

    // Only a starting value: each of the four kinds in the switch assigns its own result.
    CachedCandidateRefreshOutcome result = CachedCandidateRefreshOutcome::noLongerAvailable();
    main->invoke([&] {
        const std::shared_ptr<UpdateEngine> e = engine.lock();
        UpdateHealthMonitor& monitor = *taken->context.healthMonitor;
        // The monitor comes from the taken context and the time has a fallback, so the event is
        // recorded even when the engine is gone.
        const double now = e ? e->wallClockNow() : nowSince1970();
        // Only `unavailable` counts as a failed check. A source that says "up to date" or "not
        // modified" has answered, which is a success. The failure must be set for this kind, as it
        // is read here and in the switch.
        if (outcome.kind == TargetedUpdateRefreshOutcome::Kind::unavailable) {
            monitor.record(UpdateHealthMetric::sourceCheckFailed, providerID, enumRawValue(outcome.failure->kind), now);
        } else {
            monitor.record(UpdateHealthMetric::sourceCheckSucceeded, providerID, "cachedCandidateRefresh", now);
        }

        // Puts the information into the row and answers with the row as the engine now has it, not
        // with the caller's copy.
        const auto published = [&](std::optional<AppUpdateInfo> info) {
            std::optional<AppWithUpdate> shown = e ? e->replaceUpdateInfo(row, std::move(info)) : std::nullopt;
            return shown ? CachedCandidateRefreshOutcome::available(std::move(*shown))
                         : CachedCandidateRefreshOutcome::sourceUnavailable(libraryChanged);
        };
        switch (outcome.kind) {
            case TargetedUpdateRefreshOutcome::Kind::available:
                result = published(outcome.info);
                break;
            case TargetedUpdateRefreshOutcome::Kind::unavailable:
                result = CachedCandidateRefreshOutcome::unavailable(*outcome.failure);
                break;
            case TargetedUpdateRefreshOutcome::Kind::upToDate:
                // The result is not looked at: the candidate is gone whether or not a row was left
                // to clear.
                if (e) e->replaceUpdateInfo(row, std::nullopt);
                result = CachedCandidateRefreshOutcome::noLongerAvailable();
                break;
            case TargetedUpdateRefreshOutcome::Kind::notModified:
                // The source confirmed the cached candidate, so the caller's information is
                // published again unchanged.
                result = published(row.updateInfo);
                break;
        }
        // Comes after the switch, whose cases all leave by break, so each outcome reaches it.
        UpdateEngine::unmarkChecking({row.id()}, *taken->appState, engine);
    });
    return result;
}

}  // namespace SingleAppUpdateRefreshCoordinator
}  // namespace tandrel
