#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateCandidate.h"
#include "model/UpdateFailure.h"
#include "trust/ApplicationTrustProfile.h"

namespace tandrel {

class ApplicationTrustProfileBuilding;
class SourceRegistry;

// One update turned into three bound facts before any operation exists: the provider that built
// the plan, the typed execution plan for exactly this candidate and installed application, and the
// trust profile that ties the plan to the installed application's code identity. A plain value.
struct PreparedUpdateExecution {
    std::string providerIdentifier;  // exactly as the caller gave it (not trimmed)
    SourceExecutionPlan plan;
    ApplicationTrustProfile trustProfile;

    bool operator==(const PreparedUpdateExecution&) const = default;
};

// Whether the trust profile names the plan identity's candidate, candidate fingerprint,
// application, source and installed fingerprint, and expects the installed bundle identifier.
bool trustProfileMatchesPlanIdentity(const ApplicationTrustProfile& profile, const ExecutionPlanIdentity& identity);

// Whether a plan's source is the provider identifier after trimming white space and newlines from
// the identifier's ends (exact, case-sensitive).
bool planSourceMatchesProvider(const ExecutionPlanIdentity& identity, std::string_view providerIdentifier);

// The first half of preparing an update, which the program also asks before it offers one: the
// pinned version branch must admit the installed and the candidate version under this provider;
// the provider must be registered under the identifier (untrimmed) and able to update; the
// provider makes the typed candidate (at `now()`) and its plan (a download only over https, and
// the rest of its source's rules). Blocks; call it on a worker thread.
struct PlannedUpdate {
    UpdateCandidate candidate;
    SourceExecutionPlan plan;
};
std::expected<PlannedUpdate, UpdateErrorValue> planUpdate(const std::string& providerIdentifier,
                                                          const AppInstallation& installation,
                                                          const AppUpdateInfo& update, const SourceRegistry& registry,
                                                          const std::function<double()>& now, std::stop_token stop = {});

// Prepares one update, in order: the pinned version branch must admit the installed and the
// candidate version under this provider; the provider must be registered under the identifier
// (untrimmed) and able to update; the provider makes the typed candidate (at `now()`) and its
// plan; the trust profile is built; then plan, candidate, profile and row must all name the same
// application, candidate, fingerprints, source and bundle identifier. The first failing step ends
// the call with its error (VersionBranchError, UpdateExecutionError unsupportedFormat, the
// provider's or the builder's own error, UpdatePlanExecutionServiceError identityMismatch);
// nothing is registered, logged or changed by a refusal.
//
// Blocks (the provider builds the plan); call it on a worker thread, never the main thread.
std::expected<PreparedUpdateExecution, UpdateErrorValue> prepareUpdateExecution(
    const std::string& providerIdentifier, const AppInstallation& installation, const AppUpdateInfo& update,
    const SourceRegistry& registry, const ApplicationTrustProfileBuilding& trustProfileBuilder,
    const std::function<double()>& now, std::stop_token stop = {});

}  // namespace tandrel
