#include "trust/StrictAppleCodeSignatureValidator.h"

#include "base/CheckMemo.h"
#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"

namespace tandrel {

namespace {

using E = StrictAppleCodeSignatureValidationError;
using Failure = StrictAppleCodeSignatureValidationFailure;
using Notarization = AppleCodeNotarizationInspectionResult;

std::unexpected<ReplacementValidationError> refuse(E code, std::string expected = {}, std::string actual = {},
                                                   std::int32_t status = 0) {
    return std::unexpected(ReplacementValidationError(Failure::of(code, std::move(expected), std::move(actual), status)));
}

}  // namespace

UpdateErrorCategory updateErrorCategory(const StrictAppleCodeSignatureValidationFailure& failure) {
    return updateErrorCategory(failure.code);
}

std::string StrictAppleCodeSignatureValidationFailure::description() const {
    switch (code) {
        case E::replacementUnsigned:
            return "The installed app is signed by Team ID " + expectedTeamIdentifier +
                   ", but the downloaded replacement is unsigned. Nothing was installed.";
        case E::replacementTeamIdentifierMissing:
            return "The downloaded app did not contain the expected Team ID " + expectedTeamIdentifier + ". Nothing was installed.";
        case E::replacementTeamIdentifierMismatch:
            return "The downloaded app is signed by Team ID " + actualTeamIdentifier + ", but the installed app is signed by Team ID " +
                   expectedTeamIdentifier + ". Tandrel could not verify an authorized publisher change, so nothing was installed.";
        case E::strictValidationFailed:
            return "The downloaded app's Apple signature, sealed resources, or nested code failed strict validation. Nothing was installed.";
        case E::replacementNotarizationUnavailable:
            return "Tandrel could not determine the downloaded app's notarization state. Nothing was installed.";
        case E::installedNotarizationUnavailable:
            return "Tandrel could not determine whether the installed app is notarized, so it cannot safely authorize a "
                   "non-notarized replacement. Nothing was installed.";
        case E::migrationDesignatedRequirementMismatch:
            return "The downloaded app does not satisfy the replacement code requirement authenticated by the existing publisher. "
                   "Nothing was installed.";
        case E::installedIdentityInvalid:
            return "Tandrel could not establish a valid Apple signing identity for the installed app. The update was not installed.";
        case E::installedIdentityUnavailable:
            return "Tandrel could not inspect the installed app's signing identity, so it could not establish a safe replacement "
                   "policy. Nothing was installed.";
        case E::replacementAuthenticationRequired:
            return "The installed app has no verifiable Apple publisher identity, and no accepted signature, digest, key, or source "
                   "transaction authenticates the downloaded bytes. Nothing was installed.";
        case E::replacementCodeUnavailable: return "Tandrel could not read the downloaded app's code signature. Nothing was installed.";
        case E::replacementSigningInformationUnavailable:
            return "Tandrel could not read the downloaded app's publisher identity. Nothing was installed.";
        case E::invalidExpectedTeamIdentifier:
            return "The installed app's publisher identity is malformed, so Tandrel could not verify continuity. Nothing was installed.";
        case E::replacementNotarizationRevoked: return "Apple has revoked the downloaded app's notarization. Nothing was installed.";
        case E::installedNotarizationRevoked:
            return "Apple has revoked the installed app's notarization, so Tandrel cannot use it to authorize a legacy update. "
                   "Nothing was installed.";
        case E::notarizationDowngradeBlocked:
            return "The installed app is notarized, but the downloaded replacement is not. Tandrel blocked this security downgrade "
                   "and installed nothing.";
        case E::publisherMigrationUnsupported:
            return "The replacement validator cannot authenticate this publisher migration. Nothing was installed.";
        case E::migrationSourceKeyMismatch:
            return "The downloaded app does not contain the replacement source key authenticated by the existing publisher. "
                   "Nothing was installed.";
        case E::migrationReplacementNotNotarized:
            return "The identity-changing replacement is not notarized. Tandrel requires notarization for an Apple-signed publisher "
                   "migration, so nothing was installed.";
    }
    return {};
}

std::string userDownloadTrustErrorDescription(UserDownloadTrustError error) {
    switch (error) {
        case UserDownloadTrustError::needsApproval:
            return "This download needs your approval. Open the app's update individually to review and trust it, or allow "
                   "unattended updates for its source in Settings \u2192 Apps. Nothing was installed.";
        case UserDownloadTrustError::expiredOrRevoked:
            return "Approval expired or source trust was removed. Review the download again. Nothing was installed.";
        case UserDownloadTrustError::bytesChanged: return "The downloaded app changed after it was reviewed. Nothing was installed.";
        case UserDownloadTrustError::storageUnavailable:
            return "Tandrel couldn't save source trust securely. Try again or trust only this download.";
    }
    return {};
}

StrictAppleCodeSignatureValidator::StrictAppleCodeSignatureValidator(
    std::shared_ptr<const StrictAppleCodeInspecting> inspector,
    std::shared_ptr<const AppleCodeNotarizationInspecting> notarizationInspector, CodeSigningAnchors anchors,
    ContentDigest contentDigest, SparkleKeyReader sparkleKey)
    : inspector_(std::move(inspector)),
      notarization_(std::move(notarizationInspector)),
      anchors_(std::move(anchors)),
      contentDigest_(std::move(contentDigest)),
      sparkleKey_(std::move(sparkleKey)) {}

std::expected<void, ReplacementValidationError> StrictAppleCodeSignatureValidator::strict(
    const std::filesystem::path& replacement, const std::string& expectedTeam) const {
    using Case = StrictAppleCodeInspectionResult::Case;
    // Within an update run a bundle passes once while its files stay as they were: moved whole
    // from the private folder beside the target and then into place, it is not read again.
    StrictAppleCodeInspectionResult result;
    const auto passed = CheckMemo::forTree("strict\n" + expectedTeam, resolvedCodePath(replacement),
                                           [&]() -> std::optional<std::string> {
                                               result = inspector_->inspect(replacement, expectedTeam);
                                               if (result.kind != Case::valid) return std::nullopt;
                                               return "valid";
                                           });
    if (passed) return {};
    switch (result.kind) {
        case Case::valid: return {};
        case Case::teamIdentifierMismatch: return refuse(E::replacementTeamIdentifierMismatch, result.expected, result.teamIdentifier);
        case Case::strictValidationFailed: return refuse(E::strictValidationFailed, {}, {}, result.status);
        case Case::codeUnavailable: return refuse(E::replacementCodeUnavailable);
        case Case::unsignedCode: return refuse(E::replacementUnsigned, expectedTeam);
        case Case::signingInformationUnavailable: return refuse(E::replacementSigningInformationUnavailable);
        case Case::teamIdentifierMissing: return refuse(E::replacementTeamIdentifierMissing, expectedTeam);
        case Case::invalidExpectedTeamIdentifier: return refuse(E::invalidExpectedTeamIdentifier);
    }
    return refuse(E::replacementCodeUnavailable);
}

std::expected<void, ReplacementValidationError> StrictAppleCodeSignatureValidator::validate(
    const std::filesystem::path& replacement, const ApplicationTrustProfile& profile) const {
    using Kind = InstalledCodeIdentity::Case;
    const InstalledCodeIdentity& installed = profile.installedCodeIdentity;
    switch (installed.kind) {
        case Kind::invalid: return refuse(E::installedIdentityInvalid);
        case Kind::unavailable: return refuse(E::installedIdentityUnavailable);
        case Kind::adHoc:
        case Kind::nonAppleSigned:
        case Kind::unsignedCode: {
            if (profile.sourceEvidence.authentication.empty()) return refuse(E::replacementAuthenticationRequired);
            for (const AcceptedSourceAuthentication& entry : profile.sourceEvidence.authentication) {
                if (entry.kind != AcceptedSourceAuthentication::Kind::userApprovedArtifact) continue;
                auto digest = contentDigest_(replacement);
                if (!digest) return std::unexpected(ReplacementValidationError(ArtifactContentDigestFailure{digest.error()}));
                if (*digest != entry.stagedSHA256) return std::unexpected(ReplacementValidationError(UserDownloadTrustError::bytesChanged));
            }
            return {};
        }
        case Kind::appleSigned: break;
    }
    if (auto result = strict(replacement, installed.teamIdentifier.value_or("")); !result) return result;

    const Notarization replacementState = notarization_->inspect(replacement);
    switch (replacementState.kind) {
        case Notarization::Case::notarized: return {};
        case Notarization::Case::revoked: return refuse(E::replacementNotarizationRevoked);
        case Notarization::Case::unavailable: return refuse(E::replacementNotarizationUnavailable, {}, {}, replacementState.status);
        case Notarization::Case::notNotarized: break;
    }
    const Notarization installedState = notarization_->inspect(std::filesystem::path(profile.installedFingerprint.canonicalPath));
    switch (installedState.kind) {
        case Notarization::Case::notarized: return refuse(E::notarizationDowngradeBlocked);
        case Notarization::Case::revoked: return refuse(E::installedNotarizationRevoked);
        case Notarization::Case::unavailable: return refuse(E::installedNotarizationUnavailable, {}, {}, installedState.status);
        case Notarization::Case::notNotarized: return {};
    }
    return {};
}

bool StrictAppleCodeSignatureValidator::validatesSignatureStrictly(
    const ApplicationTrustProfile& profile, const std::optional<AuthenticatedPublisherMigration>& migration) const {
    if (migration) return migration->replacementTeamIdentifier.has_value();
    return profile.installedCodeIdentity.kind == InstalledCodeIdentity::Case::appleSigned;
}

std::expected<void, ReplacementValidationError> StrictAppleCodeSignatureValidator::validateMigration(
    const std::filesystem::path& replacement, const ApplicationTrustProfile& profile,
    const std::optional<AuthenticatedPublisherMigration>& migration) const {
    if (!migration) return validate(replacement, profile);
    if (migration->candidateFingerprint != profile.candidateFingerprint ||
        migration->existingBundleIdentifier != profile.expectedBundleIdentifier)
        return refuse(E::publisherMigrationUnsupported);
    if (migration->replacementTeamIdentifier) {
        if (auto result = strict(replacement, *migration->replacementTeamIdentifier); !result) return result;
        const Notarization state = notarization_->inspect(replacement);
        switch (state.kind) {
            case Notarization::Case::notarized: break;
            case Notarization::Case::revoked: return refuse(E::replacementNotarizationRevoked);
            case Notarization::Case::unavailable: return refuse(E::replacementNotarizationUnavailable, {}, {}, state.status);
            case Notarization::Case::notNotarized: return refuse(E::migrationReplacementNotNotarized);
        }
    } else if (profile.sourceEvidence.authentication.empty()) {
        return refuse(E::replacementAuthenticationRequired);
    }
    if (migration->replacementDesignatedRequirement) {
        auto requirement = CodeRequirement::compile(*migration->replacementDesignatedRequirement);
        if (!requirement) return refuse(E::migrationDesignatedRequirementMismatch, {}, {}, requirement.error());
        auto code = StaticCode::createWithPath(resolvedCodePath(replacement));
        if (!code) return refuse(E::migrationDesignatedRequirementMismatch, {}, {}, code.error());
        const std::int32_t status = code->checkValidity(SecurityStrictAppleCodeInspector::kStrictFlags, &*requirement, anchors_);
        if (status != codeSigningStatus::kOk) return refuse(E::migrationDesignatedRequirementMismatch, {}, {}, status);
    }
    if (migration->replacementSourcePublicKey) {
        const auto key = sparkleKey_(replacement);
        if (!key || *key != *migration->replacementSourcePublicKey) return refuse(E::migrationSourceKeyMismatch);
    }
    return {};
}

}  // namespace tandrel
