#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "model/UpdateErrorCategory.h"

namespace tandrel {

// The one error of verified package installation: inspection, authentication, the executor and
// the privileged installer end a failed step with one of its cases. Its description is the text
// the user sees. The first eleven cases carry payloads (expected teams, expected and actual
// values, a path or receipt identifier, the installer's status); the rest carry none.
struct PackageAuthenticationError {
    enum class Kind {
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
    Kind kind = Kind::planMismatch;
    std::set<std::string> expectedTeams;  // publisherMismatch, targetApplicationPublisherMismatch
    std::string expected;                 // the other expected/actual cases
    std::string actual;                   // also the actual team of the two publisher cases
    std::string subject;                  // payloadOutsideProfile: the path; requiredReceiptMissing: the receipt
    std::int32_t status = 0;              // installerFailed

    PackageAuthenticationError(Kind kind = Kind::planMismatch) : kind(kind) {}  // NOLINT: cases without payload

    static PackageAuthenticationError publisherMismatch(std::set<std::string> expected, std::string actual);
    static PackageAuthenticationError targetApplicationPublisherMismatch(std::set<std::string> expected, std::string actual);
    static PackageAuthenticationError payloadOutsideProfile(std::string path);
    static PackageAuthenticationError requiredReceiptMissing(std::string identifier);
    static PackageAuthenticationError installerFailed(std::int32_t status);
    // targetApplicationIdentityMismatch, ...VersionMismatch, ...BuildMismatch and the three installed ones.
    static PackageAuthenticationError mismatch(Kind kind, std::string expected, std::string actual);

    std::string description() const;
    bool operator==(const PackageAuthenticationError&) const = default;
    bool operator==(Kind other) const { return kind == other; }
};

// Publisher mismatch, missing profile and unavailable postcondition have their own categories;
// failures after the installer ran are packagePostconditionFailed, the rest packageNotAuthenticated.
UpdateErrorCategory updateErrorCategory(const PackageAuthenticationError& error);

}  // namespace tandrel
