#pragma once

#include <string>

#include "model/UpdateErrorCategory.h"

namespace tandrel {

// The strict code-signature comparison of a replacement with the installed application.
enum class StrictAppleCodeSignatureValidationError {
    replacementUnsigned,
    replacementTeamIdentifierMissing,
    replacementTeamIdentifierMismatch,
    strictValidationFailed,
    replacementNotarizationUnavailable,
    installedNotarizationUnavailable,
    migrationDesignatedRequirementMismatch,
    installedIdentityInvalid,
    installedIdentityUnavailable,
    replacementAuthenticationRequired,
    replacementCodeUnavailable,
    replacementSigningInformationUnavailable,
    invalidExpectedTeamIdentifier,
    replacementNotarizationRevoked,
    installedNotarizationRevoked,
    notarizationDowngradeBlocked,
    publisherMigrationUnsupported,
    migrationSourceKeyMismatch,
    migrationReplacementNotNotarized,
};

// The user's confirmation of a publisher migration.
enum class PublisherMigrationAuthorizationError {
    confirmationUnavailable,
    userDeclined,
    invalidOrExpiredAuthorization,
};

// The user's authorization of a downgrade recovery.
enum class DowngradeRecoveryAuthorizationError {
    authorizationUnavailable,
    userDeclined,
    invalidOrExpiredAuthorization,
    installedStateChanged,
};

// The user-facing sentences of the two confirmations' refusals.
std::string description(PublisherMigrationAuthorizationError error);
std::string description(DowngradeRecoveryAuthorizationError error);

// The failure categories of the three (see TrustValidationErrors.cpp for the mapping).
UpdateErrorCategory updateErrorCategory(StrictAppleCodeSignatureValidationError error);
UpdateErrorCategory updateErrorCategory(PublisherMigrationAuthorizationError error);
UpdateErrorCategory updateErrorCategory(DowngradeRecoveryAuthorizationError error);

}  // namespace tandrel
