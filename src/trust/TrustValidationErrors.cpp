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

std::string description(PublisherMigrationAuthorizationError error) {
    using E = PublisherMigrationAuthorizationError;
    switch (error) {
        case E::confirmationUnavailable:
            return "This authenticated publisher change requires an individual, one-time confirmation in Tandrel. Nothing "
                   "was installed.";
        case E::userDeclined: return "The authenticated publisher change was not approved. Nothing was installed.";
        case E::invalidOrExpiredAuthorization:
            return "The publisher-change confirmation no longer matches this exact migration and update. Nothing was "
                   "installed.";
    }
    return {};
}

std::string description(DowngradeRecoveryAuthorizationError error) {
    using E = DowngradeRecoveryAuthorizationError;
    switch (error) {
        case E::authorizationUnavailable:
            return "This older version can only be installed through Tandrel's explicit recovery confirmation. Nothing "
                   "was installed.";
        case E::userDeclined: return "The authenticated recovery downgrade was not approved. Nothing was installed.";
        case E::invalidOrExpiredAuthorization:
            return "The recovery confirmation no longer matches this exact app, candidate, and installed state. Nothing "
                   "was installed.";
        case E::installedStateChanged:
            return "The installed app changed after this recovery candidate was prepared. Tandrel invalidated the "
                   "confirmation and installed nothing. Scan for updates again before retrying.";
    }
    return {};
}

}  // namespace tandrel
