/*
 * Decides whether an inspected installer package may be installed for one update plan, and
 * afterwards whether the installation did what was admitted. Two routes lead to an
 * AuthenticatedPackage: one measures the inspection against a registered profile, the other
 * against the publisher of the application already installed. Both share the binding, digest and
 * version helpers, stop at the first failed check with its error, and end in the same assembling
 * step. A package from the second route is later compared with the application found after the
 * installer ran, which yields the receipt. Apart from compiled patterns no state is kept, so
 * everything a decision needs comes in as arguments.
 */
#include "install/PackageAuthentication.h"

#include "base/Log.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "install/VerifiedPackageProfiles.h"

namespace tandrel {

namespace {

using Error = PackageAuthenticationError;
using ErrorKind = PackageAuthenticationError::Kind;

// Returning a bare std::unexpected lets one helper serve functions whose std::expected carries
// different value types; a plain ErrorKind converts to Error on the way in.
std::unexpected<Error> refused(Error error) { return std::unexpected(std::move(error)); }

// Exactly ten upper-case letters or digits: "ABCDE12345" matches, "abcde12345" and a
// nine-character text don't. Callers upper-case the text first. The static is compiled on first
// use and shared by both routes.
const Regex& teamPattern() {
    static const Regex pattern = Regex::fromLiteral("^[A-Z0-9]{10}$");
    return pattern;
}

// The plan's identity and the accepted trust profile describe the same update.
bool bindingHolds(const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& trust) {
    // Comparing the whole installed fingerprint, not just the application, ties the trust decision
    // to one installed state: a profile accepted before the application changed no longer fits a
    // plan made after it.
    const ExecutionPlanIdentity& identity = plan.identity;
    return trust.candidateID == identity.candidateID && trust.candidateFingerprint == identity.candidateFingerprint &&
           trust.applicationID == identity.appID && trust.source == identity.source &&
           trust.installedFingerprint == identity.installedFingerprint &&
           trust.expectedBundleIdentifier == identity.installedFingerprint.bundleIdentifier;
}

// Two pairs of facts: the installer package itself, and the source artifact that the plan's
// expected digest and size refer to. When the inspection names no separate source, both pairs hold
// the same values.
struct Digests {
    std::string package;
    std::string source;
    std::int64_t packageSize = 0;
    std::int64_t sourceSize = 0;
};

// The digest and size rules both routes share.
std::expected<Digests, Error> checkedDigests(const ArtifactExecutionPlan& plan, const PackageArtifactInspection& inspection) {
    // Lower-case only, 64 hex digits, because both digests are lower-cased before they are
    // matched.
    static const Regex digestPattern = Regex::fromLiteral("^[0-9a-f]{64}$");
    Digests out;
    out.package = toLower(trimWhitespace(inspection.artifactSHA256));
    // Without a separate source the package is its own source, so the plan's expectations then
    // apply to the package directly.
    out.source = toLower(trimWhitespace(inspection.sourceArtifactSHA256.value_or(inspection.artifactSHA256)));
    if (!digestPattern.matchesWhole(out.package) || !digestPattern.matchesWhole(out.source)) return refused(ErrorKind::artifactDigestInvalid);
    // The plan's digest is compared as it stands, while the inspected one was trimmed and
    // lower-cased; an expected digest in upper case would therefore never match. A plan without a
    // digest skips this comparison, but the format rule above still applies.
    if (plan.artifact.expectedSHA256 && *plan.artifact.expectedSHA256 != out.source) return refused(ErrorKind::artifactDigestMismatch);
    out.packageSize = inspection.artifactByteCount;
    if (out.packageSize < 1) return refused(ErrorKind::artifactSizeInvalid);
    // The expected size belongs to the source, not the package. With a 900-byte package taken from
    // a 1200-byte source and a plan expecting 1200, the comparison is 1200 with 1200 and passes.
    out.sourceSize = inspection.sourceArtifactByteCount.value_or(inspection.artifactByteCount);
    if (plan.artifact.expectedByteCount && *plan.artifact.expectedByteCount != out.sourceSize)
        return refused(ErrorKind::artifactSizeMismatch);
    return out;
}

// The packaged application is exactly the version (and, when the plan names one, the build) announced.
std::expected<void, Error> checkPlanVersion(const ArtifactExecutionPlan& plan, const PackageArtifactInspection& inspection) {
    // Only the parsed components are compared, so the wording around them doesn't matter here; the
    // error carries the original texts so the message shows what was announced and what was found.
    if (VersionComparator::parseComponents(trimWhitespace(inspection.targetApplicationVersion)).components !=
        plan.expectedVersion.components)
        return refused(Error::mismatch(ErrorKind::targetApplicationVersionMismatch, plan.expectedVersion.sourceValue,
                                       inspection.targetApplicationVersion));
    // A plan that names no build accepts whatever build is packaged. Once it names one, a package
    // without a build is refused too, because an empty optional never equals a filled one, and the
    // error then reads "missing".
    const auto expectedBuild = trimmedNonEmpty(plan.expectedBuild);
    if (!expectedBuild) return {};
    const auto packagedBuild = trimmedNonEmpty(inspection.targetApplicationBuild);
    if (packagedBuild != expectedBuild)
        return refused(Error::mismatch(ErrorKind::targetApplicationBuildMismatch, *expectedBuild, packagedBuild.value_or("missing")));
    return {};
}

// Tells whether a payload path is one of the prefixes or lies below it. Only the path is
// standardized, so the prefixes must already be in standard form.
bool fitsPrefix(const std::string& path, const std::set<std::string>& prefixes) {
    const std::string standard = standardizedFilePath(path);
    for (const std::string& prefix : prefixes) {
        // The slash makes the match stop at a folder boundary: prefix "/Library/Foo" admits
        // "/Library/Foo" and "/Library/Foo/a" but not "/Library/Foobar".
        const std::string withSlash = prefix.ends_with('/') ? prefix : prefix + "/";
        if (standard == prefix || standard.starts_with(withSlash)) return true;
    }
    return false;
}

// Copies facts without checking any, so it may only be called once every check of a route has
// passed. Version, build and location come from the inspection rather than the plan, so the later
// verification compares the installed application with what the package really contained.
AuthenticatedPackage assemble(const Uuid& operationID, const ArtifactExecutionPlan& plan, const PackageArtifactInspection& inspection,
                              const Digests& digests, std::string profileIdentifier, std::string installerTeam,
                              std::string targetBundleIdentifier, std::set<std::string> receipts, double authenticatedAt) {
    AuthenticatedPackage out;
    out.operationID = operationID;
    out.candidateFingerprint = plan.identity.candidateFingerprint;
    out.artifactIdentifier = plan.artifact.identifier;
    out.profileIdentifier = std::move(profileIdentifier);
    out.artifactSHA256 = digests.package;
    out.artifactByteCount = digests.packageSize;
    out.sourceArtifactSHA256 = digests.source;
    out.sourceArtifactByteCount = digests.sourceSize;
    out.installerTeamIdentifier = std::move(installerTeam);
    out.packageIdentifiers = inspection.packageIdentifiers;
    out.targetBundleIdentifier = std::move(targetBundleIdentifier);
    out.targetVersion = inspection.targetApplicationVersion;
    out.targetBuild = inspection.targetApplicationBuild;
    out.targetApplicationInstallationPath = inspection.targetApplicationInstallationPath;
    out.requiredReceiptIdentifiers = std::move(receipts);
    out.sourceIntegrity = inspection.sourceIntegrity;
    out.authenticatedAt = authenticatedAt;
    return out;
}

}  // namespace

// The checks run from the binding of plan, profile and trust, through the package's bytes and
// signature, to its contents and the application inside. The first failure decides the error, so
// moving a check changes which error callers see when several things are wrong.
std::expected<AuthenticatedPackage, PackageAuthenticationError> authenticatePackageInspection(
    const Uuid& operationID, const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& trustProfile,
    const PackageVerificationProfile& profile, const PackageArtifactInspection& inspection,
    const InstalledAppFingerprint& currentInstalledFingerprint, double authenticatedAt) {
    const auto& authorization = plan.packageVerificationAuthorization;
    // The authorization is tested for presence before it is dereferenced; keep that order in the
    // chain. Its identifier must name this very profile, so a plan authorized for one profile
    // can't be paired with another.
    const bool planFits = (plan.artifact.kind == ArtifactType::pkg || plan.artifact.kind == ArtifactType::dmg) &&
                          plan.installStrategy == InstallStrategy::pkgInstall && authorization &&
                          authorization->kind == PackageVerificationAuthorization::Kind::registeredProfile &&
                          authorization->identifier == profile.identifier &&
                          plan.expectedBundleIdentifier == profile.targetBundleIdentifier && bindingHolds(plan, trustProfile);
    if (!planFits) return refused(ErrorKind::planMismatch);
    if (!profile.allowedSources.contains(plan.identity.source)) return refused(ErrorKind::sourceNotAllowed);
    // The caller passes the state as it is now. If the application was updated, moved or otherwise
    // changed since planning so that its fingerprint differs, the plan is out of date and must be
    // made again.
    if (currentInstalledFingerprint != plan.identity.installedFingerprint) return refused(ErrorKind::installedStateChanged);
    auto digests = checkedDigests(plan, inspection);
    if (!digests) return std::unexpected(digests.error());
    // An installer signature is required in every case; a plan that carries an expected digest
    // additionally requires the inspection to list the authenticated digest.
    if (!inspection.sourceIntegrity.contains(PackageSourceIntegrityMechanism::installerSignature) ||
        (plan.artifact.expectedSHA256 && !inspection.sourceIntegrity.contains(PackageSourceIntegrityMechanism::authenticatedDigest)))
        return refused(ErrorKind::sourceIntegrityMissing);
    // Normalised once, then used for the pattern, the lookup in the profile and the result. The
    // profile's team identifiers must therefore be stored in upper case.
    const std::string installerTeam = toUpper(trimWhitespace(inspection.installerTeamIdentifier));
    if (!teamPattern().matchesWhole(installerTeam)) return refused(ErrorKind::installerSignatureInvalid);
    if (!inspection.hasSecureTimestamp) return refused(ErrorKind::installerTimestampInvalid);
    if (!profile.expectedInstallerTeamIdentifiers.contains(installerTeam))
        return refused(Error::publisherMismatch(profile.expectedInstallerTeamIdentifiers, installerTeam));
    if (!inspection.gatekeeperAccepted) return refused(ErrorKind::gatekeeperRejected);
    if (!inspection.notarizationAccepted) return refused(ErrorKind::notarizationRejected);
    if (!inspection.compatibilityAccepted) return refused(ErrorKind::compatibilityRejected);
    // An empty set would pass the loop below without a single comparison, so it is refused first;
    // the same holds for the payload paths.
    if (inspection.packageIdentifiers.empty()) return refused(ErrorKind::packageRelationshipMismatch);
    for (const std::string& identifier : inspection.packageIdentifiers)
        if (!profile.allowedPackageIdentifiers.contains(identifier)) return refused(ErrorKind::packageRelationshipMismatch);
    if (inspection.payloadPaths.empty()) return refused(ErrorKind::packageRelationshipMismatch);
    for (const std::string& path : inspection.payloadPaths)  // a std::set: ascending
        if (!fitsPrefix(path, profile.allowedPayloadPathPrefixes)) return refused(Error::payloadOutsideProfile(path));
    // Scripts by themselves are no reason to refuse; only a profile whose policy is forbidden
    // turns them down.
    if (inspection.containsInstallScripts && profile.scriptPolicy == PackageScriptPolicy::forbidden)
        return refused(ErrorKind::installScriptsForbidden);
    if (inspection.targetApplicationBundleIdentifier.empty()) return refused(ErrorKind::targetApplicationMissing);
    if (inspection.targetApplicationBundleIdentifier != plan.expectedBundleIdentifier)
        return refused(Error::mismatch(ErrorKind::targetApplicationIdentityMismatch, plan.expectedBundleIdentifier,
                                       inspection.targetApplicationBundleIdentifier));
    // The application inside is held to the same list of teams as the installer signature. Each is
    // looked up on its own, so the two teams may differ if the profile lists both.
    const std::string packagedTeam = toUpper(inspection.targetApplicationTeamIdentifier);
    if (!profile.expectedInstallerTeamIdentifiers.contains(packagedTeam))
        return refused(Error::targetApplicationPublisherMismatch(profile.expectedInstallerTeamIdentifiers, packagedTeam));
    if (!inspection.targetApplicationPassedStrictValidation) return refused(ErrorKind::targetApplicationTrustValidationFailed);
    if (auto version = checkPlanVersion(plan, inspection); !version) return std::unexpected(version.error());
    // The profile's postcondition must concern the application being updated; otherwise there
    // would be nothing fitting to check after the installation, so the package is refused before
    // it runs.
    if (profile.postcondition.targetBundleIdentifier != plan.expectedBundleIdentifier) return refused(ErrorKind::postconditionUnavailable);
    return assemble(operationID, plan, inspection, *digests, profile.identifier, installerTeam, profile.targetBundleIdentifier,
                    profile.postcondition.requiredReceiptIdentifiers, authenticatedAt);
}

bool sameVersionComponents(std::string_view a, std::string_view b) {
    return VersionComparator::parseComponents(trimWhitespace(a)).components == VersionComparator::parseComponents(trimWhitespace(b)).components;
}

UpdateVersionTransition packageVersionTransition(std::string_view installedVersion, const std::optional<std::string>& installedBuild,
                                                 std::string_view packagedVersion, const std::optional<std::string>& packagedBuild) {
    using T = UpdateVersionTransition;
    // Trimming comes first so that surrounding blanks affect neither the test for "0.0.0" nor the
    // comparisons.
    const std::string installed = trimWhitespace(installedVersion);
    const std::string packaged = trimWhitespace(packagedVersion);
    const std::optional<int> builds = VersionComparator::compareNumericBuilds(installedBuild, packagedBuild);
    // Used when the versions can't decide. Here -1 means the installed build is the lower one;
    // equal builds, or builds that gave no comparison, end as ambiguous and not as an upgrade.
    const auto byBuilds = [&] {
        if (builds == -1) return T::buildOnlyUpgrade;
        if (builds == 1) return T::downgrade;
        return T::ambiguous;
    };
    const auto installedParts = VersionComparator::parseComponents(installed).components;
    const auto packagedParts = VersionComparator::parseComponents(packaged).components;
    // Version texts that say nothing useful: empty, exactly "0.0.0" or without components. One
    // such side is enough to leave the decision to the builds.
    const auto unusable = [](const std::string& text, const std::vector<std::int64_t>& parts) {
        return text.empty() || text == "0.0.0" || parts.empty();
    };
    if (unusable(installed, installedParts) || unusable(packaged, packagedParts)) return byBuilds();
    if (VersionComparator::hasScaleMismatch(installed, packaged)) return T::ambiguous;
    const int components = VersionComparator::compareComponents(installedParts, packagedParts);
    if (components == 1) return T::downgrade;
    // Version and build point in opposite directions, as with installed 1.2 build 50 and packaged
    // 1.3 build 40, so neither is believed.
    if (components == -1 && builds == 1) return T::ambiguous;
    // Must stay ahead of the upgrade result below: moving between a prerelease and a release
    // counts as a channel transition even when the components rise.
    if (VersionComparator::isPrerelease(installed) != VersionComparator::isPrerelease(packaged)) return T::channelTransition;
    if (components == -1) return T::upgrade;
    // Components are equal here and both sides are prereleases or both are not, so the full
    // comparison decides; only a tie there falls through to the builds.
    const int labels = VersionComparator::compare(installed, packaged);
    if (labels == -1) return T::upgrade;
    if (labels == 1) return T::downgrade;
    return byBuilds();
}

// With no profile to consult, the installed application supplies the yardstick: its publisher is
// settled first, then the installer signature and the packaged application must both carry that
// same team.
std::expected<AuthenticatedPackage, PackageAuthenticationError> authenticateSourceBoundPackage(
    const Uuid& operationID, const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& trustProfile,
    const PackageArtifactInspection& inspection, const InstalledAppFingerprint& currentInstalledFingerprint,
    const std::optional<std::string>& installedExecutableTeamIdentifier, double authenticatedAt) {
    const auto& authorization = plan.packageVerificationAuthorization;
    if (!authorization || authorization->kind != PackageVerificationAuthorization::Kind::sourceBoundPublisherContinuity ||
        !bindingHolds(plan, trustProfile))
        return refused(ErrorKind::planMismatch);
    if (currentInstalledFingerprint != plan.identity.installedFingerprint) return refused(ErrorKind::installedStateChanged);

    // The publisher: an Apple-signed installed application's team, or, when only its bundle seal
    // is broken, the team its main executable is still signed by.
    std::optional<std::string> publisher;
    const InstalledCodeIdentity& identity = trustProfile.installedCodeIdentity;
    if (identity.kind == InstalledCodeIdentity::Case::appleSigned && identity.teamIdentifier) {
        publisher = toUpper(*identity.teamIdentifier);
    } else if (identity.kind == InstalledCodeIdentity::Case::invalid && identity.teamIdentifier && installedExecutableTeamIdentifier &&
               toUpper(*installedExecutableTeamIdentifier) == toUpper(*identity.teamIdentifier)) {
        publisher = toUpper(*identity.teamIdentifier);
    }
    if (!publisher || !teamPattern().matchesWhole(*publisher)) return refused(ErrorKind::targetApplicationTrustValidationFailed);

    auto digests = checkedDigests(plan, inspection);
    if (!digests) return std::unexpected(digests.error());
    if (!sourceIntegrityIsBound(plan, trustProfile, inspection) ||
        !inspection.sourceIntegrity.contains(PackageSourceIntegrityMechanism::installerSignature))
        return refused(ErrorKind::sourceIntegrityMissing);
    const std::string installerTeam = toUpper(inspection.installerTeamIdentifier);
    // No pattern check is needed for the installer team, since equality with the already matched
    // publisher implies the right form.
    if (installerTeam != *publisher) return refused(Error::publisherMismatch({*publisher}, installerTeam));
    if (!inspection.hasSecureTimestamp) return refused(ErrorKind::installerTimestampInvalid);
    if (!inspection.gatekeeperAccepted) return refused(ErrorKind::gatekeeperRejected);
    if (!inspection.notarizationAccepted) return refused(ErrorKind::notarizationRejected);
    if (!inspection.compatibilityAccepted) return refused(ErrorKind::compatibilityRejected);

    // One letter or digit followed by 2 to 255 further characters, so 3 to 256 in all: "a.b"
    // passes, "ab" and ".ab" don't.
    static const Regex packagePattern = Regex::fromLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{2,255}$");
    if (inspection.packageIdentifiers.empty()) return refused(ErrorKind::packageRelationshipMismatch);
    for (const std::string& identifier : inspection.packageIdentifiers)
        if (!packagePattern.matchesWhole(identifier)) return refused(ErrorKind::packageRelationshipMismatch);
    if (inspection.payloadPaths.empty()) return refused(ErrorKind::packageRelationshipMismatch);
    for (const std::string& path : inspection.payloadPaths)
        if (!isAllowedPackageInstallationLocation(path)) return refused(Error::payloadOutsideProfile(path));

    if (inspection.targetApplicationBundleIdentifier != plan.expectedBundleIdentifier)
        return refused(Error::mismatch(ErrorKind::targetApplicationIdentityMismatch, plan.expectedBundleIdentifier,
                                       inspection.targetApplicationBundleIdentifier));
    const std::string packagedTeam = toUpper(inspection.targetApplicationTeamIdentifier);
    if (packagedTeam != *publisher) return refused(Error::targetApplicationPublisherMismatch({*publisher}, packagedTeam));
    if (!inspection.targetApplicationPassedStrictValidation) return refused(ErrorKind::targetApplicationTrustValidationFailed);
    // A package that gives no location for its application is refused, as is one whose location
    // doesn't match the path of the installed copy.
    if (!inspection.targetApplicationInstallationPath ||
        !packageInstallationLocationMatches(*inspection.targetApplicationInstallationPath, currentInstalledFingerprint.canonicalPath))
        return refused(ErrorKind::packageRelationshipMismatch);
    // Only the Sparkle source must deliver exactly the announced version; for other sources the
    // transition check below is the one that judges the version.
    if (plan.identity.source == SourceIdentifier::sparkle())
        if (auto version = checkPlanVersion(plan, inspection); !version) return std::unexpected(version.error());

    const UpdateVersionTransition transition =
        packageVersionTransition(currentInstalledFingerprint.version, currentInstalledFingerprint.build,
                                 inspection.targetApplicationVersion, inspection.targetApplicationBuild);
    // Written before the decision, so a refused transition leaves its versions and builds in the
    // log as well.
    writeLog("Package version check | installed=" + currentInstalledFingerprint.version +
                 " installedBuild=" + currentInstalledFingerprint.build.value_or("missing") +
                 " packaged=" + inspection.targetApplicationVersion +
                 " packagedBuild=" + inspection.targetApplicationBuild.value_or("missing") +
                 " transition=" + std::string(rawValue(transition)),
             UpdateLogLevel::info, "PackageVerification");
    // Everything but a clear step forward is refused, including ambiguous and channelTransition,
    // not just downgrades.
    if (transition != UpdateVersionTransition::upgrade && transition != UpdateVersionTransition::buildOnlyUpgrade)
        return refused(Error::mismatch(ErrorKind::targetApplicationVersionMismatch,
                                       "a newer version or build than " + currentInstalledFingerprint.version + " (build " +
                                           currentInstalledFingerprint.build.value_or("missing") + ")",
                                       inspection.targetApplicationVersion + " (build " +
                                           inspection.targetApplicationBuild.value_or("missing") + ")"));
    // The empty set means no receipts are demanded after the installation, as there is no profile
    // to name them.
    return assemble(operationID, plan, inspection, *digests, std::string(kSourceBoundPackageProfileIdentifier), installerTeam,
                    inspection.targetApplicationBundleIdentifier, {}, authenticatedAt);
}

std::expected<PackageInstallationReceipt, PackageAuthenticationError> verifySourceBoundPackageInstallation(
    const AuthenticatedPackage& package, const ArtifactExecutionPlan& plan, std::int32_t installerExitCode,
    const std::optional<InstalledAppFingerprint>& installedFingerprint, const std::set<std::string>& observedReceiptIdentifiers,
    double verifiedAt) {
    const auto& authorization = plan.packageVerificationAuthorization;
    // The package must come from the source-bound route and belong to this plan's candidate and
    // artifact; one assembled under a registered profile's identifier normally fails here.
    if (!authorization || authorization->kind != PackageVerificationAuthorization::Kind::sourceBoundPublisherContinuity ||
        package.candidateFingerprint != plan.identity.candidateFingerprint || package.artifactIdentifier != plan.artifact.identifier ||
        package.profileIdentifier != kSourceBoundPackageProfileIdentifier)
        return refused(ErrorKind::planMismatch);
    // Checked before looking at the application, so a failed installer is reported as such and not
    // as a wrong version. It also makes the receipt's exit code of 0 true.
    if (installerExitCode != 0) return refused(Error::installerFailed(installerExitCode));
    if (!installedFingerprint) return refused(ErrorKind::installedApplicationMissing);
    if (installedFingerprint->bundleIdentifier != package.targetBundleIdentifier)
        return refused(Error::mismatch(ErrorKind::installedBundleIdentifierMismatch, package.targetBundleIdentifier,
                                       installedFingerprint->bundleIdentifier));
    if (!sameVersionComponents(installedFingerprint->version, package.targetVersion))
        return refused(Error::mismatch(ErrorKind::installedVersionMismatch, package.targetVersion, installedFingerprint->version));
    // The build is compared only if the package carried one, and with the package's value, not the
    // plan's.
    if (const auto targetBuild = trimmedNonEmpty(package.targetBuild)) {
        const auto installedBuild = trimmedNonEmpty(installedFingerprint->build);
        if (installedBuild != targetBuild)
            return refused(Error::mismatch(ErrorKind::installedBuildMismatch, *targetBuild, installedBuild.value_or("missing")));
    }
    // A zero exit status isn't proof of an update: if the application's digest is the same as
    // before the installation, nothing changed and no receipt is given.
    if (installedFingerprint->canonicalDigest() == plan.identity.installedFingerprint.canonicalDigest())
        return refused(ErrorKind::installedStateUnchanged);
    for (const std::string& required : package.requiredReceiptIdentifiers)
        if (!observedReceiptIdentifiers.contains(required)) return refused(Error::requiredReceiptMissing(required));

    return packageInstallationReceipt(package, plan.identity.installedFingerprint, *installedFingerprint, observedReceiptIdentifiers,
                                      verifiedAt);
}

// Performs no checks itself. Call it only after the installation was verified and the installer
// returned 0, because the exit code is written as a constant.
PackageInstallationReceipt packageInstallationReceipt(const AuthenticatedPackage& package, const InstalledAppFingerprint& before,
                                                      const InstalledAppFingerprint& after, const std::set<std::string>& observed,
                                                      double verifiedAt) {
    PackageInstallationReceipt receipt;
    receipt.operationID = package.operationID;
    receipt.candidateFingerprint = package.candidateFingerprint;
    receipt.artifactIdentifier = package.artifactIdentifier;
    receipt.profileIdentifier = package.profileIdentifier;
    receipt.artifactSHA256 = package.artifactSHA256;
    receipt.sourceArtifactSHA256 = package.sourceArtifactSHA256;
    receipt.installerTeamIdentifier = package.installerTeamIdentifier;
    receipt.packageIdentifiers = package.packageIdentifiers;
    receipt.observedReceiptIdentifiers = observed;
    receipt.targetApplicationInstallationPath = package.targetApplicationInstallationPath;
    receipt.beforeFingerprint = before;
    receipt.afterFingerprint = after;
    receipt.installerExitCode = 0;
    receipt.authenticatedAt = package.authenticatedAt;
    receipt.verifiedAt = verifiedAt;
    return receipt;
}

}  // namespace tandrel
