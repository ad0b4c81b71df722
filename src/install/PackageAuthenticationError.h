#pragma once

#include "model/UpdateErrorCategory.h"

namespace tandrel {

// Failures of installer-package authentication and installation.
enum class PackageAuthenticationError {
    publisherMismatch,
    payloadOutsideProfile,
    targetApplicationIdentityMismatch,
    targetApplicationPublisherMismatch,
    targetApplicationVersionMismatch,
    targetApplicationBuildMismatch,
    installerFailed,
    installedBundleIdentifierMismatch,
    installedVersionMismatch,
    installedBuildMismatch,
    requiredReceiptMissing,
    planMismatch,
    profileUnavailable,
    sourceNotAllowed,
    installedStateChanged,
    artifactDigestInvalid,
    artifactDigestMismatch,
    artifactSizeInvalid,
    artifactSizeMismatch,
    sourceIntegrityMissing,
    installerSignatureInvalid,
    installerTimestampInvalid,
    gatekeeperRejected,
    notarizationRejected,
    compatibilityRejected,
    packageRelationshipMismatch,
    installScriptsForbidden,
    targetApplicationMissing,
    targetApplicationTrustValidationFailed,
    postconditionUnavailable,
    targetApplicationCouldNotTerminateBeforeInstallation,
    targetApplicationCouldNotTerminateAfterInstallation,
    helperRevalidationFailed,
    installedApplicationMissing,
    installedStateUnchanged,
};

// Publisher mismatch, missing profile and unavailable postcondition have their own categories;
// failures after the installer ran are packagePostconditionFailed, the rest packageNotAuthenticated.
UpdateErrorCategory updateErrorCategory(PackageAuthenticationError error);

}  // namespace tandrel
