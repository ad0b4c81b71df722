#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "base/Uuid.h"
#include "install/PackageArtifactInspection.h"
#include "execution/PackageAuthenticationError.h"
#include "model/InstalledAppFingerprint.h"
#include "model/PackageInstallationReceipt.h"
#include "model/PackageVerification.h"
#include "model/SourceExecutionPlan.h"
#include "model/VersionComparator.h"
#include "trust/ApplicationTrustProfile.h"

namespace tandrel {

// The profile name of packages admitted on the installed application's publisher.
inline constexpr std::string_view kSourceBoundPackageProfileIdentifier = "source-bound.publisher-continuity.v1";

// One installer package admitted for exactly one plan: the only form in which a package reaches
// the privileged installer. Digests are trimmed and lower-case, the installer team upper-case.
struct AuthenticatedPackage {
    Uuid operationID;
    UpdateCandidateFingerprint candidateFingerprint;
    std::string artifactIdentifier;
    std::string profileIdentifier;
    std::string artifactSHA256;
    std::int64_t artifactByteCount = 0;
    std::string sourceArtifactSHA256;
    std::int64_t sourceArtifactByteCount = 0;
    std::string installerTeamIdentifier;
    std::set<std::string> packageIdentifiers;
    std::string targetBundleIdentifier;
    std::string targetVersion;
    std::optional<std::string> targetBuild;
    std::optional<std::string> targetApplicationInstallationPath;
    std::set<std::string> requiredReceiptIdentifiers;
    std::set<PackageSourceIntegrityMechanism> sourceIntegrity;
    double authenticatedAt = 0;  // seconds since 1970

    bool operator==(const AuthenticatedPackage&) const = default;
};

// A package described by a registered profile: the inspection against the profile, the plan and
// the accepted trust profile; the packaged application must be exactly the announced version.
std::expected<AuthenticatedPackage, PackageAuthenticationError> authenticatePackageInspection(
    const Uuid& operationID, const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& trustProfile,
    const PackageVerificationProfile& profile, const PackageArtifactInspection& inspection,
    const InstalledAppFingerprint& currentInstalledFingerprint, double authenticatedAt);

// A package without a profile, admitted because it comes from the plan's authenticated source,
// is signed by the installed application's publisher, writes only under the fixed system
// locations and upgrades the installed version. Logs the version check ("PackageVerification").
std::expected<AuthenticatedPackage, PackageAuthenticationError> authenticateSourceBoundPackage(
    const Uuid& operationID, const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& trustProfile,
    const PackageArtifactInspection& inspection, const InstalledAppFingerprint& currentInstalledFingerprint,
    const std::optional<std::string>& installedExecutableTeamIdentifier, double authenticatedAt);

// After a source-bound installation: the installer's status, the application found afterwards
// and the receipts present, checked against the package; the receipt on success.
std::expected<PackageInstallationReceipt, PackageAuthenticationError> verifySourceBoundPackageInstallation(
    const AuthenticatedPackage& package, const ArtifactExecutionPlan& plan, std::int32_t installerExitCode,
    const std::optional<InstalledAppFingerprint>& installedFingerprint, const std::set<std::string>& observedReceiptIdentifiers,
    double verifiedAt);

// Whether two version texts, trimmed, have the same numeric components (1.0 and 1.0.0 differ).
bool sameVersionComponents(std::string_view a, std::string_view b);

// The receipt of a verified installation: the package's facts, the application before and after,
// the receipts observed, installer exit code 0.
PackageInstallationReceipt packageInstallationReceipt(const AuthenticatedPackage& package, const InstalledAppFingerprint& before,
                                                      const InstalledAppFingerprint& after, const std::set<std::string>& observed,
                                                      double verifiedAt);

// How the installed version and build move to the packaged ones (trimmed versions): upgrade,
// buildOnlyUpgrade, channelTransition, downgrade or ambiguous.
UpdateVersionTransition packageVersionTransition(std::string_view installedVersion, const std::optional<std::string>& installedBuild,
                                                 std::string_view packagedVersion, const std::optional<std::string>& packagedBuild);

}  // namespace tandrel
