/*
 * Turns one offered update into a checked execution plan. planUpdate applies the branch and
 * provider checks, then has the provider build a candidate and, from that candidate, a plan.
 * prepareUpdateExecution adds a trust profile built from the same candidate and returns a result
 * only when plan, candidate, profile and row agree on their identities. Nothing is kept between
 * calls: each step hands its value to the next, and the first failure comes back as a
 * ClassifiedError.
 */
#include "execution/PreparedUpdateExecution.h"

#include "base/Text.h"
#include "execution/UpdateExecutionError.h"
#include "execution/UpdatePlanExecuting.h"
#include "model/VersionBranchSelection.h"
#include "sources/SourceRegistry.h"
#include "trust/ApplicationTrustProfileBuilder.h"

namespace tandrel {

namespace {

// Rebuilds a provider's answer from the row's update information, so that makeCandidate can work
// from it. The appId is taken from the installation and the provider identifier from the caller,
// not from the update's own provider field.
UpdateInfo providerAnswer(const std::string& providerIdentifier, const AppInstallation& installation,
                          const AppUpdateInfo& update) {
    UpdateInfo info;
    // prepareUpdateExecution later requires the plan's candidateID to equal this same id.
    info.id = update.id;
    info.appId = installation.id;
    info.providerIdentifier = providerIdentifier;
    info.latestVersion = update.latestVersion;
    info.latestBuildNumber = update.latestBuildNumber;
    info.releaseNotes = update.releaseNotes;
    info.releaseNotesURL = update.releaseNotesURL;
    info.releaseNotesResult = update.releaseNotesResult;
    info.downloadURL = update.downloadURL;
    info.homepageURL = update.homepageURL;
    info.minimumOSVersion = update.minimumOSVersion;
    info.publishedDate = update.publishedDate;
    info.isPreRelease = update.isPreRelease;
    info.actionPayload = update.actionPayload;
    return info;
}

UpdateErrorValue identityMismatch() { return ClassifiedError(UpdatePlanExecutionServiceError::identityMismatch()); }

}  // namespace

// The bundle identifier is tested apart from the fingerprint because the profile holds it in a
// field of its own: a profile with the right fingerprint that expects another bundle still fails.
bool trustProfileMatchesPlanIdentity(const ApplicationTrustProfile& profile, const ExecutionPlanIdentity& identity) {
    return profile.candidateID == identity.candidateID &&
           profile.candidateFingerprint.rawValue == identity.candidateFingerprint.rawValue &&
           profile.applicationID == identity.appID && profile.source.rawValue == identity.source.rawValue &&
           profile.installedFingerprint == identity.installedFingerprint &&
           profile.expectedBundleIdentifier == identity.installedFingerprint.bundleIdentifier;
}

// Only the provider side is trimmed: a source of "feed" matches " feed\n", while a source of "
// feed" can match nothing.
bool planSourceMatchesProvider(const ExecutionPlanIdentity& identity, std::string_view providerIdentifier) {
    return identity.source.rawValue == trimWhitespace(providerIdentifier);
}

std::expected<PlannedUpdate, UpdateErrorValue> planUpdate(const std::string& providerIdentifier,
                                                          const AppInstallation& installation,
                                                          const AppUpdateInfo& update, const SourceRegistry& registry,
                                                          const std::function<double()>& now, std::stop_token stop) {
    // Without a selected branch there is no restriction. With one, an installed version outside it
    // refuses the update even when the latest version lies inside.
    if (const std::optional<VersionBranchSelection> branch = registry.versionBranch(installation)) {
        if (!branch->matches(installation.currentVersion, providerIdentifier) ||
            !branch->matches(update.latestVersion, providerIdentifier))
            return std::unexpected(ClassifiedError(VersionBranchError::outsideSelectedBranch()));
    }

    // The shared pointer keeps the provider alive until both of its calls below have returned.
    const std::shared_ptr<UpdateProvider> provider = registry.provider(providerIdentifier);
    if (!provider)
        return std::unexpected(ClassifiedError(UpdateExecutionError{
            UpdateExecutionError::Kind::unsupportedFormat, "Provider '" + providerIdentifier + "' is not registered"}));
    if (!provider->capabilities().contains(SourceCapabilities::canUpdate))
        return std::unexpected(ClassifiedError(UpdateExecutionError{
            UpdateExecutionError::Kind::unsupportedFormat, "Provider '" + providerIdentifier + "' cannot perform updates"}));

    std::expected<UpdateCandidate, TypedPlanError> candidate =
        provider->makeCandidate(providerAnswer(providerIdentifier, installation, update), installation, now());
    if (!candidate) return std::unexpected(ClassifiedError(std::move(candidate.error())));
    // The stop token reaches only this step; makeCandidate above isn't given one.
    std::expected<SourceExecutionPlan, TypedPlanError> plan = provider->makeExecutionPlan(*candidate, installation, stop);
    if (!plan) return std::unexpected(ClassifiedError(std::move(plan.error())));
    return PlannedUpdate{std::move(*candidate), std::move(*plan)};
}

std::expected<PreparedUpdateExecution, UpdateErrorValue> prepareUpdateExecution(
    const std::string& providerIdentifier, const AppInstallation& installation, const AppUpdateInfo& update,
    const SourceRegistry& registry, const ApplicationTrustProfileBuilding& trustProfileBuilder,
    const std::function<double()>& now, std::stop_token stop) {
    std::expected<PlannedUpdate, UpdateErrorValue> planned =
        planUpdate(providerIdentifier, installation, update, registry, now, std::move(stop));
    if (!planned) return std::unexpected(std::move(planned.error()));
    // Both pointers look into `planned`. The plan's is not const, so that the plan can be moved
    // into the result at the end.
    const UpdateCandidate* candidate = &planned->candidate;
    SourceExecutionPlan* plan = &planned->plan;
    std::expected<ApplicationTrustProfile, ApplicationTrustProfileError> profile =
        trustProfileBuilder.build(installation, *candidate);
    if (!profile) return std::unexpected(ClassifiedError(profile.error()));

    const ExecutionPlanIdentity& identity = identityOf(*plan);
    // The plan is the common term: it is compared with the row, the provider, the candidate and
    // the profile, so agreement with each ties them all together. The error is the same whichever
    // field differs. These tests must come before the return, which moves the plan away.
    if (identity.candidateID != update.id || identity.appID != installation.id ||
        !planSourceMatchesProvider(identity, providerIdentifier) ||
        identity.candidateFingerprint.rawValue != candidate->fingerprint().rawValue ||
        identity.installedFingerprint != candidate->installedFingerprint ||
        !trustProfileMatchesPlanIdentity(*profile, identity))
        return std::unexpected(identityMismatch());

    return PreparedUpdateExecution{providerIdentifier, std::move(*plan), std::move(*profile)};
}

}  // namespace tandrel
