#pragma once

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

}  // namespace tandrel
