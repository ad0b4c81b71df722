/*
 * Puts one installation to the registered update sources and turns their replies into a candidate,
 * a failure or neither. The broad check walks the providers by priority until one gives an answer,
 * while the targeted refresh asks a single named provider and passes on the evidence of an earlier
 * request. Both read the installation's branch pin first and turn away a release outside it.
 * Accepted releases go through acceptedCandidate and provider errors through refreshFailure, so
 * both paths give results of the same form. Only the broad check counts outcomes in the health
 * monitor.
 */
#include "engine/UpdateProviderChecker.h"

#include "base/Dates.h"
#include "base/SensitiveTextRedaction.h"
#include "base/Log.h"
#include "settings/UpdateHealthMonitor.h"
#include "base/RequiredDependency.h"

namespace tandrel {

namespace {

// The monitor is a plain pointer that defaults to null, so it is checked before a reference is
// made from it.
UpdateHealthMonitor& monitorOf(const ProviderCheckContext& context) {
    requireDependency(context.healthMonitor, "ProviderCheckContext", "health monitor");
    return *context.healthMonitor;
}

// A pin counts only with a branch-capable provider, a major of 0 or more, and a version of that
// major.
bool isUsable(const VersionBranchSelection& pin, std::string_view version) {
    // With a pinned major of 5, a version that parses to 5 passes and one that parses to 6 does
    // not.
    return pin.isStorable() && VersionBranchSelection::parseMajorVersion(version) == pin.majorVersion;
}

AppUpdateInfo branchPlaceholder(const AppInstallation& installation, const VersionBranchSelection& pin) {
    return AppUpdateInfo::versionBranchUnavailable(installation, pin.providerIdentifier);
}

// The detail is stored as given, without redaction, so pass fixed texts only; provider errors
// belong in refreshFailure.
CandidateRefreshFailure sourceUnavailable(std::string detail) {
    return CandidateRefreshFailure{CandidateRefreshFailureKind::sourceUnavailable, std::move(detail), std::nullopt};
}

void log(const std::string& message, UpdateLogLevel level) {
    writeLog(message, level, UpdateProviderChecker::logCategory);
}

}  // namespace

std::string redactCandidateRefreshText(std::string_view text) { return redactCredentials(text); }

CandidateRefreshError CandidateRefreshError::from(const ProviderError& error) {
    std::optional<HttpError::Kind> transfer;
    // Only the UpdateProviderError alternative can carry a transfer kind. For the others it stays
    // empty, which refreshFailure later reports as sourceUnavailable.
    if (const auto* own = std::get_if<UpdateProviderError>(&error)) transfer = own->transfer;
    return CandidateRefreshError{providerErrorDescription(error), transfer};
}

CandidateRefreshError CandidateRefreshError::from(const HttpError& error) {
    return CandidateRefreshError{error.description(), error.kind};
}

namespace UpdateProviderChecker {

AppUpdateInfo acceptedCandidate(const UpdateInfo& answer, const AppInstallation& installation,
                                const ProviderCheckContext& context) {
    // The plan is built from the plain candidate, and its findings are then added as the
    // annotation.
    const AppUpdateInfo candidate = AppUpdateInfo::fromUpdateInfo(answer);
    return candidate.annotateArchitectureCompatibility(
        context.planBuilder(installation, candidate, context.architectureContext));
}

std::optional<AppUpdateInfo> checkProviders(const AppInstallation& installation, const ProviderCheckContext& context,
                                            std::stop_token stop) {
    // Drops the failure, so a caller of this form cannot tell a failed check from one that found
    // no update.
    return checkProvidersReportingFailure(installation, context, std::move(stop)).info;
}

CheckAnswer checkProvidersReportingFailure(const AppInstallation& installation, const ProviderCheckContext& context,
                                           std::stop_token stop) {
    SourceRegistry& registry = *context.registry;
    const std::optional<VersionBranchSelection> pin = registry.versionBranch(installation);
    // An installed version that has left the pinned major gets the placeholder at once, with no
    // provider asked and nothing recorded.
    if (pin && !isUsable(*pin, installation.currentVersion)) return {branchPlaceholder(installation, *pin), std::nullopt};

    std::vector<std::string> ids = registry.providerIdentifiersByPriority();
    // Leaves at most the pinned source. If it is not registered, the list is empty and the
    // placeholder after the loop is returned.
    if (pin) std::erase_if(ids, [&](const std::string& id) { return id != pin->providerIdentifier; });

    UpdateHealthMonitor& monitor = monitorOf(context);
    // Holds the latest failure only. If one provider fails and the next answers, the answer is
    // returned without it.
    std::optional<CandidateRefreshFailure> failure;
    for (const std::string& id : ids) {
        if (stop.stop_requested()) break;
        const std::shared_ptr<UpdateProvider> provider = registry.provider(id);
        // Providers skipped by these three tests are neither counted nor treated as failures.
        if (!provider) continue;
        if (!provider->capabilities().contains(SourceCapabilities::canCheck)) continue;
        if (!provider->canHandle(installation)) continue;

        auto answer = provider->checkForUpdate(installation, stop);
        // A check cut short by the caller (its time-out passed) is dropped unseen, neither counted
        // nor logged: whatever the provider answered then says nothing about the source.
        if (stop.stop_requested()) return {};
        if (!answer) {
            const std::string description = providerErrorDescription(answer.error());
            monitor.record(UpdateHealthMetric::sourceCheckFailed, id, description, nowSince1970());
            log("Provider " + id + " error for " + installation.name + ": " + description, UpdateLogLevel::warning);
            failure = refreshFailure(CandidateRefreshError::from(answer.error()));
            continue;
        }
        // The reply has two layers: an error, or an optional that is empty when there is no
        // update. An empty one is a real answer and ends the walk, so sources of lower priority
        // are not asked.
        if (!answer->has_value()) {
            monitor.record(UpdateHealthMetric::sourceCheckSucceeded, id, "upToDate", nowSince1970());
            writeLog([&] { return "Provider " + id + " found no update for " + installation.name; }, UpdateLogLevel::debug,
                     UpdateProviderChecker::logCategory);
            return {};
        }
        const UpdateInfo& info = **answer;
        // A pin to major 5 turns an offered 6.0 into the placeholder. This comes before the
        // recording below, so such an answer is not counted as a success.
        if (pin && (!isUsable(*pin, info.latestVersion) || id != pin->providerIdentifier))
            return {branchPlaceholder(installation, *pin), std::nullopt};
        monitor.record(UpdateHealthMetric::sourceCheckSucceeded, id, "updateAvailable", nowSince1970());
        writeLog([&] { return "Provider " + id + " found update for " + installation.name + ": " + info.latestVersion; },
                 UpdateLogLevel::debug, UpdateProviderChecker::logCategory);
        return {acceptedCandidate(info, installation, context), std::nullopt};
    }
    // A pinned installation gets the placeholder even when its provider failed; the failure is
    // then not passed on.
    if (pin) return {branchPlaceholder(installation, *pin), std::nullopt};
    return {std::nullopt, std::move(failure)};
}

// Asks no other source when the named one fails, since the question is about that source's own
// candidate.
TargetedUpdateRefreshOutcome refreshCandidate(const AppInstallation& installation,
                                              const std::string& providerIdentifier,
                                              const std::optional<ConditionalRequestEvidence>& evidence,
                                              const ProviderCheckContext& context, std::stop_token stop) {
    using Outcome = TargetedUpdateRefreshOutcome;
    SourceRegistry& registry = *context.registry;
    const std::optional<VersionBranchSelection> pin = registry.versionBranch(installation);
    // A pin set after the candidate was cached may name another source; the old candidate is then
    // refused before any request is made.
    if (pin && pin->providerIdentifier != providerIdentifier)
        return Outcome::unavailable(
            sourceUnavailable("This cached update belongs to a different version branch. Scan again."));

    const std::shared_ptr<UpdateProvider> provider = registry.provider(providerIdentifier);
    if (!provider) return Outcome::unavailable(sourceUnavailable("The update source is no longer registered."));
    if (!provider->capabilities().contains(SourceCapabilities::canCheck) || !provider->canHandle(installation))
        return Outcome::unavailable(sourceUnavailable("The update source no longer recognizes this installation."));

    // The evidence goes to the provider unread, and notModified is passed back as an outcome of
    // its own.
    auto answer = provider->refreshCandidate(installation, evidence, stop);
    if (!answer) return Outcome::unavailable(refreshFailure(CandidateRefreshError::from(answer.error())));

    switch (answer->kind) {
        case ProviderCandidateRefreshResult::Kind::upToDate:
            return Outcome::upToDate();
        case ProviderCandidateRefreshResult::Kind::notModified:
            return Outcome::notModified();
        case ProviderCandidateRefreshResult::Kind::available:
            break;
    }
    if (!answer->info) return Outcome::upToDate();  // an available answer always carries its information
    const UpdateInfo& info = *answer->info;
    if (pin && (!isUsable(*pin, info.latestVersion) || providerIdentifier != pin->providerIdentifier))
        return Outcome::unavailable(sourceUnavailable("This release is outside the selected version branch."));
    // The reply must name both the source asked and this installation, or another app's update
    // could be stored as this one's.
    if (info.providerIdentifier != providerIdentifier || info.appId != installation.id)
        return Outcome::unavailable(sourceUnavailable("The source returned update information for a different app."));
    return Outcome::available(acceptedCandidate(info, installation, context));
}

CandidateRefreshFailure refreshFailure(const CandidateRefreshError& error) {
    CandidateRefreshFailureKind kind = CandidateRefreshFailureKind::sourceUnavailable;
    // An empty transfer equals neither kind, so the default stands. A transfer that timed out
    // gives timedOut, while any kind not tested here, like an error without a transfer, stays
    // sourceUnavailable.
    if (error.transfer == HttpError::Kind::timedOut) kind = CandidateRefreshFailureKind::timedOut;
    if (error.transfer == HttpError::Kind::notConnectedToInternet) kind = CandidateRefreshFailureKind::offline;
    return CandidateRefreshFailure{kind, redactCandidateRefreshText(error.description()), std::nullopt};
}

}  // namespace UpdateProviderChecker

}  // namespace tandrel
