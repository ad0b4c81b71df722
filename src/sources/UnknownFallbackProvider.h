#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "model/UpdatePayloadKey.h"
#include "sources/TypedPlanBuilding.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/SourceExecutionPlan.h"
#include "model/TypedPlanError.h"
#include "sources/UnknownFallbackChecking.h"
#include "model/UpdateInfo.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

// The unknown-source plan builder as the provider sees it. The plan subsystem implements it; it
// reads the discovery keys the provider writes to choose between an authenticated installer and a
// user action.
using UnknownTypedPlanBuilding = TypedPlanBuilding;

// The source of last resort: answers for applications that came from outside the App Store and
// that no other source claims, through the unknown-source detection service. Every answer is
// marked as a discovery and says where it came from; its providerIdentifier is always
// "unknownFallback". The fields never change after construction; nothing is retried or logged.
class UnknownFallbackProvider final : public UpdateProvider {
public:
    // Payload keys written on every answer (and the GitHub origin the provider adds itself).
    static constexpr std::string_view kDiscoveryKey = UpdatePayloadKey::unknownSourceDiscovery;
    static constexpr std::string_view kDiscoveredProviderKey = UpdatePayloadKey::unknownDiscoveredProvider;
    static constexpr std::string_view kDiscoveryOriginKey = UpdatePayloadKey::unknownDiscoveryOrigin;
    static constexpr std::string_view kMetadataOriginKey = UpdatePayloadKey::unknownMetadataOrigin;
    static constexpr std::string_view kBoundedGitHubResolverOrigin = "boundedGitHubResolver";
    // GitHub's repository pages and its raw-file host; their subdomains count too.
    static constexpr std::string_view kGitHubWebHost = "github.com";
    static constexpr std::string_view kGitHubContentHost = "githubusercontent.com";
    // An application carrying this file under its bundle came from the App Store.
    static constexpr std::string_view kAppStoreReceiptPath = "Contents/_MASReceipt/receipt";

    // Neither pointer may be null.
    UnknownFallbackProvider(ProviderIdentity identity, std::shared_ptr<UnknownFallbackChecking> source,
                            std::shared_ptr<UnknownTypedPlanBuilding> planBuilder);

    // False for a bundle with an App Store receipt; otherwise true exactly when the installation's
    // providerIdentifier is absent or names no known source.
    bool canHandle(const AppInstallation& app) override;

    // unsupportedApp when not handled; otherwise the service's detection turned into an answer.
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                          std::stop_token stop) override;

    // The plan builder's answers, unchanged.
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(
        const UpdateInfo& info, const AppInstallation& installation, double checkedAt) override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         std::stop_token stop) override;

    // The answer made from a detection: the service's payload plus the discovery keys. Never fails.
    UpdateInfo answer(const AppUpdateInfo& detected) const;

    // An https address on GitHub's web or raw-file host (or a subdomain of either).
    static bool isGitHubAddress(const Url& url);

private:
    const std::shared_ptr<UnknownFallbackChecking> source_;
    const std::shared_ptr<UnknownTypedPlanBuilding> planBuilder_;
};

}  // namespace tandrel
