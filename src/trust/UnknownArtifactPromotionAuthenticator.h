#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/Uuid.h"
#include "model/SourceExecutionPlan.h"
#include "model/TypedPlanHosts.h"
#include "model/UnknownPromotionReceipt.h"
#include "trust/ApplicationTrustProfile.h"
#include "trust/InstalledCodeIdentity.h"
#include "trust/StrictAppleCodeSignatureValidator.h"

namespace tandrel {

// Why an artifact found by unknown-source detection was not promoted to an installable update.
struct UnknownArtifactPromotionError {
    enum class Kind {
        applicationIdentityMismatch,   // expected, actual: bundle identifiers
        replacementPublisherMismatch,  // expected, actual: team identifiers
        invalidPlan,
        untrustedDiscoveryOrigin,
        insecureTransport,
        unsupportedArtifact,
        unsupportedInstalledIdentity,
        installedTrustMetadataUnavailable,
        requiredSparkleSignatureMissing,
        invalidSparkleSignature,
        applicationIdentityMissing,
        replacementPublisherMissing,
        replacementTrustValidationFailed,
        invalidObservedDigest,
    };
    Kind kind;
    std::string expected;
    std::string actual;

    UnknownArtifactPromotionError(Kind kind = Kind::invalidPlan, std::string expected = {}, std::string actual = {})
        : kind(kind), expected(std::move(expected)), actual(std::move(actual)) {}
    bool operator==(const UnknownArtifactPromotionError&) const = default;
    std::string description() const;
};

// Decides whether an artifact found by unknown-source detection may replace the installed
// application. Where it was found never makes it trusted: the installed application must have an
// Apple publisher identity, and the staged application must carry that same team and pass the
// strict replacement validation; an artifact from the installed application's own Sparkle feed
// must in addition verify against its Sparkle key. Immutable; any thread.
class UnknownArtifactPromotionAuthenticator {
public:
    UnknownArtifactPromotionAuthenticator(std::shared_ptr<const InstalledCodeIdentityInspecting> replacementIdentityInspector,
                                          std::shared_ptr<const ReplacementCodeSignatureValidating> replacementValidator,
                                          TypedPlanHosts hosts);

    // Before download: the plan still belongs to the profile, came over HTTPS from an attributed
    // origin (the curated feed only at its fixed addresses), names a ZIP or disk image, and the
    // installed application is Apple-signed (and, from its Sparkle feed, the artifact carries the
    // signature facts its key asks for).
    static std::expected<void, UnknownArtifactPromotionError> validatePlan(const ArtifactExecutionPlan& plan,
                                                                           const ApplicationTrustProfile& profile,
                                                                           const TypedPlanHosts& hosts);
    std::expected<void, UnknownArtifactPromotionError> validatePlan(const ArtifactExecutionPlan& plan,
                                                                    const ApplicationTrustProfile& profile) const {
        return validatePlan(plan, profile, hosts_);
    }

    // After download and staging: the plan check again, the observed digest bound (trimmed, lower
    // case), the Sparkle signature over the downloaded bytes where one applies, the staged
    // application's bundle identifier and team, and the strict validation. The receipt of what was
    // proven. Reads the two Info.plists, the artifact (Sparkle path only) and the signatures.
    std::expected<UnknownPromotionReceipt, UnknownArtifactPromotionError> authenticate(
        const std::filesystem::path& artifact, std::string_view observedArtifactSHA256,
        const std::filesystem::path& stagedApplication, const ArtifactExecutionPlan& plan,
        const ApplicationTrustProfile& profile, const Uuid& operationID, double verifiedAt) const;

private:
    std::shared_ptr<const InstalledCodeIdentityInspecting> inspector_;
    std::shared_ptr<const ReplacementCodeSignatureValidating> validator_;
    TypedPlanHosts hosts_;
};

}  // namespace tandrel
