#pragma once

#include <optional>
#include <string>

#include "plan/TypedPlanBuilderRules.h"

namespace tandrel {

// The typed-plan builder of the user's custom rules: the candidate is bound to the rule's content
// (its revision), so a rule edited between candidate and plan is refused. The rule comes in the
// inputs; without one the builder answers missingRule.
class CustomRuleTypedPlanBuilder final : public TypedPlanBuilderBase {
public:
    using TypedPlanBuilderBase::TypedPlanBuilderBase;

    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                 const AppInstallation& installation, double checkedAt,
                                                                 const TypedPlanInputs& inputs) const override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         const TypedPlanInputs& inputs) const override;

    // None stays none; otherwise trimmed, lower-cased and exactly 64 hexadecimal digits.
    static std::expected<std::optional<std::string>, CustomRuleTypedPlanError> validatedArtifactSHA256(
        const std::optional<std::string>& digest);
    // "custom-rule-" + SHA-256 of the five rule texts joined by NUL (only the digest lower-cased,
    // missing ones empty, none trimmed).
    static std::string ruleRevision(const CustomAppRule& rule);
};

}  // namespace tandrel
