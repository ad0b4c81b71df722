#pragma once

#include <expected>
#include <optional>

#include "model/AppInstallation.h"
#include "model/CustomAppRule.h"
#include "model/SourceExecutionPlan.h"
#include "model/TypedPlanError.h"
#include "model/UpdateCandidate.h"
#include "model/UpdateInfo.h"

namespace tandrel {

// What a few builders take beyond the answer, the candidate and the installation: the user's rule
// (custom-rule builder) and two facts the Homebrew provider works out before a plan is made.
struct TypedPlanInputs {
    std::optional<CustomAppRule> rule = std::nullopt;
    bool installsPackage = false;
    bool hasAppStoreReceipt = false;
};

// The typed plan builder of one source, which the plan layer implements: turns a provider's answer
// into the source's typed candidate, and a candidate into its one execution plan. Synchronous and
// stateless; the only effects are reads of the installed bundle. Each provider holds the builder
// of its source and passes its arguments and the result or error on unchanged.
class TypedPlanBuilding {
public:
    virtual ~TypedPlanBuilding() = default;
    // checkedAt is the time of the check in seconds since 1970.
    virtual std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                         const AppInstallation& installation,
                                                                         double checkedAt,
                                                                         const TypedPlanInputs& inputs) const = 0;
    virtual std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(
        const UpdateCandidate& candidate, const AppInstallation& installation, const TypedPlanInputs& inputs) const = 0;
};

}  // namespace tandrel
