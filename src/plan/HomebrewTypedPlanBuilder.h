#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plan/TypedPlanBuilderRules.h"

namespace tandrel {

// The typed-plan builder of Homebrew casks. The candidate is bound to the cask token the installed
// application is known under and to the cask's record in the cask API. The plan is a cask
// operation, a package-installer artifact plan for casks that install through a package, or a user
// action: the vendor's own updater, a newer edition installed beside this one, or the vendor's
// maintenance channel. The provider works out installsPackage and hasAppStoreReceipt beforehand.
class HomebrewTypedPlanBuilder final : public TypedPlanBuilderBase {
public:
    using TypedPlanBuilderBase::TypedPlanBuilderBase;

    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                 const AppInstallation& installation, double checkedAt,
                                                                 const TypedPlanInputs& inputs) const override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         const TypedPlanInputs& inputs) const override;

    // "https://<cask catalogue host>/api/cask/<token>.json".
    Url caskAPIURL(const std::string& token) const;
    // "https://<maintenance feed host>/TableauAutoUpdate.xml".
    Url maintenanceFeedURL() const;

    // The package and disk-image entries of "artifactCandidates" on https URLs with a well-formed
    // digest or none, numbered by their position in the decoded list.
    static std::vector<ArtifactCandidate> packageArtifacts(const UpdateInfo& info, const std::string& token,
                                                           const Url& origin);
    // The first https package or disk image whose architectures are empty or include the
    // installation's own (arm64 when its executable has an arm64 slice, else x86_64).
    static std::optional<ArtifactCandidate> preferredPackageArtifact(const UpdateCandidate& candidate,
                                                                     const AppInstallation& installation);
};

}  // namespace tandrel
