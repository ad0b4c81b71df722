#pragma once

#include <memory>
#include <optional>

#include "model/PlanURLRules.h"
#include "model/UpdateArtifactCandidate.h"
#include "platform/CodeDirectoryHashReading.h"
#include "plan/TypedPlanBuilderRules.h"

namespace tandrel {

// The typed-plan builder of the Sparkle source: a strict https feed and download, and, for an
// application that declares an EdDSA key, signature facts covering exactly that download. A
// release without a download becomes the vendor-updater action.
class SparkleTypedPlanBuilder final : public TypedPlanBuilderBase {
public:
    using TypedPlanBuilderBase::TypedPlanBuilderBase;

    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                 const AppInstallation& installation, double checkedAt,
                                                                 const TypedPlanInputs& inputs) const override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         const TypedPlanInputs& inputs) const override;

    // The installed Info.plist's "SUFeedURL" text parsed as a URL, or none.
    static std::optional<Url> installedFeedURL(const AppInstallation& installation);
    // The first "artifactCandidates" entry whose URL has the given URL's text, or none.
    static std::optional<UpdateArtifactCandidate> selectedArtifactCandidate(
        const std::map<std::string, std::string>& payload, const Url& url);
};

}  // namespace tandrel
