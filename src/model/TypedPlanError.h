#pragma once

#include <optional>
#include <string>
#include <variant>

#include "model/ArtifactType.h"
#include "model/SourceExecutionPlan.h"
#include "model/SparkleSignature.h"
#include "model/UpdateCandidate.h"
#include "model/UpdateErrorCategory.h"

namespace tandrel {

// Failures of the seven per-source plan builders. Each has installedStateChanged: the installed
// bundle no longer matches the fingerprint the candidate was built for. No message texts.

struct SparkleTypedPlanError {
    enum class Kind {
        unsupportedArtifact,
        unexpectedProvider,
        appIdentifierMismatch,
        insecureMetadataOrigin,
        insecureArtifactURL,
        missingMetadataOrigin,
        installedStateChanged,
    };
    Kind kind;
    std::optional<ArtifactType> artifactType = std::nullopt;  // unsupportedArtifact only

    bool operator==(const SparkleTypedPlanError&) const = default;
};

struct CustomRuleTypedPlanError {
    enum class Kind {
        unsupportedArtifact,
        unexpectedProvider,
        appIdentifierMismatch,
        missingRule,
        ruleIdentifierMismatch,
        ruleChanged,
        insecureMetadataOrigin,
        insecureArtifactURL,
        artifactURLMismatch,
        invalidArtifactSHA256,
        installedStateChanged,
    };
    Kind kind;
    std::optional<ArtifactType> artifactType = std::nullopt;  // unsupportedArtifact only

    bool operator==(const CustomRuleTypedPlanError&) const = default;
};

struct GitHubTypedPlanError {
    enum class Kind {
        unsupportedArtifact,
        unexpectedProvider,
        appIdentifierMismatch,
        missingReleaseIdentity,
        invalidReleaseIdentity,
        releaseMetadataMismatch,
        insecureArtifactURL,
        artifactURLMismatch,
        selectedArtifactMissingFromRelease,
        installedStateChanged,
    };
    Kind kind;
    std::optional<ArtifactType> artifactType = std::nullopt;  // unsupportedArtifact only

    bool operator==(const GitHubTypedPlanError&) const = default;
};

struct GoogleUpdateTypedPlanError {
    enum class Kind {
        unsupportedArtifact,
        unexpectedProvider,
        appIdentifierMismatch,
        missingInstalledMetadata,
        insecureMetadataOrigin,
        missingSourceEvidence,
        sourceEvidenceMismatch,
        insecureArtifactURL,
        artifactURLMismatch,
        invalidPackageName,
        invalidPackageHash,
        installedStateChanged,
    };
    Kind kind;
    std::optional<ArtifactType> artifactType = std::nullopt;  // unsupportedArtifact only

    bool operator==(const GoogleUpdateTypedPlanError&) const = default;
};

enum class UnknownTypedPlanError { unexpectedProvider, appIdentifierMismatch, installedStateChanged };

enum class HomebrewTypedPlanError {
    unexpectedProvider,
    appIdentifierMismatch,
    missingToken,
    invalidToken,
    sourceRelationshipMismatch,
    installedStateChanged,
    appStoreOwnershipMismatch,
};

enum class AppStoreTypedPlanError {
    unexpectedProvider,
    appIdentifierMismatch,
    missingProductIdentifier,
    invalidProductIdentifier,
    appStoreReceiptMissing,
    homebrewOwnsInstallation,
    sourceEvidenceMismatch,
    installedStateChanged,
};

// An error of a plan builder: one of the seven builders' own, or an error of the candidate, plan
// or signature checks they call, passed on unchanged.
using TypedPlanError =
    std::variant<HomebrewTypedPlanError, SparkleTypedPlanError, GitHubTypedPlanError, GoogleUpdateTypedPlanError,
                 CustomRuleTypedPlanError, UnknownTypedPlanError, AppStoreTypedPlanError,
                 UpdateCandidateValidationError, SourceExecutionPlanValidationError, SparkleSignatureValidationError>;

// The plan and signature checks' errors passed on decide as themselves; a builder's own error is
// installationFailed.
UpdateErrorCategory updateErrorCategory(const TypedPlanError& error);
// True exactly for the installedStateChanged case of one of the seven builders' errors: the
// installed application changed under the candidate. Errors the builders pass on give false.
bool isInstalledStateChangedError(const TypedPlanError& error);
// The case as a developer reads it, for the log: "sparkle.insecureMetadataOrigin",
// "sparkle.unsupportedArtifact(pkg)", or the passed-on error's own text.
std::string debugText(const TypedPlanError& error);
// What the user reads of it: a sentence that says what was refused and that nothing was
// downloaded; the passed-on errors' own sentences.
std::string updateErrorDescription(const TypedPlanError& error);

}  // namespace tandrel
