#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "model/CachedUpdateInfoRecord.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/AppWithUpdate.h"
#include "model/CachedCandidateRefreshOutcome.h"

namespace tandrel {

class UpdateEngine;

// The engine's refreshes of one application outside a check run, each under the check time-out.
// Both block (call them on a worker thread, never the main thread), take the engine weakly, and
// keep the application in checkingAppIds from the moment they ask the source until they end.
namespace SingleAppUpdateRefreshCoordinator {

// Asks the sources of the installation again and puts the answer into its row (the list taken
// before the check, with the one row exchanged); answers the row's information as published, or
// the source's answer when the application is not in the list (nothing is then applied or saved).
std::optional<AppUpdateInfo> refreshUpdate(const std::weak_ptr<UpdateEngine>& engine,
                                           const AppInstallation& installation, std::stop_token stop = {});

// Revalidates the row's cached candidate with the source that produced it. Never fails: every
// failure is an unavailable outcome. Records one health event for the source.
CachedCandidateRefreshOutcome refreshCachedCandidate(const std::weak_ptr<UpdateEngine>& engine,
                                                     const AppWithUpdate& row,
                                                     const std::optional<ConditionalRequestEvidence>& evidence,
                                                     std::stop_token stop = {});

}  // namespace SingleAppUpdateRefreshCoordinator

}  // namespace tandrel
