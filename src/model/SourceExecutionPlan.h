#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/Url.h"
#include "base/Uuid.h"
#include "model/ArtifactType.h"
#include "model/InstalledAppFingerprint.h"
#include "model/UpdateCandidate.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/UpdateErrorCategory.h"

namespace tandrel {

// What one update operation may do for one typed candidate: install one of its artifacts, run one
// Homebrew cask operation, have the App Store update one product, or only ask the user to act.
// Plans live in memory for one operation and have no serialised form. Each is made by its `make`,
// which runs the plan checks first and refuses with SourceExecutionPlanValidationError.

#define TANDREL_PLAN_CASE(Type, name) std::pair{Type::name, std::string_view(#name)}

// The one refusal of a plan. `artifactIdentifier` (artifactNotInCandidate), `strategy`
// (unsupportedArtifactInstallStrategy, artifactStrategyMismatch), `artifactKind`
// (artifactStrategyMismatch) and `expected`/`actual` (unexpectedSource) carry the payloads.
struct SourceExecutionPlanValidationError {
    enum class Kind {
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
    Kind kind;
    std::string artifactIdentifier;
    std::optional<InstallStrategy> strategy;
    std::optional<ArtifactType> artifactKind;
    std::optional<SourceIdentifier> expected;
    std::optional<SourceIdentifier> actual;

    SourceExecutionPlanValidationError(Kind kind = Kind::artifactNotInCandidate) : kind(kind) {}

    // The sentence shown to the user (payloads are not part of it).
    std::string description() const;

    bool operator==(const SourceExecutionPlanValidationError&) const = default;
    bool operator==(Kind other) const { return kind == other; }
};

// pkgVerificationRequired for packageVerificationProfileRequired; every other case is no package
// error either and ends with installationFailed. The taxonomy shows its generic message for all.
UpdateErrorCategory updateErrorCategory(const SourceExecutionPlanValidationError& error);

// The identity every plan carries, taken from its candidate when the plan is made.
struct ExecutionPlanIdentity {
    Uuid candidateID;
    UpdateCandidateFingerprint candidateFingerprint;
    Uuid appID;
    SourceIdentifier source;
    InstalledAppFingerprint installedFingerprint;

    static ExecutionPlanIdentity of(const UpdateCandidate& candidate);

    bool operator==(const ExecutionPlanIdentity&) const = default;
};

// What authorises installing a package installer: a registered verification profile (named), or
// the source's own binding of the package to the installed application's publisher.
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

// The checks artifact execution must make before it accepts the installed result.
enum class ArtifactVerificationRequirement {
    sourceEvidence,
    expectedByteCount,
    sha256,
    sparkleEd25519,
    minimumOS,
    architecture,
    bundleIdentifier,
    codeIdentityContinuity,
    notarization,
    packageProfile,
    postInstallState,
};

template <>
struct JsonEnumCases<ArtifactVerificationRequirement> {
    static constexpr std::string_view typeName = "ArtifactVerificationRequirement";
    static constexpr std::array cases = {
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, sourceEvidence),
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, expectedByteCount),
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, sha256),
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, sparkleEd25519),
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, minimumOS),
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, architecture),
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, bundleIdentifier),
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, codeIdentityContinuity),
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, notarization),
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, packageProfile),
        TANDREL_PLAN_CASE(ArtifactVerificationRequirement, postInstallState),
    };
};

struct ArtifactExecutionPlan {
    ExecutionPlanIdentity identity;
    ArtifactCandidate artifact;
    InstallStrategy installStrategy = InstallStrategy::replaceApp;
    std::string expectedBundleIdentifier;
    NormalizedVersion expectedVersion;
    std::optional<std::string> expectedBuild;
    MinimumOSRequirementEvidence minimumOSRequirement;
    SourceEvidence sourceEvidence;
    std::optional<PublisherMigrationEnvelope> publisherMigrationEnvelope;
    std::optional<PackageVerificationAuthorization> packageVerificationAuthorization;
    std::set<ArtifactVerificationRequirement> verificationRequirements;

    bool operator==(const ArtifactExecutionPlan&) const = default;

    // Checks: the artifact is the candidate's (identifier compared exactly); the strategy is
    // replaceApp, pkgInstall or mountDmgCopy; a pkg artifact or a pkgInstall strategy needs a
    // pkg or dmg artifact with pkgInstall and an authorisation.
    static std::expected<ArtifactExecutionPlan, SourceExecutionPlanValidationError> make(
        const UpdateCandidate& candidate, std::string_view artifactIdentifier, InstallStrategy strategy,
        const std::optional<PackageVerificationAuthorization>& authorization);
};

enum class HomebrewOperation { installCask, upgradeCask, reinstallCask, upgradeFormula };

template <>
struct JsonEnumCases<HomebrewOperation> {
    static constexpr std::string_view typeName = "HomebrewOperation";
    static constexpr std::array cases = {
        TANDREL_PLAN_CASE(HomebrewOperation, installCask),
        TANDREL_PLAN_CASE(HomebrewOperation, upgradeCask),
        TANDREL_PLAN_CASE(HomebrewOperation, reinstallCask),
        TANDREL_PLAN_CASE(HomebrewOperation, upgradeFormula),
    };
};

