#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/UnknownPromotionReceipt.h"
#include "plan/TypedPlanBuilderRules.h"

namespace tandrel {

// The typed-plan builder of the unknown-source fallback. A discovery is unauthenticated; it is
// promoted to one installable ZIP or disk image only when it passes every promotion rule, and
// otherwise the plan asks the user to act (publisher updater, website, or nothing safe to offer).
class UnknownTypedPlanBuilder final : public TypedPlanBuilderBase {
public:
    using TypedPlanBuilderBase::TypedPlanBuilderBase;

    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                 const AppInstallation& installation, double checkedAt,
                                                                 const TypedPlanInputs& inputs) const override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         const TypedPlanInputs& inputs) const override;

private:
    struct PromotionArtifact {
        UnknownArtifactDiscoveryOrigin origin;
        Url metadataOrigin;
        ArtifactCandidate artifact;
    };

    std::optional<PromotionArtifact> promotionArtifact(const UpdateInfo& info,
                                                       const std::optional<SourceIdentifier>& provider,
                                                       std::string_view bundleIdentifier) const;
    std::optional<Url> publisherWebsiteURL(const UpdateInfo& info, const std::optional<SourceIdentifier>& provider) const;
    bool isCuratedRelease(const Url& metadataURL, const UpdateInfo& info, const Url& downloadURL,
                          std::string_view bundleIdentifier) const;
};

}  // namespace tandrel
