#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/HttpClient.h"
#include "model/CachedUpdateInfoRecord.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/AppWithUpdate.h"
#include "model/ArchitectureContext.h"
#include "model/UpdatePreflightGates.h"
#include "sources/SourceRegistry.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

class UpdateHealthMonitor;

// What a provider question needs besides the installation: the registry, the machine, the plan
// builder that annotates an accepted candidate for this machine, and the health monitor the
// outcomes are counted in.
struct ProviderCheckContext {
    std::shared_ptr<SourceRegistry> registry;
    ArchitectureContext architectureContext;
    UpdatePlanBuilder planBuilder;
    UpdateHealthMonitor* healthMonitor = nullptr;  // required
};

// The answer for one cached candidate that was checked again with its source.
struct TargetedUpdateRefreshOutcome {
    enum class Kind { available, unavailable, upToDate, notModified };

    Kind kind = Kind::upToDate;
    std::optional<AppUpdateInfo> info;              // available: the refreshed, annotated candidate
    std::optional<CandidateRefreshFailure> failure;  // unavailable

    bool operator==(const TargetedUpdateRefreshOutcome&) const = default;

    static TargetedUpdateRefreshOutcome available(AppUpdateInfo info) { return {Kind::available, std::move(info), {}}; }
    static TargetedUpdateRefreshOutcome unavailable(CandidateRefreshFailure failure) {
        return {Kind::unavailable, {}, std::move(failure)};
    }
    static TargetedUpdateRefreshOutcome upToDate() { return {Kind::upToDate, {}, {}}; }
    static TargetedUpdateRefreshOutcome notModified() { return {Kind::notModified, {}, {}}; }
};

// The error of a failed refresh as far as the failure kind depends on it: its description and,
// for a failed transfer, the transfer's failure kind.
struct CandidateRefreshError {
    std::string message;
    std::optional<HttpError::Kind> transfer;

    static CandidateRefreshError from(const ProviderError& error);
    static CandidateRefreshError from(const HttpError& error);

    std::string description() const { return message; }
};

// The five credential rules (addresses, authorisation values, bearer and basic tokens, secret
// key-value pairs, secret options) applied to a refresh failure's text; the command-line rules of
// the log redaction are not. A rule that cannot run makes the whole text "<redacted>".
std::string redactCandidateRefreshText(std::string_view text);

// The one place the engine asks the registered sources about one installation. Stateless; every
// call blocks on the providers and runs off the main thread; nothing here fails towards the caller.
namespace UpdateProviderChecker {

inline constexpr std::string_view logCategory = "UpdateProviderChecker";

// Whether any source has an update: the providers in priority order (only the pinned one for an
// application pinned to a branch); the first that can check, handles the installation and answers
// without failing decides. A failing provider is counted and logged and the next one is asked.
// None when no source answers; the branch placeholder for a pinned application that has no usable
// release.
std::optional<AppUpdateInfo> checkProviders(const AppInstallation& installation, const ProviderCheckContext& context,
                                            std::stop_token stop = {});
// The same question, also telling a failed check: when at least one provider handled the
// installation and every one of them failed, `failure` is the last one's (redacted) failure.
struct CheckAnswer {
    std::optional<AppUpdateInfo> info;
    std::optional<CandidateRefreshFailure> failure;
};
CheckAnswer checkProvidersReportingFailure(const AppInstallation& installation, const ProviderCheckContext& context,
                                           std::stop_token stop = {});

// Whether the cached candidate of the source `providerIdentifier` is still current.
TargetedUpdateRefreshOutcome refreshCandidate(const AppInstallation& installation,
                                              const std::string& providerIdentifier,
                                              const std::optional<ConditionalRequestEvidence>& evidence,
                                              const ProviderCheckContext& context, std::stop_token stop = {});

// timedOut for a transfer that timed out, offline for one that found the machine without a network
// path, else sourceUnavailable, with the redacted description as detail and no requirement.
CandidateRefreshFailure refreshFailure(const CandidateRefreshError& error);

// A provider's answer as the candidate the engine keeps: annotated for the machine by its plan.
AppUpdateInfo acceptedCandidate(const UpdateInfo& answer, const AppInstallation& installation,
                                const ProviderCheckContext& context);

}  // namespace UpdateProviderChecker

}  // namespace tandrel