// What a Homebrew operation installs: a package verified under a profile, or an application bundle.
struct HomebrewArtifactProfile {
    enum class Kind { verifiedPackage, applicationBundle };
    Kind kind;
    std::string profileIdentifier;  // verifiedPackage only

    static HomebrewArtifactProfile verifiedPackage(std::string profileIdentifier) {
        return {Kind::verifiedPackage, std::move(profileIdentifier)};
    }
    static HomebrewArtifactProfile applicationBundle() { return {Kind::applicationBundle, {}}; }

    bool operator==(const HomebrewArtifactProfile&) const = default;
};

struct HomebrewExecutionPlan {
    ExecutionPlanIdentity identity;
    HomebrewOperation operation = HomebrewOperation::upgradeCask;
    std::set<HomebrewOperation> permittedOperations;
    std::string token;  // trimmed, lower-cased
    HomebrewArtifactProfile artifactProfile;
    std::string expectedBundleIdentifier;
    NormalizedVersion expectedVersion;
    std::optional<std::string> expectedBuild;

    bool operator==(const HomebrewExecutionPlan&) const = default;

    // Checks: a "homebrew" candidate; a token that trimmed and lower-cased matches
    // ^[a-z0-9][a-z0-9@+._-]*$; a non-empty permitted set holding the operation.
    static std::expected<HomebrewExecutionPlan, SourceExecutionPlanValidationError> make(
        const UpdateCandidate& candidate, HomebrewOperation operation, std::set<HomebrewOperation> permittedOperations,
        std::string_view token, HomebrewArtifactProfile artifactProfile);
};

struct AppStoreExecutionPlan {
    ExecutionPlanIdentity identity;
    std::uint64_t productIdentifier = 0;  // never 0
    std::string expectedBundleIdentifier;
    NormalizedVersion expectedVersion;
    std::optional<std::string> expectedBuild;

    bool operator==(const AppStoreExecutionPlan&) const = default;

    // Checks: an "appStore" candidate; a product identifier other than 0.
    static std::expected<AppStoreExecutionPlan, SourceExecutionPlanValidationError> make(
        const UpdateCandidate& candidate, std::uint64_t productIdentifier);
};

enum class UserActionPlanKind { publisherWebsite, vendorUpdater, manualInstallation, sourceVerification };

template <>
struct JsonEnumCases<UserActionPlanKind> {
    static constexpr std::string_view typeName = "UserActionPlanKind";
    static constexpr std::array cases = {
        TANDREL_PLAN_CASE(UserActionPlanKind, publisherWebsite),
        TANDREL_PLAN_CASE(UserActionPlanKind, vendorUpdater),
        TANDREL_PLAN_CASE(UserActionPlanKind, manualInstallation),
        TANDREL_PLAN_CASE(UserActionPlanKind, sourceVerification),
    };
};

// Where a user action leads: a publisher web page, the installed application itself (a file URL),
// or instructions with an optional web page.
struct UserActionDestination {
    enum class Kind { publisherWebsite, installedApplication, instructions };
    Kind kind = Kind::instructions;
    std::optional<Url> url;

    static UserActionDestination publisherWebsite(Url url) { return {Kind::publisherWebsite, std::move(url)}; }
    static UserActionDestination installedApplication(Url url) {
        return {Kind::installedApplication, std::move(url)};
    }
    static UserActionDestination instructions(std::optional<Url> url = std::nullopt) {
        return {Kind::instructions, std::move(url)};
    }

    bool operator==(const UserActionDestination&) const = default;
};

struct UserActionPlan {
    ExecutionPlanIdentity identity;
    std::string code;  // "update.requiresUserAction." + the action's name
    UserActionPlanKind kind = UserActionPlanKind::manualInstallation;
    std::string title;
    std::string message;
    std::optional<std::string> actionTitle;
    UserActionDestination destination;

    bool operator==(const UserActionPlan&) const = default;

    // Checks: no App Store candidate; a web destination passes validatedWebsiteURL against the
    // storefront hosts; an installed-application destination is a file URL resolving to the
    // fingerprinted path. The texts are redacted and made single-line.
    static std::expected<UserActionPlan, SourceExecutionPlanValidationError> make(
        const UpdateCandidate& candidate, std::string_view code, UserActionPlanKind kind, std::string_view title,
        std::string_view message, const std::optional<std::string>& actionTitle, UserActionDestination destination,
        std::span<const std::string> storefrontHosts);
};

#undef TANDREL_PLAN_CASE

using SourceExecutionPlan =
    std::variant<ArtifactExecutionPlan, HomebrewExecutionPlan, AppStoreExecutionPlan, UserActionPlan>;

const ExecutionPlanIdentity& identityOf(const SourceExecutionPlan& plan);

// A user-action text as plans store it: redacted, each newline character (LF, VT, FF, CR, NEL,
// LS, PS) replaced by one space.
std::string singleLineRedactedText(std::string_view text);

}  // namespace tandrel
