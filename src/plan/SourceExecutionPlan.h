#pragma once

#include <compare>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/Url.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "plan/InstalledAppFingerprint.h"

namespace tandrel {

// What one update run may execute, as far as the checks before a download read it. The plan
// builders complete these records.

// The identifier of an update source ("homebrew", "sparkle", ...).
struct SourceIdentifier {
    std::string rawValue;

    static SourceIdentifier homebrew() { return {"homebrew"}; }

    auto operator<=>(const SourceIdentifier&) const = default;
};

// How an installer package of an artifact plan is authorised: by a registered package
// verification profile (its identifier), or by the publisher's continuity with the source.
struct PackageVerificationAuthorization {
    enum class Kind { registeredProfile, sourceBoundPublisherContinuity };
    Kind kind;
    std::string identifier;  // registeredProfile only

    static PackageVerificationAuthorization registeredProfile(std::string identifier) {
        return {Kind::registeredProfile, std::move(identifier)};
    }
    static PackageVerificationAuthorization sourceBoundPublisherContinuity() {
        return {Kind::sourceBoundPublisherContinuity, {}};
    }

    bool operator==(const PackageVerificationAuthorization&) const = default;
};

// One piece of evidence that authenticates a candidate's source. `value` is the case's text:
// the key identifier (signedManifest, optional for sparkleEd25519), the digest (artifactSHA256),
// the cask token (homebrewTransaction) or the product identifier (appStoreTransaction, optional).
struct SourceAuthenticationEvidence {
    enum class Kind {
        signedManifest,
        artifactSHA256,
        sparkleEd25519,
        homebrewTransaction,
        appStoreTransaction,
        unauthenticated,
        httpsTransport,
    };
    Kind kind;
    std::optional<std::string> value;

    bool operator==(const SourceAuthenticationEvidence&) const = default;
};

// Where a typed candidate came from.
struct SourceEvidence {
    SourceIdentifier source;
    std::optional<std::string> releaseIdentifier;
    std::optional<Url> metadataOrigin;
    std::vector<SourceAuthenticationEvidence> authentication;

    bool operator==(const SourceEvidence&) const = default;
};

// One downloadable file of a typed candidate.
struct ArtifactCandidate {
    std::optional<Url> url;
    std::optional<std::string> expectedSHA256;
    Url metadataOrigin;

    bool operator==(const ArtifactCandidate&) const = default;
};

// The identity every execution plan carries.
struct ExecutionPlanIdentity {
    SourceIdentifier source;
    InstalledAppFingerprint installedFingerprint;

    bool operator==(const ExecutionPlanIdentity&) const = default;
};

struct ArtifactExecutionPlan {
    ExecutionPlanIdentity identity;
    ArtifactCandidate artifact;
    InstallStrategy installStrategy = InstallStrategy::replaceApp;
    SourceEvidence sourceEvidence;
    std::optional<PackageVerificationAuthorization> packageVerificationAuthorization;

    bool operator==(const ArtifactExecutionPlan&) const = default;
};

// What a Homebrew operation installs: a package verified under a profile, or an application bundle.
struct HomebrewArtifactProfile {
    enum class Kind { verifiedPackage, applicationBundle };
    Kind kind;
    std::string profileIdentifier;  // verifiedPackage only

    bool operator==(const HomebrewArtifactProfile&) const = default;
};

struct HomebrewExecutionPlan {
    ExecutionPlanIdentity identity;
    HomebrewArtifactProfile artifactProfile;

    bool operator==(const HomebrewExecutionPlan&) const = default;
};

struct AppStoreExecutionPlan {
    ExecutionPlanIdentity identity;

    bool operator==(const AppStoreExecutionPlan&) const = default;
};

struct UserActionExecutionPlan {
    ExecutionPlanIdentity identity;

    bool operator==(const UserActionExecutionPlan&) const = default;
};

using SourceExecutionPlan =
    std::variant<ArtifactExecutionPlan, HomebrewExecutionPlan, AppStoreExecutionPlan, UserActionExecutionPlan>;

// Failures of checking an execution plan against its candidate.
enum class SourceExecutionPlanValidationError {
    artifactNotInCandidate,
    unsupportedArtifactInstallStrategy,
    artifactStrategyMismatch,
    unexpectedSource,
    packageVerificationProfileRequired,
    invalidHomebrewToken,
    invalidHomebrewOperationSet,
    invalidAppStoreProductIdentifier,
    appStoreUserActionForbidden,
    unsafeUserActionURL,
    installedApplicationPathMismatch,
};

}  // namespace tandrel
