#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Timeout.h"
#include "base/WorkerPool.h"
#include "engine/UpdateProviderChecker.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// The unit of a check run: one application checked under a time-out, and the workers that check
// many rows with a fixed number at once. Stateless; everything here blocks and runs on worker
// threads, never on the main thread.
namespace UpdateCheckCoordinator {

inline constexpr std::string_view logCategory = "UpdateCheckCoordinator";
// How long one application's provider check may hold its worker.
inline constexpr double checkTimeoutSeconds = 45;
// The failure of a check the time-out ended.
inline constexpr std::string_view checkTimedOutDetail = "The source did not respond before the check timed out.";
// How many applications a check run checks at once.
inline constexpr std::size_t maximumConcurrentChecks = 20;

// The provider checker's answer for one installation.
struct ProviderCheckResult {
    std::optional<AppUpdateInfo> info;
    // No candidate because every provider that handles the installation failed (the last failure)
    // or because the time-out ended the check (timedOut).
    std::optional<CandidateRefreshFailure> failure;
};

// Races `operation(stopToken, inputs...)` (which answers an optional value) against `seconds` on
// `clock`: the operation's value when it finished first, none when the time-out came first or
// the caller's stop was requested. The waiter returns exactly once; at the deadline the operation
// is asked to stop and whatever it answers later is dropped. As with withTimeout, the operation
// carries nothing of its own and owns copies of its inputs, so it may outlive this call.
template <class F, class... Inputs>
auto withCheckTimeout(Clock& clock, double seconds, std::stop_token stop, F operation, Inputs&&... inputs)
    -> std::invoke_result_t<F&, std::stop_token, std::decay_t<Inputs>&...> {
    auto result = withTimeout(clock, seconds, std::move(stop), std::move(operation), std::forward<Inputs>(inputs)...);
    if (!result) return std::nullopt;
    return std::move(*result);
}

// The provider check of one installation under the time-out. A check that timed out for an
// application pinned to a version branch gives the branch placeholder (with a WARN line and a
// failed-check health event); otherwise no answer gives none (one DEBUG line).
std::optional<AppUpdateInfo> checkUpdateForApp(const AppInstallation& installation, const ProviderCheckContext& context,
                                               Clock& clock, double timeoutSeconds = checkTimeoutSeconds,
                                               std::stop_token stop = {});
// The same, also telling a check in which every provider that handles the installation failed.
ProviderCheckResult checkApp(const AppInstallation& installation, const ProviderCheckContext& context, Clock& clock,
                             double timeoutSeconds = checkTimeoutSeconds, std::stop_token stop = {});

// One checked row: the installation (with its identity built from the bundle when it had none),
// the fresh candidate or else the row's previous one, origin live for a fresh candidate or no
// candidate (else the previous origin), the status from the availability rule, the Cellar flag
// from the path, and no newer edition or website (the merge puts the website back); a row left
// without a candidate carries the check's failure.
AppWithUpdate rebuiltRow(const AppWithUpdate& row, AppInstallation installation,
                         std::optional<AppUpdateInfo> fresh, const std::set<std::string>& knownCaskRevisionBundleIDs,
                         std::optional<CandidateRefreshFailure> failure = std::nullopt);

// Checks every row with at most `workerCount` checks at once on `pool` and answers the rebuilt
// rows (in the order of `rows`; callers must not rely on it). Zero workers or no rows give an
// empty list. Rows not started before `stop` is requested are left out. Blocks until every
// started check has answered or timed out, or `stop` is requested (a check then left behind
// ends on its own thread and its answer is dropped). `handOff`, when given, is handed each rebuilt
// row as soon as its check ends, on the worker thread that checked it, and the list answered is
// then empty: the rows are the caller's from there on, and no second copy of them is kept.
std::vector<AppWithUpdate> runCheckWorkers(std::size_t workerCount, const std::vector<const AppWithUpdate*>& rows,
                                           const ProviderCheckContext& context,
                                           const std::set<std::string>& knownCaskRevisionBundleIDs, Clock& clock,
                                           WorkerPool& pool, double timeoutSeconds = checkTimeoutSeconds,
                                           std::stop_token stop = {},
                                           const std::function<void(AppWithUpdate)>& handOff = {});

}  // namespace UpdateCheckCoordinator

}  // namespace tandrel
