#include "trust/TrustValidationErrors.h"

namespace tandrel {

UpdateErrorCategory updateErrorCategory(StrictAppleCodeSignatureValidationError error) {
    using E = StrictAppleCodeSignatureValidationError;
    switch (error) {
        case E::replacementUnsigned:
        case E::replacementTeamIdentifierMissing: return UpdateErrorCategory::candidateIdentityMissing;
        case E::replacementTeamIdentifierMismatch: return UpdateErrorCategory::candidatePublisherMismatch;
        case E::replacementAuthenticationRequired: return UpdateErrorCategory::candidateAuthenticationMissing;
        case E::replacementNotarizationUnavailable:
        case E::installedNotarizationUnavailable:
        case E::replacementNotarizationRevoked:
        case E::installedNotarizationRevoked: return UpdateErrorCategory::notarizationVerificationUnavailable;
        case E::notarizationDowngradeBlocked:
        case E::migrationReplacementNotNotarized: return UpdateErrorCategory::candidateNotarizationDowngrade;
        default: return UpdateErrorCategory::signatureValidationFailed;
    }
}

UpdateErrorCategory updateErrorCategory(PublisherMigrationAuthorizationError) {
    return UpdateErrorCategory::publisherMigrationConfirmationRequired;
}

UpdateErrorCategory updateErrorCategory(DowngradeRecoveryAuthorizationError) {
    return UpdateErrorCategory::downgradeRecoveryNotAuthorized;
}

}  // namespace tandrel
