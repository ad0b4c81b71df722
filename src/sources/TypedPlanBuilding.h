#pragma once

#include <expected>
#include <memory>
#include <stop_token>

#include "model/AppInstallation.h"
#include "sources/UpdateInfo.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

// The typed plan builder of one source: turns a provider's answer into the source's typed candidate
// and execution plan. Each provider takes one; the plan model supplies the implementations.
class TypedPlanBuilding {
public:
    virtual ~TypedPlanBuilding() = default;
    // Does not block; checkedAt is the time of the check in seconds since 1970.
    virtual std::expected<std::shared_ptr<const UpdateCandidate>, TypedPlanError> makeCandidate(
        const UpdateInfo& info, const AppInstallation& installation, double checkedAt) = 0;
    virtual std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                                 const AppInstallation& installation,
                                                                                 std::stop_token stop) = 0;
};

}  // namespace tandrel
