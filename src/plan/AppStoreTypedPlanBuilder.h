#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/CodeDirectoryHashReading.h"
#include "plan/TypedPlanBuilderRules.h"

namespace tandrel {

// The typed-plan builder of the App Store source: the candidate binds the product identifier and
// the SHA-256 of the application's receipt; the plan is made only while both are unchanged and
// the installed bundle is the fingerprinted one. No artifacts, never a user action.
class AppStoreTypedPlanBuilder final : public TypedPlanBuilderBase {
public:
    using TypedPlanBuilderBase::TypedPlanBuilderBase;

    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                 const AppInstallation& installation, double checkedAt,
                                                                 const TypedPlanInputs& inputs) const override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         const TypedPlanInputs& inputs) const override;

    // 1 to 20 digits without a leading zero or surrounding blanks, at most 2^64 - 1, not 0.
    static std::expected<std::uint64_t, AppStoreTypedPlanError> validatedProductIdentifier(
        const std::optional<std::string>& text);
    // "app-store:<id>:receipt:<sha256 of Contents/_MASReceipt/receipt>"; a missing or empty receipt
    // is appStoreReceiptMissing.
    static std::expected<std::string, AppStoreTypedPlanError> receiptEvidence(const AppInstallation& installation,
                                                                            std::uint64_t productIdentifier);
};

}  // namespace tandrel
